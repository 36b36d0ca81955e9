// Helpers of the record tests: the leaves of a record as its data file places
// them, setting a leaf by name, the built image as text and the registered
// place (id, offset, register) of every leaf.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/Constructs"
#include "compiler/arch_spec/tests/records/RecordRegistry.h"

namespace qv::spec::testing {

// A leaf as the data files place it.
struct Leaf {
  std::uint32_t offset;
  std::uint32_t width;
  std::string name;
  std::uint64_t initial = 0;  // the value of a new record
};

inline std::uint64_t KindBits(const RegistryKind& kind) {
  switch (kind.tag) {
    case RegistryKind::kLeaf: return kind.width;
    case RegistryKind::kPacked: return std::uint64_t{kind.count} * kind.width;
    case RegistryKind::kPackedArrays: return std::uint64_t{kind.count} * kind.inner * kind.width;
    case RegistryKind::kRecord: return kind.record->bits;
    case RegistryKind::kArray: return kind.count * KindBits(*kind.element);
  }
  return 0;
}

// The leaves of a construct of `kind` at bit `base`, in bit-image order, named
// as registration names them under `name`.
inline void Flatten(const RegistryKind& kind, std::uint32_t base, const std::string& name,
                    std::vector<Leaf>* out) {
  switch (kind.tag) {
    case RegistryKind::kLeaf:
      out->push_back({base, kind.width, name});
      return;
    case RegistryKind::kPacked:
      for (std::uint32_t e = kind.count; e-- > 0;) {
        out->push_back({base + (kind.count - 1 - e) * kind.width, kind.width, name + "[" + std::to_string(e) + "]"});
      }
      return;
    case RegistryKind::kPackedArrays: {
      const std::uint32_t total = kind.count * kind.inner;
      for (std::uint32_t f = total; f-- > 0;) {
        out->push_back({base + (total - 1 - f) * kind.width, kind.width,
                        name + "[" + std::to_string(f / kind.inner) + "][" + std::to_string(f % kind.inner) + "]"});
      }
      return;
    }
    case RegistryKind::kRecord:
      for (std::size_t i = 0; i < kind.record->member_count; ++i) {
        const RegistryMember& m = kind.record->members[i];
        Flatten(m.kind, base + m.offset, name.empty() ? m.name : name + "." + m.name, out);
        if (m.kind.tag == RegistryKind::kLeaf) out->back().initial = m.default_value;
      }
      return;
    case RegistryKind::kArray: {
      const auto element_bits = static_cast<std::uint32_t>(KindBits(*kind.element));
      for (std::uint32_t k = kind.count; k-- > 0;) {
        Flatten(*kind.element, base + (kind.count - 1 - k) * element_bits, name + "[" + std::to_string(k) + "]",
                out);
      }
      return;
    }
  }
}

inline std::vector<Leaf> Leaves(const RegistryRecord& r, const std::string& root) {
  std::vector<Leaf> leaves;
  const RegistryKind kind =
      r.array != nullptr ? *r.array : RegistryKind{RegistryKind::kRecord, 1, 1, 0, &r, nullptr};
  Flatten(kind, 0, root, &leaves);
  return leaves;
}

// The registry entry of a record or array of one generation, named
// "<generation>::<name>" ("jye::ArrayLE<2, pmu_scratchpad_struct>"). The
// generations share record names; a name without a generation is qo's, the
// generation whose tests came first.
inline const RegistryRecord& Find(std::string_view qualified) {
  std::string_view generation = "qo";
  std::string_view name = qualified;
  if (const std::size_t colons = qualified.find("::"); colons != std::string_view::npos &&
                                                        qualified.find('<') > colons) {
    generation = qualified.substr(0, colons);
    name = qualified.substr(colons + 2);
  }
  for (std::size_t i = 0; i < kRegistrySize; ++i) {
    if (kRegistry[i]->generation == generation && kRegistry[i]->name == name) return *kRegistry[i];
  }
  ADD_FAILURE() << "no record " << qualified;
  std::abort();
}

inline std::uint64_t Ones(std::size_t width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// Bits [0, end) of a builder as text; `end` a multiple of 8 at or past the
// cursor.
inline std::string Image(ConfigBuilder& builder, std::int64_t end) {
  builder.advance(end - builder.offset());
  std::string bits;
  bytes2bits(builder.to_bytes(), &bits);
  return bits;
}

// Gives the named leaves (data-file names, no root) their values.
inline void SetLeaves(BaseConstruct& record, const RegistryRecord& r,
                      const std::vector<std::pair<const char*, std::uint64_t>>& values) {
  const std::vector<Leaf> leaves = Leaves(r, "");
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < leaves.size(); ++i) index[leaves[i].name] = i;
  std::map<std::size_t, std::uint64_t> wanted;
  for (const auto& [name, value] : values) {
    auto it = index.find(name);
    ASSERT_NE(it, index.end()) << "no leaf " << name;
    wanted[it->second] = value;
  }
  std::size_t visited = 0;
  record.Walk([&](BitsIntegerBase& leaf) {
    if (auto it = wanted.find(visited); it != wanted.end()) leaf = it->second;
    ++visited;
  });
}

// The positions of the one bits of the record's image.
inline std::vector<std::uint32_t> OneBits(const BaseConstruct& record) {
  ConfigBuilder builder;
  record.Build(builder);
  const std::string image = Image(builder, (static_cast<std::int64_t>(record.SizeInBits()) + 7) / 8 * 8);
  std::vector<std::uint32_t> ones;
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (image[i] == '1') ones.push_back(static_cast<std::uint32_t>(i));
  }
  return ones;
}

// Where registration put a leaf.
struct Place {
  UniqueId id;
  std::uint32_t offset;
  std::uint32_t reg;
};

// Numbers the record from `counter`, registers it under the empty name at
// `base` with registers from `reg` (in a cleared external storage) and
// returns the place of every leaf by its data-file name.
inline std::map<std::string, Place> Register(BaseConstruct& record, const RegistryRecord& r, UniqueId counter,
                                             std::size_t base, std::uint32_t reg) {
  BaseConstruct::external_storage_.clear();
  record.SetUniqueId(counter);
  record.SetExternalStorage("", nullptr, base, reg);
  std::vector<UniqueId> ids;
  static_cast<const BaseConstruct&>(record).Walk(
      [&](const BitsIntegerBase& leaf) { ids.push_back(leaf.GetUniqueId()); });
  std::vector<FieldMetadata> fields;
  record.CollectFields(fields, false, 0);
  const std::vector<Leaf> leaves = Leaves(r, "");
  // A leaf wider than 32 bits has two field records: the low part first,
  // placed width - 32 bits after the leaf's first bit.
  std::map<std::string, Place> places;
  std::size_t f = 0;
  for (std::size_t i = 0; i < leaves.size() && f < fields.size() && i < ids.size(); ++i) {
    const std::uint32_t high_bits = leaves[i].width > 32 ? leaves[i].width - 32 : 0;
    places[leaves[i].name] = {ids[i], fields[f].line * 512 + fields[f].bit - high_bits, fields[f].reg};
    f += high_bits > 0 ? 2 : 1;
  }
  return places;
}

using Values = std::vector<std::pair<const char*, std::uint64_t>>;

// Only these leaves hold values; the image has exactly these one bits.
struct BitCase {
  const char* record;
  Values values;
  std::vector<std::uint32_t> ones;
};

inline void CheckBits(const BitCase& c) {
  SCOPED_TRACE(std::string(c.record) + " " + (c.values.empty() ? "" : c.values.front().first));
  const RegistryRecord& r = Find(c.record);
  auto record = r.make();
  SetLeaves(*record, r, c.values);
  EXPECT_EQ(OneBits(*record), c.ones);
}

// Numbered from `counter` and registered at `base` with registers from
// `reg`: the leaf's id, offset and register (-1: not stated).
struct PlaceCase {
  const char* record;
  UniqueId counter;
  std::size_t base;
  std::uint32_t reg;
  const char* leaf;
  int id;
  int offset;
  int reg_index;
};

inline void CheckPlace(const PlaceCase& c) {
  SCOPED_TRACE(std::string(c.record) + " " + c.leaf);
  const RegistryRecord& r = Find(c.record);
  auto record = r.make();
  const auto places = Register(*record, r, c.counter, c.base, c.reg);
  auto it = places.find(c.leaf);
  ASSERT_NE(it, places.end());
  if (c.id >= 0) {
    EXPECT_EQ(it->second.id, c.id);
  }
  if (c.offset >= 0) {
    EXPECT_EQ(it->second.offset, static_cast<std::uint32_t>(c.offset));
  }
  if (c.reg_index >= 0) {
    EXPECT_EQ(it->second.reg, static_cast<std::uint32_t>(c.reg_index));
  }
}

}  // namespace qv::spec::testing

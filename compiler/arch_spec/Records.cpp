#include "compiler/arch_spec/internal/Records"

#include <cstring>

#include "compiler/arch_spec/internal/BitOps"
#include "compiler/arch_spec/internal/CheckFail"

namespace qv::spec::spec_internal {

namespace {
constexpr std::size_t kMaxRecordOffset = 65535;

// A direct read loads whole eight-byte words from the member's first
// character on: at most 64 characters, so this many readable characters
// make any direct read safe.
constexpr std::size_t kDirectReach = 64;

void store_bytes(char* to, unsigned bytes, std::uint64_t value) {
  switch (bytes) {
    case 1: {
      const auto v = static_cast<std::uint8_t>(value);
      std::memcpy(to, &v, 1);
      break;
    }
    case 2: {
      const auto v = static_cast<std::uint16_t>(value);
      std::memcpy(to, &v, 2);
      break;
    }
    case 4: {
      const auto v = static_cast<std::uint32_t>(value);
      std::memcpy(to, &v, 4);
      break;
    }
    default:
      std::memcpy(to, &value, 8);
      break;
  }
}

}  // namespace

// Most members of a record are leaves and small packed arrays, each a single
// number in the text: those are folded and stored here, without their
// virtual Parse. Whatever else could happen (a member too close to the end
// of the text for whole-word loads, a character other than '0'/'1', other
// kinds) goes through the member's own Parse, which gives the same value,
// position and failure.
void record_parse(void* record, const RecordLayout& layout, const std::string& text, std::size_t* pos) {
  const char* const begin = text.data();
  // Direct reads start before this position.
  const std::size_t direct_end = text.size() >= kDirectReach ? text.size() - kDirectReach + 1 : 0;
  std::size_t at = *pos;
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    const RecordMember& m = layout.members[i];
    if (m.read.store != 0 && at < direct_end) {
      const char* const p = begin + at;
      std::uint64_t value;
      if (m.read.bits <= 8 ? read_binary_byte(p, m.read.bits, &value)
                           : read_binary_padded(p, m.read.bits, &value)) [[likely]] {
        store_bytes(static_cast<char*>(record) + m.object + m.read.value, m.read.store, value);
        at += m.read.bits;
        continue;
      }
    }
    *pos = at;
    member_at(record, m).Parse(text, pos);
    at = *pos;
  }
  *pos = at;
}

void record_build(const void* record, const RecordLayout& layout, ConfigBuilder& builder) {
  for (std::uint32_t i = 0; i < layout.count; ++i) member_at(record, layout.members[i]).Build(builder);
}

void record_to_string(const void* record, const RecordLayout& layout, std::size_t indent, std::string* out) {
  out->append("{\n");
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    out->append(2 * indent + 2, ' ');
    out->append(layout.labels != nullptr ? layout.labels[i] : layout.members[i].name);
    out->append(" = ");
    member_at(record, layout.members[i]).ToString(indent + 1, out);
  }
  out->append(2 * indent, ' ');
  out->append("}\n");
}

void record_walk(void* record, const RecordLayout& layout, const BaseConstruct::Visitor& visit) {
  for (std::uint32_t i = 0; i < layout.count; ++i) member_at(record, layout.members[i]).Walk(visit);
}

void record_walk(const void* record, const RecordLayout& layout, const BaseConstruct::ConstVisitor& visit) {
  for (std::uint32_t i = 0; i < layout.count; ++i) member_at(record, layout.members[i]).Walk(visit);
}

void record_collect_patches(const void* record, const RecordLayout& layout, std::vector<PatchMetadata>& patches,
                            std::uint32_t id, qv::optional<std::uint32_t> register_base,
                            qv::optional<std::uint32_t> value_override) {
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    member_at(record, layout.members[i]).CollectPatches(patches, id, register_base, value_override);
  }
}

void record_collect_fields(const void* record, const RecordLayout& layout, std::vector<FieldMetadata>& fields,
                           bool flag, std::int32_t bit_base) {
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    member_at(record, layout.members[i]).CollectFields(fields, flag, bit_base);
  }
}

void record_set_unique_id(BaseConstruct& self, void* record, const RecordLayout& layout, UniqueId& counter) {
  self.BaseConstruct::SetUniqueId(counter);
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    ++counter;
    member_at(record, layout.members[i]).SetUniqueId(counter);
  }
}

void record_set_external_storage(BaseConstruct& self, void* record, const RecordLayout& layout,
                                 const std::string& name, BaseConstruct* parent, std::size_t offset,
                                 std::uint32_t& register_counter, qv::SourceLocation location) {
  if (offset > kMaxRecordOffset) check_failed(location, "Offset out of bounds ({} > {})", offset, kMaxRecordOffset);
  const UniqueId id = self.GetUniqueId();  // "Unique ID not initialized" without one
  // Registration is once per id: a record found registered keeps its names,
  // offsets and registers, and so does everything below it.
  if (BaseConstruct::external_storage_.count(id) != 0) return;
  qv::optional<UniqueId> parent_id;
  if (parent != nullptr) parent_id = parent->GetUniqueId();
  ExternalStorage& entry = BaseConstruct::external_storage_[id];
  entry.name = name;
  if (parent_id) entry.parent_id = parent_id;
  entry.offset = static_cast<std::uint16_t>(offset);
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    const RecordMember& m = layout.members[i];
    member_at(record, m).SetExternalStorage(m.name, &self, offset + m.bit, register_counter);
  }
}

bool record_supports(int major, int minor, int supported_major, const int* minors, std::size_t minor_count) {
  if (major != supported_major) return false;
  for (std::size_t i = 0; i < minor_count; ++i) {
    if (minors[i] == minor) return true;
  }
  return false;
}

}  // namespace qv::spec::spec_internal

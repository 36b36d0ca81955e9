// A jy program for bitfile patching: 2 vsnodes of 4 tiles, 2 sections, a
// tile record per tile and 3 defect variants of them, bitfiles plain or LZ4
// blocks. Four symbols: one patched into its own vsnode twice, one of vsnode
// 0 patched into vsnode 1 through a remote segment, one of vsnode 1, and one
// without ops whose vsnode and segment do not exist. The expected register
// writes are listed by hand.
#pragma once

#include <lz4.h>
#include <lz4hc.h>

#include <capnp/message.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dbn/tests/BitfileFields.h"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace dbn_utils::testing {

namespace fx = qv::testing::dbn;

constexpr uint16_t kJy = 3;
constexpr uint64_t kBitfileBytes = 256 * 1024;  // holds AGCU chunks 0 to 3 of jy
constexpr uint32_t kVsnodes = 2, kTilesPerVsnode = 4, kSections = 2, kDefectVariants = 3;

// Bitfile contents before patching: a pattern (LZ4 packs it well) that
// differs per bitfile.
inline std::string OriginalBitfile(int variant, uint32_t tile, uint32_t section) {
  std::string bytes(kBitfileBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7 + tile * 13 + section * 5 + static_cast<unsigned>(variant + 1) * 3) & 0xFF);
  }
  return bytes;
}

inline std::string Pack(const std::string& plain) {
  std::string packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))), '\0');
  const int n = LZ4_compress_default(plain.data(), packed.data(), static_cast<int>(plain.size()),
                                     static_cast<int>(packed.size()));
  packed.resize(static_cast<size_t>(n));
  return packed;
}

// A tighter block than the default compressor makes: repacked after
// patching, it no longer fits its old place.
inline std::string PackTight(const std::string& plain) {
  std::string packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))), '\0');
  const int n = LZ4_compress_HC(plain.data(), packed.data(), static_cast<int>(plain.size()),
                                static_cast<int>(packed.size()), LZ4HC_CLEVEL_MAX);
  packed.resize(static_cast<size_t>(n));
  return packed;
}

inline std::string Unpack(kj::ArrayPtr<const capnp::byte> packed, size_t size) {
  std::string plain(size, '\0');
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.begin()), plain.data(),
                                    static_cast<int>(packed.size()), static_cast<int>(size));
  if (n != static_cast<int>(size)) plain.clear();
  return plain;
}

inline fx::AgcuPatch Op(uint32_t section, uint32_t vsnode, uint8_t tile, uint32_t component, uint32_t lo,
                        uint32_t hi, uint64_t offset, std::vector<uint32_t> dlo, std::vector<uint32_t> dhi) {
  return {section, vsnode, tile, component, lo, hi, offset, std::move(dlo), std::move(dhi)};
}

inline fx::Segment Seg(uint64_t vaddr, uint32_t vsnode, uint32_t id, uint32_t remote_vsnode = 0,
                       uint32_t remote_segment = 0) {
  fx::Segment s;
  s.vaddr = vaddr;
  s.vsnode_id = vsnode;
  s.id = id;
  s.remote_vsnode_id = remote_vsnode;
  s.remote_segment_id = remote_segment;
  return s;
}

inline fx::Symbol Sym(const char* name, uint64_t segment_offset, uint32_t vsnode, uint32_t segment,
                      std::vector<fx::AgcuPatch> ops) {
  fx::Symbol s;
  s.name = name;
  s.segment_offset = segment_offset;
  s.vsnode_id = vsnode;
  s.segment_id = segment;
  s.section_uses = std::move(ops);
  return s;
}

struct PatchProgram {
  fx::Program program;
  bool compressed = false;
  uint32_t vsnodes = kVsnodes;

  explicit PatchProgram(bool compress, uint32_t vsnode_count = kVsnodes) : compressed(compress), vsnodes(vsnode_count) {
    auto& p = program;
    p.target = fx::DbnTargetDev::JY;
    p.bitfiles_compressed = compress;
    p.bitfile_length = kBitfileBytes;
    p.vsnodes.resize(vsnodes);
    for (uint32_t v = 0; v < vsnodes; ++v) {
      p.vsnodes[v].ntiles = kTilesPerVsnode;
      p.vsnodes[v].segments.push_back(Seg((uint64_t{v} * 2 + 1) << 32, v, 0));
    }
    p.vsnodes[0].segments.push_back(Seg(0x200000040, 0, 1));
    // Vsnode 1 reaches vsnode 0's segment 1 through its own remote segment;
    // an earlier remote segment names another one.
    p.vsnodes[1].segments.push_back(Seg(0x800000000, 1, 1, 0, 0));
    p.vsnodes[1].segments.push_back(Seg(0x900000100, 1, 2, 0, 1));

    p.symbols = {
        Sym("w0", 0x40, 0, 0,
            {Op(0, 0, 0, 4099, 3222, 3223, 0, {3221, 1052, 1053}, {3230, 3236, 3222}),
             Op(1, 0, 3, 7447, 1052, 1053, 0, {3236}, {3221})}),
        Sym("w1", 0xFFFFFFC0, 0, 1, {Op(0, 1, 2, 4105, 3221, 3230, 0x40, {1052}, {1053})}),
        Sym("w2", 0x1000, 1, 0,
            {Op(1, 1, 1, 4113, 3223, 3236, 4, {3222, 3223, 3230}, {1052, 1053, 3236}),
             // Section 0 does not list w2: never applied.
             Op(0, 1, 1, 4113, 3222, 3223, 0, {3222}, {3223})}),
        Sym("unused", 0, 99, 99, {}),
    };
    p.sections = {{"s0", {0, 1, 3}}, {"s1", {0, 2, 3}}};

    const uint32_t tiles = vsnodes * kTilesPerVsnode;
    p.tiles.resize(tiles);
    for (uint32_t g = 0; g < tiles; ++g) {
      for (uint32_t j = 0; j < kSections; ++j) p.tiles[g].bitfiles.push_back(Stored(-1, g, j));
    }
    p.raw_edit = [this, tiles](fx::schema::DbnMain::Builder root) {
      auto variants = root.initTileInfoDefect(kDefectVariants);
      for (uint32_t d = 0; d < kDefectVariants; ++d) {
        auto records = variants.init(d, tiles);
        for (uint32_t g = 0; g < tiles; ++g) {
          auto bitfiles = records[g].initBitfile(kSections);
          for (uint32_t j = 0; j < kSections; ++j) {
            const std::string bytes = Stored(static_cast<int>(d), g, j);
            bitfiles.set(j, capnp::Data::Reader(reinterpret_cast<const capnp::byte*>(bytes.data()), bytes.size()));
          }
        }
      }
    };
  }

  std::string Stored(int variant, uint32_t tile, uint32_t section) const {
    const std::string plain = OriginalBitfile(variant, tile, section);
    if (!compressed) return plain;
    // Defect variant 1 is packed tighter, so its patched bitfiles get new
    // blocks; the others are repacked into their old place.
    return variant == 1 ? PackTight(plain) : Pack(plain);
  }

  std::unique_ptr<capnp::MallocMessageBuilder> Build() const {
    auto message = fx::NewMessage();
    fx::Build(program, message->initRoot<fx::schema::DbnMain>());
    return message;
  }
};

struct Write {
  uint32_t component, reg;
  uint64_t value;
};

// The writes expected in bitfile (variant, vsnode, tile, section); variant -1
// is `tileInfo`. Only the first two vsnodes carry ops.
inline std::vector<Write> ExpectedWrites(int d, uint32_t v, uint32_t t, uint32_t j) {
  auto pick = [d](uint32_t normal, std::vector<uint32_t> defective) {
    if (d < 0) return normal;
    return static_cast<size_t>(d) < defective.size() ? defective[static_cast<size_t>(d)] : defective[0];
  };
  // w0 at 0x1'0000'0040: low 64, high 1.
  if (v == 0 && t == 0 && j == 0) {
    return {{4099, pick(3222, {3221, 1052, 1053}), 0x40}, {4099, pick(3223, {3230, 3236, 3222}), 1}};
  }
  if (v == 0 && t == 3 && j == 1) return {{7447, pick(1052, {3236}), 0x40}, {7447, pick(1053, {3221}), 1}};
  // w1 through vsnode 1's remote segment: 0x40 + 0xFFFFFFC0 + 0x9'0000'0100.
  if (v == 1 && t == 2 && j == 0) return {{4105, pick(3221, {1052}), 0x100}, {4105, pick(3230, {1053}), 0xA}};
  // w2 at 0x3'0000'0000 + 0x1000 + 4.
  if (v == 1 && t == 1 && j == 1) {
    return {{4113, pick(3223, {3222, 3223, 3230}), 0x1004}, {4113, pick(3236, {1052, 1053, 3236}), 3}};
  }
  return {};
}

inline std::string ExpectedBitfile(int d, uint32_t v, uint32_t t, uint32_t j) {
  std::string bytes = OriginalBitfile(d, v * kTilesPerVsnode + t, j);
  for (const Write& w : ExpectedWrites(d, v, t, j)) {
    WriteRegister(kJy, reinterpret_cast<uint8_t*>(bytes.data()), w.component, w.reg, w.value);
  }
  return bytes;
}

}  // namespace dbn_utils::testing

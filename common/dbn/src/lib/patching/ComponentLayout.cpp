// The chunk layout of section bitfiles. Each slice of a bitfile is a run of
// stripes; stripe r holds the switch block of switch chunk r / q (q = 4 on wz,
// else 1), then the PCU, PMU and AGCU blocks of chunk r, each while the unit
// kind has that many chunks. The chunk offset tables follow from the block
// sizes, so they are computed once instead of stored.
#include "common/dbn/src/lib/patching/internal/ComponentLayout"

#include <algorithm>
#include <array>
#include <vector>

namespace dbn_utils::merge_internal {
namespace {

// Both bounds are inclusive: {0, 0, 32, 5} covers 33 columns and 6 rows. The offset formulas add 1
// when they turn bounds into a width or height.
struct Rect {
  int32_t min_col, min_row, max_col, max_row;
  bool holds(int32_t col, int32_t row) const {
    return min_col <= col && col <= max_col && min_row <= row && row <= max_row;
  }
};

// All values are bytes: where the slice starts, then the size of one chunk's block for each unit
// kind. The start is given rather than derived, since slices can have a gap between them: wz slice
// 0 ends at 182400, but slice 1 starts at 182784.
struct SliceBlocks {
  uint32_t start, switch_block, pcu_block, pmu_block, agcu_block;
};

struct Layout {
  // The order matters. component_byte_offset uses an id's index as its place in the AGCU block on
  // qo and jy, and on jye to tell the first four ids from the last four.
  std::vector<uint32_t> agcu_ids;
  // Index s must mean the same slice in these lists and in blocks, because the slice found by
  // rectangle then selects the chunk offsets. The fcmu rectangles serve both PCUs and PMUs.
  std::vector<Rect> switch_slices, fcmu_slices, agcu_slices;
  uint32_t switch_len, pcu_len, pmu_len, agcu_len;
  uint32_t switch_every;
  std::vector<SliceBlocks> blocks;
  // Entry s * length + k: byte offset of chunk k in slice s.
  std::vector<int32_t> switch_chunk_offset, pcu_chunk_offset, pmu_chunk_offset, agcu_chunk_offset;

  // Walks each slice once with a running byte position, noting it before each block and then
  // stepping over that block. On qo, chunk 0 of the switch, PCU, PMU and AGCU starts at 0, 12800,
  // 23040 and 33280, and switch chunk 1 follows at 33792.
  void compute_chunk_offsets() {
    const size_t slices = blocks.size();
    switch_chunk_offset.assign(slices * switch_len, 0);
    pcu_chunk_offset.assign(slices * pcu_len, 0);
    pmu_chunk_offset.assign(slices * pmu_len, 0);
    agcu_chunk_offset.assign(slices * agcu_len, 0);
    // Enough stripes to place the last chunk of every kind. On wz this is the largest of 44, 24,
    // 51 and 49, so 51.
    const uint32_t stripes = std::max({switch_len * switch_every, pcu_len, pmu_len, agcu_len});
    for (size_t s = 0; s < slices; ++s) {
      const SliceBlocks& b = blocks[s];
      uint32_t pos = b.start;
      for (uint32_t r = 0; r < stripes; ++r) {
        // With switch_every 4, switch chunk 1 falls in stripe 4 and the last one, chunk 10, in
        // stripe 40; the stripes between them have no switch block.
        if (r % switch_every == 0 && r / switch_every < switch_len) {
          switch_chunk_offset[s * switch_len + r / switch_every] = static_cast<int32_t>(pos);
          pos += b.switch_block;
        }
        if (r < pcu_len) {
          pcu_chunk_offset[s * pcu_len + r] = static_cast<int32_t>(pos);
          pos += b.pcu_block;
        }
        if (r < pmu_len) {
          pmu_chunk_offset[s * pmu_len + r] = static_cast<int32_t>(pos);
          pos += b.pmu_block;
        }
        if (r < agcu_len) {
          agcu_chunk_offset[s * agcu_len + r] = static_cast<int32_t>(pos);
          pos += b.agcu_block;
        }
      }
    }
  }
};

Layout make_layout(Generation g) {
  Layout l;
  switch (g) {
    case Generation::kQo:
      l.agcu_ids = {4103, 4119, 6791, 6807};
      l.switch_slices = {{0, 0, 32, 5}};
      l.fcmu_slices = {{0, 0, 31, 4}};
      l.agcu_slices = {{0, 0, 31, 5}};
      l.switch_len = 9, l.pcu_len = 18, l.pmu_len = 41, l.agcu_len = 35, l.switch_every = 1;
      l.blocks = {{0, 12800, 10240, 10240, 512}};
      break;
    case Generation::kJy:
      l.agcu_ids = {4099, 4105, 4113, 4119, 7427, 7433, 7441, 7447};
      l.switch_slices = {{0, 0, 27, 10}};
      l.fcmu_slices = {{0, 0, 26, 9}};
      l.agcu_slices = {{0, 0, 26, 10}};
      l.switch_len = 11, l.pcu_len = 20, l.pmu_len = 39, l.agcu_len = 34, l.switch_every = 1;
      l.blocks = {{0, 19968, 17408, 17408, 1024}};
      break;
    case Generation::kJye:
      l.agcu_ids = {4099, 4105, 4112, 4118, 7299, 7305, 7312, 7318};
      // Switches have one column more than the fcmu grid, so the slice borders differ: column 12
      // is in slice 1 for a switch but in slice 2 for a PCU or PMU.
      l.switch_slices = {{0, 0, 5, 9}, {6, 0, 12, 9}, {13, 0, 18, 9}, {19, 0, 25, 9}};
      l.fcmu_slices = {{0, 0, 5, 8}, {6, 0, 11, 8}, {12, 0, 17, 8}, {18, 0, 24, 8}};
      l.agcu_slices = {{3, 0, 3, 9}, {9, 0, 9, 9}, {16, 0, 16, 9}, {22, 0, 22, 9}};
      l.switch_len = 11, l.pcu_len = 18, l.pmu_len = 43, l.agcu_len = 47, l.switch_every = 1;
      l.blocks = {{0, 4096, 3584, 3584, 512},
                  {287744, 4608, 3584, 3584, 512},
                  {581120, 4096, 3584, 3584, 512},
                  {868864, 4608, 4096, 4096, 512}};
      break;
    case Generation::kWz:
      l.agcu_ids = {4100, 4106, 4114, 4123, 7044, 7050, 7058, 7067};
      l.switch_slices = {{0, 0, 7, 3}, {8, 0, 14, 3}, {15, 0, 22, 3}, {23, 0, 30, 3},
                         {0, 4, 7, 7}, {8, 4, 14, 7}, {15, 4, 22, 7}, {23, 4, 30, 7}};
      l.fcmu_slices = {{0, 0, 7, 3}, {8, 0, 14, 3}, {15, 0, 22, 3}, {23, 0, 29, 3},
                       {0, 4, 7, 6}, {8, 4, 14, 6}, {15, 4, 22, 6}, {23, 4, 29, 6}};
      l.agcu_slices = {{4, 0, 4, 0}, {10, 0, 10, 0}, {18, 0, 18, 0}, {27, 0, 27, 0},
                       {4, 7, 4, 7}, {10, 7, 10, 7}, {18, 7, 18, 7}, {27, 7, 27, 7}};
      l.switch_len = 11, l.pcu_len = 24, l.pmu_len = 51, l.agcu_len = 49, l.switch_every = 4;
      l.blocks = {{0, 2048, 2048, 2048, 128},          {182784, 1792, 1792, 1792, 128},
                  {343552, 2048, 2048, 2048, 128},     {526336, 2048, 1792, 1792, 128},
                  {689664, 2048, 1536, 1536, 128},     {834048, 1792, 1408, 1408, 128},
                  {965632, 2048, 1536, 1536, 128},     {1110016, 2048, 1408, 1408, 128}};
      break;
  }
  // Has to come last, since the tables are sized and filled from the lengths and blocks set above.
  l.compute_chunk_offsets();
  return l;
}

// The four layouts are built on the first call and live until the program ends, so the returned
// reference stays valid. They are indexed by the enumerator's value, so their order must follow
// that of Generation.
const Layout& layout(Generation g) {
  static const std::array<Layout, 4> layouts = {make_layout(Generation::kQo), make_layout(Generation::kJy),
                                                make_layout(Generation::kJye), make_layout(Generation::kWz)};
  return layouts[static_cast<size_t>(g)];
}

// First slice (table order) whose rectangle holds (col, row).
std::optional<uint32_t> find_slice(const std::vector<Rect>& slices, int32_t col, int32_t row) {
  for (uint32_t s = 0; s < slices.size(); ++s) {
    if (slices[s].holds(col, row)) return s;
  }
  return std::nullopt;
}

// Widens without sign extension, so a large offset cannot turn negative and be mistaken for the -1
// that means no offset.
int64_t as_offset(uint32_t value) { return static_cast<int64_t>(value); }

}  // namespace

// Targets 1 and 2 share one layout. An unlisted target gives no generation, which callers must
// check before asking for an offset.
std::optional<Generation> generation_of_target(uint16_t target) {
  switch (target) {
    case 1:
    case 2:
      return Generation::kQo;
    case 3:
      return Generation::kJy;
    case 4:
      return Generation::kJye;
    case 5:
      return Generation::kWz;
    default:
      return std::nullopt;
  }
}

// Compares the whole id, because the kind bits of an AGCU id are the same as those of a PCU or
// PMU.
bool is_agcu_component(Generation generation, uint32_t component_id) {
  const auto& ids = layout(generation).agcu_ids;
  return std::find(ids.begin(), ids.end(), component_id) != ids.end();
}

// Splits the id into kind (bits 11 and 12), row (bits 7 to 10) and column (bits 0 to 6), finds the
// slice, and adds the place within the block to the chunk's offset. It gives -1 when the kind,
// position or chunk does not exist. On qo, id 4119 is the AGCU with index 1, so chunk 0 without
// half gives 33280 + 128 + 64 = 33472.
int64_t component_byte_offset(Generation g, uint32_t c, int32_t chunk, bool half) {
  const Layout& l = layout(g);
  const uint32_t u = (c >> 11) & 3u;
  const uint32_t r = (c >> 7) & 0xFu;
  const uint32_t col = c & 0x7Fu;
  const auto agcu = std::find(l.agcu_ids.begin(), l.agcu_ids.end(), c);
  const bool is_agcu = agcu != l.agcu_ids.end();
  const bool is_switch = !is_agcu && u == 0;
  if (!is_agcu && u == 1) return -1;  // kind 1 names no unit here

  // PCU ids count rows from 1 while the rectangles count from 0. A PCU id with row 0 becomes -1,
  // which no rectangle holds, so it ends in the -1 return below.
  const int32_t row = (!is_agcu && u == 2) ? static_cast<int32_t>(r) - 1 : static_cast<int32_t>(r);
  const auto& slices = is_agcu ? l.agcu_slices : is_switch ? l.switch_slices : l.fcmu_slices;
  const auto found = find_slice(slices, static_cast<int32_t>(col), row);
  // Negative chunks are refused before the cast to unsigned.
  if (!found || chunk < 0) return -1;
  const uint32_t s = *found;
  const uint32_t k = static_cast<uint32_t>(chunk);
  const uint32_t h = half ? 1u : 0u;

  if (is_agcu) {
    if (k >= l.agcu_len) return -1;
    const uint32_t index = static_cast<uint32_t>(agcu - l.agcu_ids.begin());
    const uint32_t entry = static_cast<uint32_t>(l.agcu_chunk_offset[s * l.agcu_len + k]);
    switch (g) {
      case Generation::kQo:
      case Generation::kJy:
        // Each AGCU has 128 bytes in the shared block; half selects the lower 64 of them, and
        // without it the upper 64 are used.
        return as_offset(entry + 128u * index + 64u * (1u - h));
      case Generation::kJye:
        // A jye slice holds two AGCUs, one in row 0 and one in row 9. The first four ids are those
        // of row 0, so the later four take the second 128 bytes.
        return as_offset(entry + (index < 4 ? 0u : 128u) + 64u * (1u - h));
      case Generation::kWz:
        return as_offset(entry + 64u * (1u - h));
    }
    return -1;
  }

  if (is_switch) {
    if (k >= l.switch_len) return -1;
    const uint32_t entry = static_cast<uint32_t>(l.switch_chunk_offset[s * l.switch_len + k]);
    const Rect& sl = l.switch_slices[s];
    const uint32_t c0 = static_cast<uint32_t>(sl.min_col), c1 = static_cast<uint32_t>(sl.max_col);
    const uint32_t r0 = static_cast<uint32_t>(sl.min_row), r1 = static_cast<uint32_t>(sl.max_row);
    switch (g) {
      case Generation::kQo:
        return as_offset((r * 33u + col) * 64u + entry);
      case Generation::kJy:
        return as_offset((r * 28u + col) * 64u + entry);
      case Generation::kJye:
        // Row by row within the slice. Column 7, row 2 lies in slice 1, whose rows are 7 * 64 =
        // 448 bytes, giving 64 + 896 = 960 past the chunk's start.
        return as_offset((col - c0) * 64u + entry + ((c1 - c0) * 64u + 64u) * r);
      case Generation::kWz:
        // Unlike the other generations, wz runs column by column. Column 9, row 2 lies in slice 1
        // with 4 rows per column, giving 128 + 256 = 384 past the chunk's start.
        return as_offset((r - r0) * 64u + entry + ((r1 - r0) * 64u + 64u) * (col - c0));
    }
    return -1;
  }

  const bool is_pcu = u == 2;
  if (is_pcu ? k >= l.pcu_len : k >= l.pmu_len) return -1;
  const uint32_t entry = is_pcu ? static_cast<uint32_t>(l.pcu_chunk_offset[s * l.pcu_len + k])
                                : static_cast<uint32_t>(l.pmu_chunk_offset[s * l.pmu_len + k]);
  const Rect& sl = l.fcmu_slices[s];
  const uint32_t f0 = static_cast<uint32_t>(sl.min_col), f1 = static_cast<uint32_t>(sl.max_col);
  const uint32_t g0 = static_cast<uint32_t>(sl.min_row), g1 = static_cast<uint32_t>(sl.max_row);
  switch (g) {
    case Generation::kQo:
      if (is_pcu) return r >= 1 ? as_offset(((r - 1u) * 32u + col) * 64u + entry) : -1;
      return as_offset((r * 32u + col) * 64u + entry);
    case Generation::kJy:
      if (is_pcu) return r >= 1 ? as_offset(((r - 1u) * 27u + col) * 64u + entry) : -1;
      return as_offset((r * 27u + col) * 64u + entry);
    case Generation::kJye: {
      const uint32_t w = f1 - f0 + 1u;
      // r - 1 cannot wrap, as a PCU in row 0 has found no slice above.
      if (is_pcu) return as_offset(((r - 1u) * w + (col - f0)) * 64u + entry);
      return as_offset((r * w + (col - f0)) * 64u + entry);
    }
    case Generation::kWz: {
      const uint32_t height = g1 - g0 + 1u;
      // Slice 5 has 7 columns of 3 rows, or 1344 bytes, in a block of 1408. The spare 64 bytes lie
      // before column 11, so the columns from there on move up by one entry.
      const uint32_t x = (s == 5 && col >= 11) ? 64u : 0u;
      if (is_pcu) {
        if (r == g0) return -1;
        // The - 64 takes back the PCU's one-row shift: in slice 5, column 8 with r = 5 is the
        // first PCU, and 64 - 64 puts it at the chunk's start.
        return as_offset(((col - f0) * height + (r - g0)) * 64u + entry - 64u + x);
      }
      return as_offset(((col - f0) * height + (r - g0)) * 64u + entry + x);
    }
  }
  return -1;
}

}  // namespace dbn_utils::merge_internal

namespace {
using dbn_utils::merge_internal::component_byte_offset;
using dbn_utils::merge_internal::Generation;
}  // namespace

namespace qo {
// The four functions from here on fix the generation for callers that know it, and pass on the -1
// for a place that does not exist.
int64_t get_component_byte_offset(uint32_t component_id, int32_t chunk, bool half) {
  return component_byte_offset(Generation::kQo, component_id, chunk, half);
}
}  // namespace qo
namespace jy {
int64_t get_component_byte_offset(uint32_t component_id, int32_t chunk, bool half) {
  return component_byte_offset(Generation::kJy, component_id, chunk, half);
}
}  // namespace jy
namespace jye {
int64_t get_component_byte_offset(uint32_t component_id, int32_t chunk, bool half) {
  return component_byte_offset(Generation::kJye, component_id, chunk, half);
}
}  // namespace jye
namespace wz {
int64_t get_component_byte_offset(uint32_t component_id, int32_t chunk, bool half) {
  return component_byte_offset(Generation::kWz, component_id, chunk, half);
}
}  // namespace wz

// A transposed shard copy turns the full tensor's storage around one tile at
// a time. Both tensors are only touched by copies of contiguous runs into and
// out of two tile buffers in the first-level cache; the turn itself runs
// between the buffers, in small square blocks held in vector registers.
// Keeping the tensors' large (often power-of-two) strides out of the turning
// loop keeps its cache lines from evicting each other and lets the stores
// into the large side stream.
#include "runtime/src/lib/utils/internal/TransposedCopy"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivo::runtime::utils::transpose_internal {
namespace {

// Bytes of each of the two tile buffers (both stay in the first-level cache
// with room to spare), and bytes of one shard row that a tile covers: two
// cache lines, long enough for the stores to stream.
constexpr uint64_t kTileBytes = 8192;
constexpr uint64_t kShardRowBytes = 128;

// One K x K block of E-byte elements: dst row c gets src column c.
template <size_t E>
struct BlockKernel;

#if defined(__SSE2__)
template <>
struct BlockKernel<1> {
  static constexpr uint64_t kSize = 8;
  static void run(const std::byte* s, uint64_t ss, std::byte* d, uint64_t ds) {
    auto row = [&](int k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k * ss)); };
    const __m128i a0 = _mm_unpacklo_epi8(row(0), row(1));  // 00 10 01 11 .. 07 17
    const __m128i a1 = _mm_unpacklo_epi8(row(2), row(3));
    const __m128i a2 = _mm_unpacklo_epi8(row(4), row(5));
    const __m128i a3 = _mm_unpacklo_epi8(row(6), row(7));
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1);  // columns 0-3 of rows 0-3
    const __m128i b1 = _mm_unpackhi_epi16(a0, a1);  // columns 4-7 of rows 0-3
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3);
    const __m128i b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                          _mm_unpackhi_epi32(b1, b3)};  // two whole columns each
    for (int k = 0; k < 4; ++k) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (2 * k) * ds), c[k]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (2 * k + 1) * ds), _mm_unpackhi_epi64(c[k], c[k]));
    }
  }
};

// Row k of a block of 16-byte rows.
__m128i load_row(const std::byte* s, uint64_t ss, int k) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k * ss));
}

// The last step of every 16-byte-row block: rows k and k + 1 are the low and
// the high 64 bits of x and y side by side.
void store_row_pair(std::byte* d, uint64_t ds, int k, __m128i x, __m128i y) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k * ds), _mm_unpacklo_epi64(x, y));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (k + 1) * ds), _mm_unpackhi_epi64(x, y));
}

template <>
struct BlockKernel<2> {
  static constexpr uint64_t kSize = 8;
  static void run(const std::byte* s, uint64_t ss, std::byte* d, uint64_t ds) {
    __m128i r[8];
    for (int k = 0; k < 8; ++k) r[k] = load_row(s, ss, k);
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);  // columns 0-1, 2-3
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);  // columns 4-5, 6-7
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    store_row_pair(d, ds, 0, b0, b4);
    store_row_pair(d, ds, 2, b1, b5);
    store_row_pair(d, ds, 4, b2, b6);
    store_row_pair(d, ds, 6, b3, b7);
  }
};

template <>
struct BlockKernel<4> {
  static constexpr uint64_t kSize = 4;
  static void run(const std::byte* s, uint64_t ss, std::byte* d, uint64_t ds) {
    const __m128i r0 = load_row(s, ss, 0), r1 = load_row(s, ss, 1), r2 = load_row(s, ss, 2), r3 = load_row(s, ss, 3);
    const __m128i a0 = _mm_unpacklo_epi32(r0, r1), a1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i a2 = _mm_unpacklo_epi32(r2, r3), a3 = _mm_unpackhi_epi32(r2, r3);
    store_row_pair(d, ds, 0, a0, a2);
    store_row_pair(d, ds, 2, a1, a3);
  }
};

template <>
struct BlockKernel<8> {
  static constexpr uint64_t kSize = 2;
  static void run(const std::byte* s, uint64_t ss, std::byte* d, uint64_t ds) {
    store_row_pair(d, ds, 0, load_row(s, ss, 0), load_row(s, ss, 1));
  }
};
#else
// Without vector registers: a block of fixed-size element moves the compiler
// can keep in registers.
template <size_t E>
struct BlockKernel {
  static constexpr uint64_t kSize = 4;
  static void run(const std::byte* s, uint64_t ss, std::byte* d, uint64_t ds) {
    for (uint64_t c = 0; c < kSize; ++c) {
      for (uint64_t r = 0; r < kSize; ++r) std::memcpy(d + c * ds + r * E, s + r * ss + c * E, E);
    }
  }
};
#endif

// dst (cols x rows, row stride ds) = transpose of src (rows x cols, row stride
// ss), in E-byte elements.
template <size_t E>
void transpose(const std::byte* src, uint64_t ss, std::byte* dst, uint64_t ds, uint64_t rows, uint64_t cols) {
  using Kernel = BlockKernel<E>;
  constexpr uint64_t K = Kernel::kSize;
  const uint64_t rows_main = rows - rows % K, cols_main = cols - cols % K;
  for (uint64_t c = 0; c < cols_main; c += K) {
    for (uint64_t r = 0; r < rows_main; r += K) Kernel::run(src + r * ss + c * E, ss, dst + c * ds + r * E, ds);
  }
  // The edges that do not fill a whole block: the last rows, then the last
  // columns of the rows above them.
  for (uint64_t r = rows_main; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) std::memcpy(dst + c * ds + r * E, src + r * ss + c * E, E);
  }
  for (uint64_t c = cols_main; c < cols; ++c) {
    for (uint64_t r = 0; r < rows_main; ++r) std::memcpy(dst + c * ds + r * E, src + r * ss + c * E, E);
  }
}

// The same for elements of any other size, one element at a time.
void transpose_bytes(const std::byte* src, uint64_t ss, std::byte* dst, uint64_t ds, uint64_t rows, uint64_t cols,
                     uint64_t element) {
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) std::memcpy(dst + c * ds + r * element, src + r * ss + c * element, element);
  }
}

// Copies `bytes` bytes; a run of a whole tile row has a size known here, so
// that it becomes a few vector moves instead of a call.
template <uint64_t kWhole>
inline void copy_run(std::byte* to, const std::byte* from, uint64_t bytes) {
  if (bytes == kWhole) {
    std::memcpy(to, from, kWhole);
  } else {
    std::memcpy(to, from, bytes);
  }
}

// Tiles of kCols logical columns by kRows logical rows. Both tensors are only
// touched by copies of contiguous runs (a tile's stretch of each logical
// column in the full tensor, of each row in the shard), from or into two
// buffers that stay in the first-level cache; the turn happens between the
// buffers. Vector stores straight into the shard, a few bytes to each of
// several rows in turn, run at half the speed once the shard is larger than
// the caches.
template <size_t E>
void copy_tiles(std::byte* full, uint64_t column_stride, std::byte* shard, uint64_t rows, uint64_t cols,
                bool full_to_shard) {
  constexpr uint64_t kCols = kShardRowBytes / E;
  constexpr uint64_t kRows = kTileBytes / kShardRowBytes;
  constexpr uint64_t kColumnRun = kRows * E;  // a tile's column in `columns`
  constexpr uint64_t kRowRun = kCols * E;     // a tile's row in `row_runs`
  const uint64_t shard_stride = cols * E;
  alignas(64) std::byte columns[kTileBytes];
  alignas(64) std::byte row_runs[kTileBytes];
  for (uint64_t j0 = 0; j0 < cols; j0 += kCols) {
    const uint64_t tj = std::min(kCols, cols - j0);
    for (uint64_t i0 = 0; i0 < rows; i0 += kRows) {
      const uint64_t ti = std::min(kRows, rows - i0);
      std::byte* f = full + j0 * column_stride + i0 * E;
      std::byte* s = shard + i0 * shard_stride + j0 * E;
      if (full_to_shard) {
        for (uint64_t jj = 0; jj < tj; ++jj) {
          copy_run<kColumnRun>(columns + jj * kColumnRun, f + jj * column_stride, ti * E);
        }
        transpose<E>(columns, kColumnRun, row_runs, kRowRun, tj, ti);
        for (uint64_t ii = 0; ii < ti; ++ii) {
          copy_run<kRowRun>(s + ii * shard_stride, row_runs + ii * kRowRun, tj * E);
        }
      } else {
        for (uint64_t ii = 0; ii < ti; ++ii) {
          copy_run<kRowRun>(row_runs + ii * kRowRun, s + ii * shard_stride, tj * E);
        }
        transpose<E>(row_runs, kRowRun, columns, kColumnRun, ti, tj);
        for (uint64_t jj = 0; jj < tj; ++jj) {
          copy_run<kColumnRun>(f + jj * column_stride, columns + jj * kColumnRun, ti * E);
        }
      }
    }
  }
}

// Elements of any other size (no element type has one today), one at a time
// in square tiles of about two cache lines a side.
void copy_tiles_bytes(uint64_t element, std::byte* full, uint64_t column_stride, std::byte* shard, uint64_t rows,
                      uint64_t cols, bool full_to_shard) {
  const uint64_t tile = std::max<uint64_t>(kShardRowBytes / element, 1);
  const uint64_t shard_stride = cols * element;
  for (uint64_t j0 = 0; j0 < cols; j0 += tile) {
    const uint64_t tj = std::min(tile, cols - j0);
    for (uint64_t i0 = 0; i0 < rows; i0 += tile) {
      const uint64_t ti = std::min(tile, rows - i0);
      std::byte* f = full + j0 * column_stride + i0 * element;
      std::byte* s = shard + i0 * shard_stride + j0 * element;
      if (full_to_shard) {
        transpose_bytes(f, column_stride, s, shard_stride, tj, ti, element);
      } else {
        transpose_bytes(s, shard_stride, f, column_stride, ti, tj, element);
      }
    }
  }
}

}  // namespace

void copy_transposed_block(uint64_t element, std::byte* full, uint64_t column_stride, std::byte* shard,
                           uint64_t rows, uint64_t cols, bool full_to_shard) {
  switch (element) {
    case 1: return copy_tiles<1>(full, column_stride, shard, rows, cols, full_to_shard);
    case 2: return copy_tiles<2>(full, column_stride, shard, rows, cols, full_to_shard);
    case 4: return copy_tiles<4>(full, column_stride, shard, rows, cols, full_to_shard);
    case 8: return copy_tiles<8>(full, column_stride, shard, rows, cols, full_to_shard);
    default: return copy_tiles_bytes(element, full, column_stride, shard, rows, cols, full_to_shard);
  }
}

}  // namespace kivo::runtime::utils::transpose_internal

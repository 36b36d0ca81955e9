// libxconv entry points: descriptor checks and memory-order handling around
// the element converters.
#include "platform/zunta_api/xconv.h"

#include <cstring>

#include "platform/xconv/ElementConvert.h"

namespace {

struct Side {
  std::byte* buf;
  uint64_t size;
  tensor_dtype_t dtype;
  tensor_morder_t morder;
};

bool product(const tensor_dims_s& dims, uint64_t& out) {
  uint64_t n = 1;
  for (uint64_t i = 0; i < dims.count; ++i) {
    if (__builtin_mul_overflow(n, dims.dims[i], &n)) return false;
  }
  out = n;
  return true;
}

bool is_padded_order(tensor_morder_t morder) {
  return morder != TENSOR_MORDER_RM && morder != TENSOR_MORDER_CM;
}

// The simulated chip's vector: RMVA and CMVA start every run of their inner
// dimension on a vector boundary, as the runtime's region lists address them.
constexpr uint64_t kVectorBytes = 64;

// Where one side keeps its elements. Elements come in runs along the
// innermost stored dimension (the last one, or the next to last of a matrix
// stored column-major); consecutive runs start `pitch` bytes apart.
struct Placement {
  bool column_major = false;
  uint64_t inner = 0;  // elements per run
  uint64_t pitch = 0;  // bytes from one run to the next
  uint64_t span = 0;   // bytes from the first element to the end of the last
};

Placement place(tensor_morder_t morder, size_t element, const tensor_dims_s& dims, uint64_t count) {
  Placement p;
  p.column_major = (morder == TENSOR_MORDER_CM || morder == TENSOR_MORDER_CMVA) && dims.count >= 2;
  if (dims.count == 0) {
    p.inner = 1;
  } else {
    p.inner = p.column_major ? dims.dims[dims.count - 2] : dims.dims[dims.count - 1];
  }
  p.pitch = p.inner * element;
  if (morder == TENSOR_MORDER_RMVA || morder == TENSOR_MORDER_CMVA) {
    p.pitch = (p.pitch + kVectorBytes - 1) / kVectorBytes * kVectorBytes;
  }
  p.span = count == 0 ? 0 : (count / p.inner - 1) * p.pitch + p.inner * element;
  return p;
}

// The orders the device keeps in vector tiles beyond RMVA and CMVA: the
// vector dimension, padded to whole vectors, contributes its vector index at
// its place in the dimension order, and the element's place inside its vector
// is the innermost digit of all. Per order the vector and the innermost
// dimension as offsets from the rank, and the smallest rank it is defined for.
struct TiledOrder {
  int vector;
  int inner;
  uint64_t smallest_rank;
};

// Null for an order that is not tiled. (A pointer rather than an optional:
// the library exports its two entry points alone, and an instrumented build
// would export the standard library's inline variables an optional uses.)
const TiledOrder* tiled_order(tensor_morder_t morder) {
  static constexpr TiledOrder kCvrm{-2, -1, 2}, kRvcm{-1, -2, 2}, kDvdm{-3, -3, 3}, kConv2d{-3, -4, 4},
      kConv3d{-4, -5, 5};
  switch (morder) {
    case TENSOR_MORDER_CVRM:
      return &kCvrm;
    case TENSOR_MORDER_RVCM:
      return &kRvcm;
    case TENSOR_MORDER_DVDM:
      return &kDvdm;
    case TENSOR_MORDER_CINVCOMVA_CONV2D:
      return &kConv2d;
    case TENSOR_MORDER_CINVCOMVA_CONV3D:
      return &kConv3d;
    default:
      return nullptr;
  }
}

// Orders whose elements are interleaved across a window: no placement here.
bool is_interleaved_order(tensor_morder_t morder) {
  return morder == TENSOR_MORDER_CVRM_ROW_INTERLEAVE64 || morder == TENSOR_MORDER_COL_PWCVRM;
}

// Where a side in a tiled order keeps its elements: the byte stride of each
// dimension (of the vector dimension: per vector), and the bytes in all.
struct Tiles {
  uint64_t rank = 0;
  uint64_t vector_dim = 0;
  uint64_t per_vector = 0;  // elements per vector
  size_t element = 0;
  uint64_t stride[ZUNTA_MAX_TENSOR_RANK] = {};
  uint64_t bytes = 0;
};

// False when the size passes 2^64. The strides are built from the innermost
// stored dimension outwards, the first one a whole vector wide.
bool tile(const TiledOrder& order, size_t element, const tensor_dims_s& dims, Tiles& t) {
  t.rank = dims.count;
  t.element = element;
  t.per_vector = kVectorBytes / element;
  t.vector_dim = dims.count + static_cast<uint64_t>(static_cast<int64_t>(order.vector));
  const uint64_t inner = dims.count + static_cast<uint64_t>(static_cast<int64_t>(order.inner));
  // The dimension order: every dimension in turn, the innermost moved last.
  uint64_t stored[ZUNTA_MAX_TENSOR_RANK];
  uint64_t n = 0;
  for (uint64_t d = 0; d < dims.count; ++d) {
    if (d != inner) stored[n++] = d;
  }
  stored[n] = inner;
  uint64_t product = kVectorBytes;
  for (uint64_t p = dims.count; p-- > 0;) {
    const uint64_t d = stored[p];
    t.stride[d] = product;
    const uint64_t extent = d == t.vector_dim ? (dims.dims[d] + t.per_vector - 1) / t.per_vector : dims.dims[d];
    if (__builtin_mul_overflow(product, extent, &product)) return false;
  }
  t.bytes = product;
  return true;
}

// The byte offset of element `e` (row-major index of the logical tensor).
uint64_t offset_of(const Tiles& t, const tensor_dims_s& dims, uint64_t e) {
  uint64_t offset = 0;
  for (uint64_t d = t.rank; d-- > 0;) {
    const uint64_t i = e % dims.dims[d];
    e /= dims.dims[d];
    if (d == t.vector_dim) {
      offset += i / t.per_vector * t.stride[d] + i % t.per_vector * t.element;
    } else {
      offset += i * t.stride[d];
    }
  }
  return offset;
}

// Checks one side and returns the bytes its elements need in `need`.
xconv_status_t check_side(const Side& side, const tensor_dims_s& dims, uint64_t count, uint64_t& need) {
  if (side.dtype >= TENSOR_DTYPE_MAX_NUM) return XCONV_ERROR_DTYPE;
  if (side.morder >= TENSOR_MORDER_MAX_NUM) return XCONV_ERROR_MORDER;
  if (is_interleaved_order(side.morder)) return XCONV_ERROR_UNSUPPORTED;
  if (__builtin_mul_overflow(count, xconv::dtype_size(side.dtype), &need)) return XCONV_ERROR_SIZE;
  if (const TiledOrder* order = tiled_order(side.morder)) {
    // An order's dimension arithmetic names dimensions a smaller rank lacks.
    if (dims.count < order->smallest_rank) return XCONV_ERROR_UNSUPPORTED;
    Tiles tiles;
    if (count != 0 && (!tile(*order, xconv::dtype_size(side.dtype), dims, tiles) || side.size < tiles.bytes)) {
      return XCONV_ERROR_SIZE;
    }
  } else if (is_padded_order(side.morder)) {
    // The padded runs must fit too: `runs` pitches bound their span.
    if (need > UINT64_MAX - kVectorBytes) return XCONV_ERROR_SIZE;
    const Placement p = place(side.morder, xconv::dtype_size(side.dtype), dims, count);
    uint64_t runs = 0;
    if (count != 0 && __builtin_mul_overflow(count / p.inner, p.pitch, &runs)) return XCONV_ERROR_SIZE;
    if (side.size < need || side.size < p.span) return XCONV_ERROR_SIZE;
  } else if (side.size != need) {
    return XCONV_ERROR_SIZE;
  }
  if (side.buf == nullptr && side.size != 0) return XCONV_ERROR_NULL_BUFFER;
  return XCONV_SUCCESS;
}

bool overlap(const Side& a, const Side& b) {
  if (a.size == 0 || b.size == 0) return false;
  const auto a0 = reinterpret_cast<uintptr_t>(a.buf), b0 = reinterpret_cast<uintptr_t>(b.buf);
  return a0 < b0 + b.size && b0 < a0 + a.size;
}

// The byte offset of element `e` (row-major index of the logical tensor of
// shape `dims`) on a side placed as `p`.
uint64_t offset_of(const Placement& p, const tensor_dims_s& dims, uint64_t e, size_t element) {
  if (!p.column_major) return e / p.inner * p.pitch + e % p.inner * element;
  const uint64_t rows = dims.dims[dims.count - 2], cols = dims.dims[dims.count - 1];
  const uint64_t matrix = e / (rows * cols), i = e / cols % rows, j = e % cols;
  return (matrix * cols + j) * p.pitch + i * element;
}

// Converts the elements of `from` into `to`. Both describe the same logical
// tensor of shape `dims`; a CM or CMVA side holds each matrix transposed. The
// bytes of `to` that hold no element are zeroed.
// Element by element, when either side is tiled.
class ElementPlace {
 public:
  ElementPlace(const Side& side, const tensor_dims_s& dims, uint64_t count)
      : dims_(dims), element_(xconv::dtype_size(side.dtype)) {
    if (const TiledOrder* order = tiled_order(side.morder)) {
      tiled_ = tile(*order, element_, dims, tiles_);  // checked by check_side
    } else {
      placement_ = place(side.morder, element_, dims, count);
    }
  }
  bool tiled() const { return tiled_; }
  uint64_t operator()(uint64_t e) const {
    return tiled_ ? offset_of(tiles_, dims_, e) : offset_of(placement_, dims_, e, element_);
  }

 private:
  const tensor_dims_s& dims_;
  size_t element_;
  bool tiled_ = false;
  Tiles tiles_;
  Placement placement_;
};

void convert(const Side& from, const Side& to, const tensor_dims_s& dims, uint64_t count) {
  const xconv::ConvertFn fn = xconv::converter(from.dtype, to.dtype);
  const size_t from_size = xconv::dtype_size(from.dtype), to_size = xconv::dtype_size(to.dtype);
  const ElementPlace from_place(from, dims, count), to_place(to, dims, count);
  if (count != 0 && (from_place.tiled() || to_place.tiled())) {
    if (to.size > 0) std::memset(to.buf, 0, to.size);
    for (uint64_t e = 0; e < count; ++e) fn(from.buf + from_place(e), to.buf + to_place(e), 1);
    return;
  }
  const Placement f = place(from.morder, from_size, dims, count);
  const Placement t = place(to.morder, to_size, dims, count);
  const bool packed = f.pitch == f.inner * from_size && t.pitch == t.inner * to_size;
  if (count == 0) {
    // Nothing to convert; an empty side may have no buffer at all.
  } else if (f.column_major == t.column_major && packed) {
    fn(from.buf, to.buf, count);
  } else if (f.column_major == t.column_major) {
    if (to.size > 0) std::memset(to.buf, 0, to.size);
    for (uint64_t run = 0; run < count / f.inner; ++run) {
      fn(from.buf + run * f.pitch, to.buf + run * t.pitch, f.inner);
    }
    return;
  } else {
    if (to.size > 0) std::memset(to.buf, 0, to.size);
    for (uint64_t e = 0; e < count; ++e) {
      fn(from.buf + offset_of(f, dims, e, from_size), to.buf + offset_of(t, dims, e, to_size), 1);
    }
    return;
  }
  const uint64_t used = count * to_size;
  if (to.size > used) std::memset(to.buf + used, 0, to.size - used);
}

xconv_status_t convert_one(const tensor_s& t, bool to_device) {
  if (t.usr_app_dims.count > ZUNTA_MAX_TENSOR_RANK || t.usr_dbn_dims.count > ZUNTA_MAX_TENSOR_RANK ||
      t.dst_dims.count > ZUNTA_MAX_TENSOR_RANK) {
    return XCONV_ERROR_RANK;
  }
  if (t.usr_is_transpose != 0) return XCONV_ERROR_UNSUPPORTED;
  uint64_t count = 0, usr_count = 0;
  if (!product(t.dst_dims, count) || !product(t.usr_app_dims, usr_count) || count != usr_count) {
    return XCONV_ERROR_SIZE;
  }
  const Side usr{static_cast<std::byte*>(t.usr_buf), t.usr_size, t.usr_dtype, t.usr_morder};
  const Side dst{static_cast<std::byte*>(t.dst_buf), t.dst_size, t.dst_dtype, t.dst_morder};
  uint64_t need = 0;
  if (xconv_status_t s = check_side(usr, t.dst_dims, count, need); s != XCONV_SUCCESS) return s;
  if (xconv_status_t s = check_side(dst, t.dst_dims, count, need); s != XCONV_SUCCESS) return s;
  if (overlap(usr, dst)) return XCONV_ERROR_OVERLAP;
  if (to_device) {
    convert(usr, dst, t.dst_dims, count);
  } else {
    convert(dst, usr, t.dst_dims, count);
  }
  return XCONV_SUCCESS;
}

int convert_all(tensor_s* descriptors, uint64_t count, bool to_device) {
  if (count != 0 && descriptors == nullptr) return XCONV_ERROR_NULL_DESCRIPTOR;
  for (uint64_t i = 0; i < count; ++i) {
    if (xconv_status_t s = convert_one(descriptors[i], to_device); s != XCONV_SUCCESS) return s;
  }
  return XCONV_SUCCESS;
}

}  // namespace

extern "C" int input_conv_function(tensor_s* descriptors, uint64_t count) {
  return convert_all(descriptors, count, /*to_device=*/true);
}

extern "C" int output_conv_function(tensor_s* descriptors, uint64_t count) {
  return convert_all(descriptors, count, /*to_device=*/false);
}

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

// Checks one side and returns the bytes its elements need in `need`.
xconv_status_t check_side(const Side& side, const tensor_dims_s& dims, uint64_t count, uint64_t& need) {
  if (side.dtype >= TENSOR_DTYPE_MAX_NUM) return XCONV_ERROR_DTYPE;
  if (side.morder >= TENSOR_MORDER_MAX_NUM) return XCONV_ERROR_MORDER;
  if (__builtin_mul_overflow(count, xconv::dtype_size(side.dtype), &need)) return XCONV_ERROR_SIZE;
  if (is_padded_order(side.morder)) {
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
void convert(const Side& from, const Side& to, const tensor_dims_s& dims, uint64_t count) {
  const xconv::ConvertFn fn = xconv::converter(from.dtype, to.dtype);
  const size_t from_size = xconv::dtype_size(from.dtype), to_size = xconv::dtype_size(to.dtype);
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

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

// Checks one side and returns the bytes its elements need in `need`.
xconv_status_t check_side(const Side& side, uint64_t count, uint64_t& need) {
  if (side.dtype >= TENSOR_DTYPE_MAX_NUM) return XCONV_ERROR_DTYPE;
  if (side.morder >= TENSOR_MORDER_MAX_NUM) return XCONV_ERROR_MORDER;
  if (__builtin_mul_overflow(count, xconv::dtype_size(side.dtype), &need)) return XCONV_ERROR_SIZE;
  if (is_padded_order(side.morder) ? side.size < need : side.size != need) return XCONV_ERROR_SIZE;
  if (side.buf == nullptr && side.size != 0) return XCONV_ERROR_NULL_BUFFER;
  return XCONV_SUCCESS;
}

bool overlap(const Side& a, const Side& b) {
  if (a.size == 0 || b.size == 0) return false;
  const auto a0 = reinterpret_cast<uintptr_t>(a.buf), b0 = reinterpret_cast<uintptr_t>(b.buf);
  return a0 < b0 + b.size && b0 < a0 + a.size;
}

// Converts the elements of `from` into `to`. Both describe the same logical
// tensor of shape `dims`; a CM side holds each matrix transposed.
void convert(const Side& from, const Side& to, const tensor_dims_s& dims, uint64_t count) {
  const xconv::ConvertFn fn = xconv::converter(from.dtype, to.dtype);
  const size_t from_size = xconv::dtype_size(from.dtype), to_size = xconv::dtype_size(to.dtype);
  const bool from_cm = from.morder == TENSOR_MORDER_CM && dims.count >= 2;
  const bool to_cm = to.morder == TENSOR_MORDER_CM && dims.count >= 2;
  if (count == 0) {
    // Nothing to convert; an empty side may have no buffer at all.
  } else if (from_cm == to_cm) {
    fn(from.buf, to.buf, count);
  } else {
    const uint64_t rows = dims.dims[dims.count - 2], cols = dims.dims[dims.count - 1];
    const uint64_t matrix = rows * cols;
    for (uint64_t base = 0; base < count; base += matrix) {
      for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < cols; ++j) {
          const uint64_t rm = base + i * cols + j, cm = base + j * rows + i;
          const uint64_t src = from_cm ? cm : rm, dst = to_cm ? cm : rm;
          fn(from.buf + src * from_size, to.buf + dst * to_size, 1);
        }
      }
    }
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
  if (xconv_status_t s = check_side(usr, count, need); s != XCONV_SUCCESS) return s;
  if (xconv_status_t s = check_side(dst, count, need); s != XCONV_SUCCESS) return s;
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

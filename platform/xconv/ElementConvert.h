// Element-type conversion between every pair of device element types.
//
// Integers convert exactly when the value fits and clamp to the target's range
// otherwise; floats convert to integers by truncation toward zero with the
// same clamp (NaN gives 0). Conversions to floating-point types round to
// nearest, ties to even, from the exact source value. Overflow gives infinity
// for FP32, FP64, BF16 and FP8_E5M2, and NaN for FP8_E4M3FN (which has no
// infinity). BOOL reads any non-zero (or NaN) value as 1 and writes 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zunta_api/tensor_types.h"

namespace xconv {

// Bytes per element, or 0 for a value that names no element type.
size_t dtype_size(tensor_dtype_t dtype);

// Converts `count` packed elements; source and destination must not overlap.
using ConvertFn = void (*)(const std::byte* src, std::byte* dst, size_t count);

// The converter from one element type to another, or null when either value
// names no element type.
ConvertFn converter(tensor_dtype_t from, tensor_dtype_t to);

}  // namespace xconv

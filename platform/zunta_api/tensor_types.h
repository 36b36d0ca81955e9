// Element types and memory orders of device tensors. Both are plain
// enumerations shared by the device runtime library, the conversion library,
// the DBN reader and the runtime; each value is held in one byte.
#pragma once

#include <cstdint>

typedef enum tensor_dtype_e : uint8_t {
  TENSOR_DTYPE_UINT8 = 0,
  TENSOR_DTYPE_UINT16 = 1,
  TENSOR_DTYPE_UINT32 = 2,
  TENSOR_DTYPE_UINT64 = 3,
  TENSOR_DTYPE_INT8 = 4,
  TENSOR_DTYPE_INT16 = 5,
  TENSOR_DTYPE_INT32 = 6,
  TENSOR_DTYPE_INT64 = 7,
  TENSOR_DTYPE_FP32 = 8,
  TENSOR_DTYPE_FP64 = 9,
  TENSOR_DTYPE_BF16 = 10,
  TENSOR_DTYPE_BOOL = 11,
  TENSOR_DTYPE_FP8_E4M3FN = 12,
  TENSOR_DTYPE_FP8_E5M2 = 13,
  TENSOR_DTYPE_MAX_NUM = 14,
} tensor_dtype_t;

typedef enum tensor_morder_e : uint8_t {
  TENSOR_MORDER_RM = 0,
  TENSOR_MORDER_CM = 1,
  TENSOR_MORDER_CVRM = 2,
  TENSOR_MORDER_RVCM = 3,
  TENSOR_MORDER_RMVA = 4,
  TENSOR_MORDER_CMVA = 5,
  TENSOR_MORDER_DVDM = 6,
  TENSOR_MORDER_CINVCOMVA_CONV2D = 7,
  TENSOR_MORDER_CINVCOMVA_CONV3D = 8,
  TENSOR_MORDER_CVRM_ROW_INTERLEAVE64 = 9,
  TENSOR_MORDER_COL_PWCVRM = 10,
  TENSOR_MORDER_MAX_NUM = 11,
} tensor_morder_t;

static_assert(sizeof(tensor_dtype_t) == 1);

// Bytes per element of each element type, indexed by its code; the one table
// every user of these enumerations reads.
static constexpr uint8_t kTensorDtypeSizes[TENSOR_DTYPE_MAX_NUM] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 2, 1, 1, 1};

// The element size in bytes, or 0 for a code without an element type.
static inline constexpr uint64_t tensor_dtype_size(tensor_dtype_t dtype) {
  return static_cast<uint8_t>(dtype) < TENSOR_DTYPE_MAX_NUM ? kTensorDtypeSizes[static_cast<uint8_t>(dtype)] : 0;
}
static_assert(sizeof(tensor_morder_t) == 1);

// Most dimensions a tensor record of the device interface carries.
#define ZUNTA_MAX_TENSOR_RANK 20

// The conversion library's C interface ("libxconv"): converts one tensor
// shard between its host format (element type and memory order the caller
// holds) and its device format.
//
// Like the device runtime library it is opened with dlopen and bound by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zunta_api/tensor_types.h"

// Marks the two conversion entry points, the only symbols the library exports.
#define XCONV_EXPORT __attribute__((visibility("default")))

extern "C" {

// A dimension list: `count` extents in `dims[0..count)`.
typedef struct tensor_dims_s {
  uint64_t count;
  uint64_t dims[ZUNTA_MAX_TENSOR_RANK];
} tensor_dims_s;

// One conversion request. "usr" is the host side, "dst" the device side.
typedef struct tensor_s {
  char name[256];  // zero-terminated
  tensor_dims_s usr_app_dims;
  tensor_dims_s usr_dbn_dims;
  void* usr_buf;
  uint64_t usr_size;  // bytes at usr_buf
  tensor_dtype_t usr_dtype;
  uint8_t usr_is_transpose;
  tensor_morder_t usr_morder;
  tensor_dims_s dst_dims;
  void* dst_buf;
  uint64_t dst_size;  // bytes at dst_buf
  tensor_dtype_t dst_dtype;
  tensor_morder_t dst_morder;
  uint64_t dst_padding_type;
  uint8_t dst_init_required;
  uint8_t is_sharded;
} tensor_s;
typedef tensor_s tensor_t;

// Results of the two conversion functions.
typedef enum xconv_status_e : int {
  XCONV_SUCCESS = 0,
  XCONV_ERROR_NULL_DESCRIPTOR = 1,  // null descriptor array with a non-zero count
  XCONV_ERROR_RANK = 2,             // a dimension list with more than 20 entries
  XCONV_ERROR_DTYPE = 3,            // an element type outside tensor_dtype_e
  XCONV_ERROR_MORDER = 4,           // a memory order outside tensor_morder_e
  XCONV_ERROR_SIZE = 5,             // element counts or byte sizes that do not match
  XCONV_ERROR_NULL_BUFFER = 6,      // a null buffer for a non-empty tensor
  XCONV_ERROR_OVERLAP = 7,          // host and device buffers overlap
  XCONV_ERROR_UNSUPPORTED = 8,      // a flag this library does not implement (usr_is_transpose), an
                                    // interleaved memory order, or an order given fewer dimensions than it has
} xconv_status_t;

// Memory orders: TENSOR_MORDER_RM is row-major; TENSOR_MORDER_CM stores the
// last two dimensions swapped (column-major matrices). TENSOR_MORDER_RMVA and
// TENSOR_MORDER_CMVA are RM and CM with every run of the innermost stored
// dimension (a row, or a column of a matrix) starting on a 64-byte vector
// boundary. Every other order keeps row-major element order. All orders but
// RM and CM may be padded (their buffer may be larger than the elements need:
// padding is zero-filled when written, ignored when read). RM and CM buffers
// must be exactly as large as their elements.

// Host format to device format, for `count` descriptors. Returns 0 once all
// of them are converted; non-zero when a descriptor is refused (nothing of
// that descriptor or any later one is written).
XCONV_EXPORT int input_conv_function(tensor_s* descriptors, uint64_t count);

// Device format to host format, otherwise as input_conv_function.
XCONV_EXPORT int output_conv_function(tensor_s* descriptors, uint64_t count);

}  // extern "C"

static_assert(sizeof(tensor_dims_s) == 168);
static_assert(offsetof(tensor_s, name) == 0);
static_assert(offsetof(tensor_s, usr_app_dims) == 256);
static_assert(offsetof(tensor_s, usr_dbn_dims) == 424);
static_assert(offsetof(tensor_s, usr_buf) == 592);
static_assert(offsetof(tensor_s, usr_size) == 600);
static_assert(offsetof(tensor_s, usr_dtype) == 608);
static_assert(offsetof(tensor_s, usr_is_transpose) == 609);
static_assert(offsetof(tensor_s, usr_morder) == 610);
static_assert(offsetof(tensor_s, dst_dims) == 616);
static_assert(offsetof(tensor_s, dst_buf) == 784);
static_assert(offsetof(tensor_s, dst_size) == 792);
static_assert(offsetof(tensor_s, dst_dtype) == 800);
static_assert(offsetof(tensor_s, dst_morder) == 801);
static_assert(offsetof(tensor_s, dst_padding_type) == 808);
static_assert(offsetof(tensor_s, dst_init_required) == 816);
static_assert(offsetof(tensor_s, is_sharded) == 817);
static_assert(sizeof(tensor_s) == 824);

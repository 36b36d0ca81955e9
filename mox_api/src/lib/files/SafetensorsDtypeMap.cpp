/*
 * Translates a safetensors dtype into the runtime's tensor dtype, or returns an error where there
 * is no translation.
 */
#include "mox_api/src/lib/files/internal/SafetensorsDtypeMap"

#include "mox_api/src/lib/files/internal/SessionSeam"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api::safetensors_internal {

qv::Result<tensor_dtype_e> safetensor_dtype_to_tensor_dtype(SafetensorsDtype dtype) {
  // Lives until the function returns, so the profiler event also covers the error path.
  runtime::utils::EventRAII scope(session_seam_internal::session_profiler(), "safetensor_dtype_to_tensor_dtype");
  // There is no default case, so a compiler can warn about a new enumerator; a value outside the
  // enum leaves the switch and reaches the error below.
  switch (dtype) {
    case SafetensorsDtype::F64: return TENSOR_DTYPE_FP64;
    case SafetensorsDtype::F32: return TENSOR_DTYPE_FP32;
    case SafetensorsDtype::BF16: return TENSOR_DTYPE_BF16;
    case SafetensorsDtype::I64: return TENSOR_DTYPE_INT64;
    case SafetensorsDtype::I32: return TENSOR_DTYPE_INT32;
    case SafetensorsDtype::I16: return TENSOR_DTYPE_INT16;
    case SafetensorsDtype::I8: return TENSOR_DTYPE_INT8;
    case SafetensorsDtype::U8: return TENSOR_DTYPE_UINT8;
    case SafetensorsDtype::BOOL: return TENSOR_DTYPE_BOOL;
    case SafetensorsDtype::FP8143: return TENSOR_DTYPE_FP8_E4M3FN;
    case SafetensorsDtype::FP8152: return TENSOR_DTYPE_FP8_E5M2;
    // F16 has an element size and its bytes can be viewed, yet it is refused here just like
    // Invalid.
    case SafetensorsDtype::F16:
    case SafetensorsDtype::Invalid:
      break;
  }
  return qv::Error("Invalid or unsupported dtype: {}", dtype);
}

}  // namespace kivo::mox_api::safetensors_internal

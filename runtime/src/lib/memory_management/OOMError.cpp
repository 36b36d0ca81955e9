/*
 * Looks up the OOMError payload that a qv::Error carries.
 */
#include "runtime/src/lib/memory_management/OOMError"

namespace kivo::runtime {

const OOMError* find_oom_error(const qv::Error& error) { return error.find_payload<OOMError>(); }

}  // namespace kivo::runtime

#include "compiler/arch_spec/CommonConstants"

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/gen/ArchConstants"

namespace qv::spec {

size_t vector_size_in_bytes() { return arch_constants()->vector_size_in_bytes(); }

}  // namespace qv::spec

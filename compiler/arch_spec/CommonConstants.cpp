#include "compiler/arch_spec/CommonConstants"

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/gen/ArchConstants"
#include "compiler/arch_spec/gen/ArchFeatures"

namespace qv::spec {

size_t vector_size_in_bytes() { return arch_constants()->vector_size_in_bytes(); }
uint8_t hbm_support_present() { return arch_features()->hbm_support().present ? 1 : 0; }

}  // namespace qv::spec

/*
 * Forwards each free function to the current constants or features object, which is looked up anew
 * on every call, so nothing is cached here.
 */
#include "compiler/arch_spec/CommonConstants"

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/gen/ArchConstants"
#include "compiler/arch_spec/gen/ArchFeatures"

namespace qv::spec {

size_t vector_size_in_bytes() { return arch_constants()->vector_size_in_bytes(); }
// Check this before calling the two getters below: on a generation without HBM they end the
// process, while this one just returns 0.
uint8_t hbm_support_present() { return arch_features()->hbm_support().present ? 1 : 0; }
uint8_t hbm_submodules_per_tile() { return arch_features()->hbm_support().num_hbm_submodules_per_tile(); }
uint64_t hbm_submodule_size() { return arch_features()->hbm_support().hbm_submodule_size(); }
uint8_t num_tiles() { return arch_constants()->num_tiles(); }
uint8_t num_agcus_per_tile() { return arch_constants()->num_agcus_per_tile(); }
// The cast keeps the low eight bits, so an offset of 256 would come back as 0.
uint8_t tile_row_offset() { return static_cast<uint8_t>(arch_constants()->tile_row_offset()); }
uint8_t tile_col_offset() { return static_cast<uint8_t>(arch_constants()->tile_col_offset()); }
uint32_t agcu_agus() { return static_cast<uint32_t>(arch_constants()->agcu_agus()); }
uint32_t agu_numctxts() { return static_cast<uint32_t>(arch_constants()->agu_numctxts()); }

}  // namespace qv::spec

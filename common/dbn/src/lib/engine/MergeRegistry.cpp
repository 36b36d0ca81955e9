// The topology and tile mergers by field path.
#include "common/dbn/src/lib/internal/TopoMergers"
#include "dbn/MergeCore"
#include "dbn/MergeFunctions"
#include "dbn/MergePriorityOrder"

namespace dbn_merge::merge_internal {

// Fills the shared override table that get_override searches. Assignment through operator[]
// replaces a merger already stored under the same path.
void register_topology_mergers(GlobalState& state) {
  auto& table = state.overrides;
  const std::string topo = "DbnMain::topoInfo[0].DbnTopoInfo::";
  // The index is a literal 0: a lookup for topoInfo[1] widens to topoInfo[*], which none of these
  // keys matches.
  table["DbnMain::topoInfo[0]"] = merge_topo_info;
  table[topo + "nbitfiles"] = merge_nbitfiles;
  table[topo + "p2pStreams"] = merge_p2p_streams;
  table[topo + "hostFunctions"] = merge_host_functions;
  table[topo + "hostFifos"] = unsupported_lists;
  table[topo + "hostTokens"] = merge_host_tokens;
  table[topo + "sections"] = merge_sections;
  table[topo + "cFunctions"] = merge_cfunctions;
  table[topo + "symInitData"] = merge_sym_init_data;
  table[topo + "wasmModules"] = merge_wasm_modules;
  table[topo + "perSectionCounters"] = merge_section_ctrs;
  // The option is read here, once, so it has to be set before registration; without it this
  // function adds no override for the field.
  if (state.options.replace_schedules) {
    table[topo + "allReduceSectionNumOperands"] = merge_all_reduce_section_num_operands;
  }
  table[topo + "vsnodeInfo"] = merge_vsnode_info_list;
  table[topo + "graphTimeoutSec"] = merge_graph_timeout;
  table["DbnMain::tileInfo"] = merge_vstile_info_list;
  // The defect tiles sit one list deeper: `[*]` is an inner list and `[*][*]` a tile in it, so
  // "tileInfoDefect[1][2]" needs two widening steps to reach its keys.
  table["DbnMain::tileInfoDefect[*]"] = merge_vstile_info_list;
  table["DbnMain::tileInfo[*].DbnVstileInfo::bitfile"] = merge_tile_bitfile;
  table["DbnMain::tileInfoDefect[*][*].DbnVstileInfo::bitfile"] = merge_tile_bitfile;
  table["DbnMain::tileInfo[*].DbnVstileInfo::artifacts"] = concat_artifact_lists;
  table["DbnMain::tileInfoDefect[*][*].DbnVstileInfo::artifacts"] = concat_artifact_lists;
}

}  // namespace dbn_merge::merge_internal

// The DBN reader on arbitrary files: opened and validated as the runtime's
// start-up does, then every query and the per-record helpers on whatever the
// file gives (symbol ids of groups, tensor properties of symbols); a file the
// validation refuses is then opened and queried without it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/MemInput.h"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/dbn_api/TypeUtils"
#include "qvbase/sys/FuzzEscape"

namespace {

const qv::fuzzing::MemInput& input() {
  static const qv::fuzzing::MemInput in("dbn_fuzz_input");
  return in;
}

void use_tensor(const kivo::dbn_api::TensorProperty& p) {
  (void)p.to_string();
  (void)p.padded_num_bytes();
}

void query_everything(const kivo::dbn_api::KivoDbnApi& dbn) {
  using namespace kivo::dbn_api;
  (void)dbn.get_target_name();
  (void)dbn.has_known_target();
  (void)dbn.get_arch();
  (void)dbn.get_dbn_schedules_count();
  (void)dbn.get_nvsnodes();
  (void)dbn.get_num_bitfiles();
  (void)dbn.get_total_num_tiles();
  (void)dbn.get_device_program_control();
  (void)dbn.get_hbm_interleave_mode();
  (void)dbn.get_total_instruction_count();
  (void)dbn.get_dbn_c_functions();
  (void)dbn.get_dbn_wasm_functions();
  (void)dbn.get_dbn_dimension_names();
  (void)dbn.get_metadata();
  (void)dbn.get_dbn_replica_table();
  for (const Segment& s : dbn.get_segments()) (void)s.pool.to_string();
  for (const auto& [name, property] : dbn.get_host_symbol_properties()) use_tensor(property);
  for (const auto& [name, symbol] : dbn.get_device_symbol_properties()) {
    use_tensor(symbol.tensor_property);
    (void)symbol.is_dynamic();
  }
  (void)dbn.get_user_dbn_symbols();
  (void)dbn.get_sharded_symbols();
  (void)dbn.get_dbn_schedules();
  (void)dbn.get_dbn_schedule_name_to_preface_id();
  (void)dbn.get_dbn_argins();
  (void)dbn.get_section_rng_argins();
  const std::vector<GroupProperty> groups = dbn.get_symbol_groups();
  for (const GroupProperty& g : groups) {
    for (const GroupProperty::SubSymbol& sub : g.sub_symbols) {
      (void)g.sub_symbol_index(sub.symbol_id);
      use_tensor(sub.tensor_property);
    }
    for (const GroupProperty& other : groups) (void)g.is_compatible_with(other);
  }
  (void)dbn.get_fifo_base_ptr_symbols().is_ok();
  (void)dbn.get_runtime_counters();
  (void)dbn.get_preface_metadatas();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!input().write(data, size)) return 0;
  const std::string path = input().path();
  qv::fuzz::run_escapable([&] {
    auto checked = kivo::dbn_api::KivoDbnApi::open_checked(path);
    if (checked.is_ok()) return query_everything(**checked);
    (void)checked.error()->messages();
    query_everything(kivo::dbn_api::KivoDbnApi(path));
  });
  return 0;
}

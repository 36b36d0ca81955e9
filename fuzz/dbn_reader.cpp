// The DBN reader on arbitrary files: opened and validated (every query once)
// as the runtime's start-up does, the answers that copy records named by
// index checked against the bound the reader enforces, then the per-record
// helpers on whatever the file gives (symbol ids of groups, tensor properties
// of symbols); a file the validation refuses is then opened and queried
// without it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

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

// At least the bytes the answers that copy records named by index hold,
// counted from the answers: each entry at its element's size, each text at
// its length.
uint64_t indexed_answer_bytes(const kivo::dbn_api::KivoDbnApi& dbn) {
  using kivo::dbn_api::KivoDbnApi;
  uint64_t bytes = 0;
  for (const auto& [name, instructions] : dbn.get_dbn_schedules()) {
    bytes += instructions.size() * sizeof(KivoDbnApi::Instruction);
    for (const KivoDbnApi::Instruction& instruction : instructions) {
      if (const auto* call = std::get_if<KivoDbnApi::ScheduleCall>(&instruction)) {
        bytes += call->schedule_name.size();
        continue;
      }
      const auto& section_call = std::get<KivoDbnApi::SectionCall>(instruction);
      bytes += section_call.argin_values.size() * 8;
      for (const auto& [symbol, args] : section_call.symbol_args) bytes += 32 + args.size() * sizeof(args[0]);
      for (const auto& [position, fifo] : section_call.fifos) bytes += sizeof(fifo) + fifo.name.size();
    }
  }
  for (const auto& [section, counters] : dbn.get_runtime_counters()) {
    for (const auto& counter : counters) bytes += sizeof(counter) + counter.name.size() + counter.extra_text.size();
  }
  for (const auto& function : dbn.get_preface_metadatas().preface_functions) {
    for (const auto& input : function.inputs) bytes += sizeof(input) + input.name.size();
  }
  for (const auto& group : dbn.get_symbol_groups()) {
    for (const auto& sub : group.sub_symbols) bytes += sizeof(sub) + 8 * sub.tensor_property.shape.size();
  }
  return bytes;
}

// The per-record helpers on what the queries give; validate() has asked
// every query once already.
void use_records(const kivo::dbn_api::KivoDbnApi& dbn) {
  using namespace kivo::dbn_api;
  if (dbn.has_known_target()) (void)dbn.get_arch();
  for (const Segment& s : dbn.get_segments()) (void)s.pool.to_string();
  for (const auto& [name, property] : dbn.get_host_symbol_properties()) use_tensor(property);
  for (const auto& [name, symbol] : dbn.get_device_symbol_properties()) {
    use_tensor(symbol.tensor_property);
    (void)symbol.is_dynamic();
  }
  const std::vector<GroupProperty> groups = dbn.get_symbol_groups();
  for (const GroupProperty& g : groups) {
    for (const GroupProperty::SubSymbol& sub : g.sub_symbols) {
      (void)g.sub_symbol_index(sub.symbol_id);
      use_tensor(sub.tensor_property);
    }
    for (const GroupProperty& other : groups) (void)g.is_compatible_with(other);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!input().write(data, size)) return 0;
  const std::string path = input().path();
  qv::fuzz::run_escapable([&] {
    using kivo::dbn_api::KivoDbnApi;
    auto checked = KivoDbnApi::open_checked(path);
    if (checked.is_ok()) {
      // The reader refuses a file whose answers would take more than 64
      // bytes per byte of it, or 64 MiB.
      if (indexed_answer_bytes(**checked) > (uint64_t{64} << 20) + 64 * uint64_t{size}) __builtin_trap();
      return use_records(**checked);
    }
    (void)checked.error()->messages();
    // The reader without the check still ends the process on what it refused.
    const KivoDbnApi dbn(path);
    (void)dbn.validate().is_ok();
    (void)dbn.get_arch();
    use_records(dbn);
  });
  return 0;
}

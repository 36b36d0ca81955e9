// Runs of a schedule with fresh random-number seeds, activation, the
// instruction-to-section map, counters and recreation with other options.
#include <map>
#include <utility>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/utils/Profiler"
#include "runtime/src/lib/utils/Rng"

namespace kivo::runtime {

qv::Result<void> KivoSchedule::run(const std::unordered_map<std::string, KivoArgin>& argins,
                                   const std::vector<uint32_t>& instruction_ids, uint64_t queue,
                                   KivoEventHandle* event) const {
  KIVO_ASSERT_AS(schedule_allocated_, "schedule_allocated_", "BUG: KivoSchedule \"{}\" has not been allocated!",
                 name_);
  auto state = finalization_.lock();
  QV_TRY(finalize_config_argins(state));
  ZuntaSchedule& device = *state->device_schedule;
  {
    utils::EventRAII scope(runtime_->profiler(), "rng_argins");
    utils::get_argin_rng_seeds(
        rng_argins_.size(), [&](size_t i) { return rng_argins_[i].fixed; },
        [&](size_t i, uint32_t seed) {
          device.update_argin(rng_argins_[i].instruction_id, rng_argins_[i].argin_index, seed);
        });
  }
  device.update_schedule(argins, queue, event);
  return device.run(instruction_ids, queue, event);
}

bool KivoSchedule::activate(uint64_t queue, KivoEventHandle* event) {
  return finalization_.lock()->device_schedule->activate(queue, event);
}

void KivoSchedule::deactivate(uint64_t queue, KivoEventHandle* event) {
  finalization_.lock()->device_schedule->deactivate(queue, event);
}

qv::Result<uint32_t> KivoSchedule::instruction_to_section_id(uint32_t instruction_id) const {
  if (instruction_id >= instruction_count()) {
    return qv::Error("The maximum valid instruction id for schedule \"{}\" is {}, but was given id {}!", name_,
                     static_cast<uint32_t>(instruction_count() - 1), instruction_id);
  }
  auto state = finalization_.lock();
  return state->device_schedule->instr_id_to_section_id(static_cast<int>(instruction_id));
}

qv::Result<std::map<std::string, uint64_t>> KivoSchedule::get_counters(uint32_t instruction_id,
                                                                       const std::string& counter_type) const {
  QV_ASSIGN_OR_RETURN(auto section, instruction_to_section_id(instruction_id));
  static const std::map<std::string, dbn_api::Counter::CounterType> kTypes = {
      {"instr", dbn_api::Counter::CounterType::INSTR},
      {"startdone", dbn_api::Counter::CounterType::STARTDONE},
      {"metapipe", dbn_api::Counter::CounterType::METAPIPE},
      {"bandwidth", dbn_api::Counter::CounterType::BANDWIDTH},
      {"all", dbn_api::Counter::CounterType::ALL},
  };
  auto type = kTypes.find(counter_type);
  if (type == kTypes.end()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : kTypes) names.push_back(name);
    return qv::Error("Invalid counter type, choose from: {}", qv::CompactFormat::Adapter(names));
  }
  return runtime_->get_counters(static_cast<int>(section), type->second);
}

void KivoSchedule::update_options(ScheduleOptions options) {
  const uint32_t n = finalization_.lock()->device_schedule->instruction_count();
  if (n == 0) return;
  if (n == 1 && schedule_allocated_) return;
  destroy_schedule();
  create_schedule(options);
}

}  // namespace kivo::runtime

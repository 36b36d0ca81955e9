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

// Runs the instructions of an allocated schedule and passes activation, section and counter
// requests on to the device schedule or the runtime. A run keeps the finalization_ lock until it
// returns, so its steps cannot mix with those of another run: the configuration argins are
// finalized, new seeds are written, the caller's argins are sent, and then the instructions start.
// An error while finalizing ends the run before a seed is drawn.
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
    draw_rng_argins(state);
  }
  device.update_schedule(argins, queue, event);
  return device.run(instruction_ids, queue, event);
}

void KivoSchedule::draw_rng_argins(LockGuard<FinalizationState>& state) const {
  // The buffer lives in the locked state, so its storage is reused from run to run; the guard
  // parameter shows that the caller already holds the lock.
  std::vector<uint32_t>& seeds = state->seeds;
  seeds.resize(rng_argins_.size());
  size_t plain = 0;
  for (const RngArgin& argin : rng_argins_) plain += argin.fixed ? 0 : 1;
  const auto [plain_seeds, fixed_seeds] = qv::span<uint32_t>(seeds).split_at(plain);
  utils::get_argin_rng_seeds(plain_seeds, fixed_seeds);
  // The n-th argin of each kind takes its generator's n-th draw.
  size_t next_plain = 0, next_fixed = plain;
  ZuntaSchedule& device = *state->device_schedule;
  // Plain seeds fill the front of the buffer and fixed ones the rest. For argins plain, fixed,
  // plain, the count of plain ones is 2 and the argins take seeds[0], seeds[2] and seeds[1].
  for (const RngArgin& argin : rng_argins_) {
    device.update_argin(argin.instruction_id, argin.argin_index, seeds[argin.fixed ? next_fixed++ : next_plain++]);
  }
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
  // Checked first, so a bad instruction id is reported even when the counter type is also invalid.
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
  // The lock is released when this statement ends. That matters because destroy_schedule and
  // create_schedule each take it themselves.
  const uint32_t n = finalization_.lock()->device_schedule->instruction_count();
  if (n == 0) return;
  // An allocated schedule with a single instruction keeps its device schedule and the options it
  // was created with; one not yet allocated goes on to be created.
  if (n == 1 && schedule_allocated_) return;
  destroy_schedule();
  create_schedule(options);
}

}  // namespace kivo::runtime

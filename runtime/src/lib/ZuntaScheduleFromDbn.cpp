// What a device schedule is made of, read from the DBN's schedule
// information. It lives beside the schedule information, so the device
// binding needs nothing of the runtime core.
#include <utility>

#include "runtime/src/lib/SchedulesDbnInfo"
#include "runtime/src/lib/device/ZuntaSchedule"

namespace kivo::runtime {

qv::Result<std::vector<DeviceSectionCall>> dbn_section_calls(const SchedulesDbnInfo& info, const std::string& name) {
  auto found = info.schedules.find(name);
  if (found == info.schedules.end()) return qv::Error("DBN has no schedule named \"{}\"!", name);
  std::vector<DeviceSectionCall> calls;
  QV_TRY(info.traverse_schedule(found->second, [&](const SchedulesDbnInfo::SectionCall& call) -> qv::Result<void> {
    DeviceSectionCall device;
    device.section_id = call.section_id;
    device.argins.assign(call.argin_values.begin(), call.argin_values.end());
    if (call.section_id < info.section_rng_argins.size()) {
      for (const auto& [argin, fixed] : info.section_rng_argins[call.section_id]) device.rng_argins.push_back(argin);
    }
    calls.push_back(std::move(device));
    return {};
  }));
  return calls;
}

}  // namespace kivo::runtime

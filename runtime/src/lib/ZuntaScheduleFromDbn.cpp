// Construction of a device schedule from the DBN's schedule information. It
// lives beside the schedule information, so the device binding needs nothing
// of the runtime core but a forward declaration.
#include <utility>
#include <variant>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/SchedulesDbnInfo"
#include "runtime/src/lib/device/ZuntaSchedule"

namespace kivo::runtime {
namespace {

std::vector<DeviceSectionCall> dbn_section_calls(const SchedulesDbnInfo& info, const std::string& name) {
  auto found = info.schedules.find(name);
  KIVO_ASSERT(found != info.schedules.end(), "DBN has no schedule named \"{}\"!", name);
  std::vector<DeviceSectionCall> calls;
  info.traverse_schedule(found->second, [&](const SchedulesDbnInfo::SectionCall& call) {
    DeviceSectionCall device;
    device.section_id = call.section_id;
    device.argins.assign(call.argin_values.begin(), call.argin_values.end());
    if (call.section_id < info.section_rng_argins.size()) {
      for (const auto& [argin, fixed] : info.section_rng_argins[call.section_id]) device.rng_argins.push_back(argin);
    }
    calls.push_back(std::move(device));
  });
  return calls;
}

}  // namespace

ZuntaSchedule::ZuntaSchedule(DeviceScheduleHost& host, const std::string& name, const SchedulesDbnInfo& info)
    : ZuntaSchedule(host, name, qv::span<const DeviceSectionCall>(dbn_section_calls(info, name))) {}

}  // namespace kivo::runtime

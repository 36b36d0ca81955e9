#include "runtime/src/lib/SchedulesDbnInfo"

#include <variant>

#include "kivo/dbn_api/Logging"

namespace kivo::runtime {
namespace {

void walk(const SchedulesDbnInfo& info, const std::vector<dbn_api::KivoDbnApi::Instruction>& instructions,
          qv::FnRef<void(const SchedulesDbnInfo::SectionCall&)> visit, std::vector<const std::string*>& active) {
  for (const auto& instruction : instructions) {
    if (const auto* call = std::get_if<dbn_api::KivoDbnApi::SectionCall>(&instruction)) {
      visit(*call);
      continue;
    }
    const auto& callee = std::get<dbn_api::KivoDbnApi::ScheduleCall>(instruction).schedule_name;
    auto found = info.schedules.find(callee);
    if (found == info.schedules.end()) {
      KIVO_FATAL("DBN schedule calls unknown schedule \"{}\"!", callee);
    }
    // A schedule that calls itself, directly or not, would never end.
    for (const std::string* name : active) {
      if (*name == callee) KIVO_FATAL("DBN schedule \"{}\" calls itself!", callee);
    }
    active.push_back(&found->first);
    walk(info, found->second, visit, active);
    active.pop_back();
  }
}

}  // namespace

void SchedulesDbnInfo::traverse_schedule(const std::vector<dbn_api::KivoDbnApi::Instruction>& instructions,
                                         qv::FnRef<void(const SectionCall&)> visit) const {
  std::vector<const std::string*> active;
  walk(*this, instructions, visit, active);
}

}  // namespace kivo::runtime

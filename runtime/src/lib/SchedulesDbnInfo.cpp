#include "runtime/src/lib/SchedulesDbnInfo"

#include <variant>


namespace kivo::runtime {
namespace {

qv::Result<void> walk(const SchedulesDbnInfo& info, const std::vector<dbn_api::KivoDbnApi::Instruction>& instructions,
                      qv::FnRef<qv::Result<void>(const SchedulesDbnInfo::SectionCall&)> visit,
                      std::vector<const std::string*>& active) {
  for (const auto& instruction : instructions) {
    if (const auto* call = std::get_if<dbn_api::KivoDbnApi::SectionCall>(&instruction)) {
      QV_TRY(visit(*call));
      continue;
    }
    const auto& callee = std::get<dbn_api::KivoDbnApi::ScheduleCall>(instruction).schedule_name;
    auto found = info.schedules.find(callee);
    if (found == info.schedules.end()) return qv::Error("DBN schedule calls unknown schedule \"{}\"!", callee);
    // A schedule that calls itself, directly or not, would never end.
    for (const std::string* name : active) {
      if (*name == callee) return qv::Error("DBN schedule \"{}\" calls itself!", callee);
    }
    active.push_back(&found->first);
    QV_TRY(walk(info, found->second, visit, active));
    active.pop_back();
  }
  return {};
}

}  // namespace

qv::Result<void> SchedulesDbnInfo::traverse_schedule(
    const std::vector<dbn_api::KivoDbnApi::Instruction>& instructions,
    qv::FnRef<qv::Result<void>(const SectionCall&)> visit) const {
  std::vector<const std::string*> active;
  return walk(*this, instructions, visit, active);
}

}  // namespace kivo::runtime

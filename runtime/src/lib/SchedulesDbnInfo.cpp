#include "runtime/src/lib/SchedulesDbnInfo"

#include <unordered_set>
#include <variant>

namespace kivo::runtime {

qv::Result<void> SchedulesDbnInfo::traverse_schedule(
    const std::vector<dbn_api::KivoDbnApi::Instruction>& instructions,
    qv::FnRef<qv::Result<void>(const SectionCall&)> visit) const {
  // The schedules being walked, innermost last, each at its next instruction.
  // A loop rather than recursion: the DBN decides how deep calls nest, and a
  // long chain of them must not exhaust the stack.
  struct Frame {
    const std::vector<dbn_api::KivoDbnApi::Instruction>* instructions;
    size_t next;
    const std::string* name;  // its key in `schedules`; null for the walk's start
  };
  std::vector<Frame> stack{{&instructions, 0, nullptr}};
  std::unordered_set<const std::string*> active;  // the names of the called schedules on the stack
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.instructions->size()) {
      if (top.name != nullptr) active.erase(top.name);
      stack.pop_back();
      continue;
    }
    const auto& instruction = (*top.instructions)[top.next++];
    if (const auto* call = std::get_if<dbn_api::KivoDbnApi::SectionCall>(&instruction)) {
      QV_TRY(visit(*call));
      continue;
    }
    const auto& callee = std::get<dbn_api::KivoDbnApi::ScheduleCall>(instruction).schedule_name;
    auto found = schedules.find(callee);
    if (found == schedules.end()) return qv::Error("DBN schedule calls unknown schedule \"{}\"!", callee);
    // A schedule that calls itself, directly or not, would never end.
    if (!active.insert(&found->first).second) return qv::Error("DBN schedule \"{}\" calls itself!", callee);
    stack.push_back({&found->second, 0, &found->first});
  }
  return {};
}

}  // namespace kivo::runtime

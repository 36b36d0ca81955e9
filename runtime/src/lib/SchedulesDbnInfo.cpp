#include "runtime/src/lib/SchedulesDbnInfo"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace kivo::runtime {
namespace {

using Instructions = std::vector<dbn_api::KivoDbnApi::Instruction>;

// Instructions are numbered with 32-bit ids.
constexpr uint64_t kMaxSectionCalls = UINT32_MAX;

// How many section calls a walk of `instructions` visits before it ends or
// meets a call it refuses, counted up to just past kMaxSectionCalls. A few
// schedules that call each other several times over can expand to billions
// of calls, so a schedule walked whole once is counted by its total from
// then on. That total holds wherever it is called from: a schedule walked
// whole calls nothing that is being walked.
uint64_t section_calls_walked(const SchedulesDbnInfo& info, const Instructions& instructions) {
  struct Frame {
    const Instructions* instructions;
    size_t next;
    const std::string* name;
    uint64_t count_before;
  };
  std::unordered_map<const std::string*, uint64_t> whole;
  std::unordered_set<const std::string*> active;
  std::vector<Frame> stack{{&instructions, 0, nullptr, 0}};
  uint64_t count = 0;
  while (!stack.empty() && count <= kMaxSectionCalls) {
    Frame& top = stack.back();
    if (top.next == top.instructions->size()) {
      if (top.name != nullptr) {
        active.erase(top.name);
        whole.emplace(top.name, count - top.count_before);
      }
      stack.pop_back();
      continue;
    }
    const auto& instruction = (*top.instructions)[top.next++];
    if (std::holds_alternative<dbn_api::KivoDbnApi::SectionCall>(instruction)) {
      ++count;
      continue;
    }
    auto found = info.schedules.find(std::get<dbn_api::KivoDbnApi::ScheduleCall>(instruction).schedule_name);
    if (found == info.schedules.end()) break;
    if (auto known = whole.find(&found->first); known != whole.end()) {
      count += known->second;  // both at most kMaxSectionCalls
      continue;
    }
    if (!active.insert(&found->first).second) break;
    stack.push_back({&found->second, 0, &found->first, count});
  }
  return count;
}

}  // namespace

qv::Result<void> SchedulesDbnInfo::traverse_schedule(
    const std::vector<dbn_api::KivoDbnApi::Instruction>& instructions,
    qv::FnRef<qv::Result<void>(const SectionCall&)> visit) const {
  // Counted first: the walk's visitors build a record per call.
  if (section_calls_walked(*this, instructions) > kMaxSectionCalls) {
    return qv::Error("DBN schedule expands to more than {} section calls, more than 32-bit instruction ids can number!",
                     kMaxSectionCalls);
  }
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

#include "runtime/src/lib/SchedulesDbnInfo"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace kivo::runtime {
namespace {

using Instructions = std::vector<dbn_api::KivoDbnApi::Instruction>;
using Walked = SchedulesDbnInfo::Walked;

// Instructions are numbered with 32-bit ids.
constexpr uint64_t kMaxSectionCalls = UINT32_MAX;

const dbn_api::KivoDbnApi::ScheduleCall* schedule_call(const dbn_api::KivoDbnApi::Instruction& instruction) {
  return std::get_if<dbn_api::KivoDbnApi::ScheduleCall>(&instruction);
}

// How many section calls a walk of `instructions` visits before it ends or
// meets a call it refuses, counted up to just past kMaxSectionCalls. A few
// schedules that call each other several times over can expand to billions
// of calls, so a schedule walked whole once is counted by its total from
// then on, and remembered for every later walk.
uint64_t section_calls_walked(const SchedulesDbnInfo& info, Walked& walked, const Instructions& instructions) {
  struct Frame {
    const Instructions* instructions;
    size_t next;
    const std::string* name;
    uint64_t count_before;
  };
  std::unordered_set<const std::string*> active;
  std::vector<Frame> stack{{&instructions, 0, nullptr, 0}};
  uint64_t count = 0;
  while (!stack.empty() && count <= kMaxSectionCalls) {
    Frame& top = stack.back();
    if (top.next == top.instructions->size()) {
      if (top.name != nullptr) {
        active.erase(top.name);
        walked.remember(info, top.name, *top.instructions, count - top.count_before);
      }
      stack.pop_back();
      continue;
    }
    ++walked.steps;
    const auto* call = schedule_call((*top.instructions)[top.next++]);
    if (call == nullptr) {
      ++count;
      continue;
    }
    auto found = info.schedules.find(call->schedule_name);
    if (found == info.schedules.end()) break;
    if (const Walked::Expansion* known = walked.find(&found->first)) {
      count += known->section_calls;  // both at most kMaxSectionCalls
      continue;
    }
    if (!active.insert(&found->first).second) break;
    stack.push_back({&found->second, 0, &found->first, count});
  }
  return count;
}

}  // namespace

void SchedulesDbnInfo::Walked::remember(const SchedulesDbnInfo& info, const std::string* name,
                                        const Instructions& instructions, uint64_t section_calls) {
  Expansion expansion{section_calls, {}};
  for (const auto& instruction : instructions) {
    ++steps;
    const auto* call = schedule_call(instruction);
    if (call == nullptr) {
      expansion.steps.push_back({&std::get<SectionCall>(instruction), nullptr});
      continue;
    }
    // Walked whole: every callee was walked whole before it.
    const Expansion& callee = *find(&info.schedules.find(call->schedule_name)->first);
    if (callee.steps.size() == 1) {
      expansion.steps.push_back(callee.steps.front());
    } else if (!callee.steps.empty()) {
      expansion.steps.push_back({nullptr, &callee});
    }
  }
  whole_.emplace(name, std::move(expansion));
}

qv::Result<void> SchedulesDbnInfo::traverse_schedule(
    const std::vector<dbn_api::KivoDbnApi::Instruction>& instructions,
    qv::FnRef<qv::Result<void>(const SectionCall&)> visit) const {
  // Counted first: the walk's visitors build a record per call.
  if (section_calls_walked(*this, walked_, instructions) > kMaxSectionCalls) {
    return qv::Error("DBN schedule expands to more than {} section calls, more than 32-bit instruction ids can number!",
                     kMaxSectionCalls);
  }
  // The schedules being walked, innermost last, each at its next instruction
  // or, for a schedule walked whole before, at its next remembered step.
  // A loop rather than recursion: the DBN decides how deep calls nest, and a
  // long chain of them must not exhaust the stack.
  struct Frame {
    const std::vector<dbn_api::KivoDbnApi::Instruction>* instructions;  // null for a remembered schedule
    const std::vector<Walked::Step>* steps;
    size_t next;
    const std::string* name;  // its key in `schedules`; null for the walk's start and remembered schedules
  };
  std::vector<Frame> stack{{&instructions, nullptr, 0, nullptr}};
  std::unordered_set<const std::string*> active;  // the names of the called schedules on the stack
  while (!stack.empty()) {
    Frame& top = stack.back();
    ++walked_.steps;
    if (top.steps != nullptr) {
      // A remembered schedule calls nothing being walked and no schedule it
      // does not know.
      if (top.next == top.steps->size()) {
        stack.pop_back();
        continue;
      }
      const Walked::Step& step = (*top.steps)[top.next++];
      if (step.call != nullptr) {
        QV_TRY(visit(*step.call));
      } else {
        stack.push_back({nullptr, &step.callee->steps, 0, nullptr});
      }
      continue;
    }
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
    if (const Walked::Expansion* known = walked_.find(&found->first)) {
      stack.push_back({nullptr, &known->steps, 0, nullptr});
      continue;
    }
    // A schedule that calls itself, directly or not, would never end.
    if (!active.insert(&found->first).second) return qv::Error("DBN schedule \"{}\" calls itself!", callee);
    stack.push_back({&found->second, nullptr, 0, &found->first});
  }
  return {};
}

}  // namespace kivo::runtime

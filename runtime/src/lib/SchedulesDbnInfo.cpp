#include "runtime/src/lib/SchedulesDbnInfo"

#include <algorithm>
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

// What start-up builds per section call it expands, over both of its walks
// (the device schedule's calls and the schedule's tables): a record of each
// kind, and one more per argin value, argument, symbol, FIFO and random-seed
// argin the call carries. A little over what a start-up in mock mode takes
// (about 177 bytes a call and 46 an entry), so that what passes the count
// takes no more than the count says.
constexpr uint64_t kBytesPerSectionCall = 192;
constexpr uint64_t kBytesPerCallEntry = 48;
// Start-up may build this many bytes of expanded section calls per byte of
// the DBN's message, as the reader may of answers, and any DBN at least this
// much: a small program whose calls nest deeply (a chain of 2,000 schedules
// that each run a section and call the next expands to 2 million section
// calls) still starts as it always did, while a few schedules that multiply
// their calls cannot make start-up take more.
constexpr uint64_t kExpansionBytesPerDbnByte = 64;
constexpr uint64_t kMinExpansionBytes = uint64_t{1} << 30;

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

uint64_t saturating_multiply(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// The entries a section call's records copy beside its own.
uint64_t call_entries(const SchedulesDbnInfo& info, const SchedulesDbnInfo::SectionCall& call) {
  uint64_t entries = call.argin_values.size() + call.fifos.size();
  for (const auto& [symbol, args] : call.symbol_args) entries += 1 + args.size();
  if (call.section_id < info.section_rng_argins.size()) entries += info.section_rng_argins[call.section_id].size();
  return entries;
}

struct Counted {
  uint64_t section_calls = 0;  // saturating
  uint64_t entries = 0;        // of those section calls, saturating
};

void add(Counted& to, const Counted& more) {
  to.section_calls = saturating_add(to.section_calls, more.section_calls);
  to.entries = saturating_add(to.entries, more.entries);
}

// The walks' refusals of a call, in both walks alike.
qv::Error unknown_schedule(const std::string& callee) {
  return qv::Error("DBN schedule calls unknown schedule \"{}\"!", callee);
}

qv::Error calls_itself(const std::string& callee) { return qv::Error("DBN schedule \"{}\" calls itself!", callee); }

// How many section calls a walk of `instructions` visits and the entries
// they carry, or the walk's refusal of a call of a schedule the DBN does not
// have or of one being walked. A few schedules that call each other several
// times over can expand to billions of calls, so a schedule walked whole
// once is counted by its totals from then on, and remembered for every later
// walk. The walk never stops short of a refusal: a schedule it left half
// walked would be walked again by every later walk that reaches it (a long
// cycle of schedules, walked once from each of its schedules, would cost the
// square of its length). So each schedule is read at most once by all the
// walks together beyond the walks that start at it.
qv::Result<Counted> section_calls_walked(const SchedulesDbnInfo& info, Walked& walked,
                                         const Instructions& instructions) {
  // Each frame counts its own schedule, added to its caller's count when it
  // ends: the counts saturate, so a callee's could not be told from a
  // difference of its caller's.
  struct Frame {
    const Instructions* instructions;
    size_t next;
    const std::string* name;
    Counted count;
  };
  std::unordered_set<const std::string*> active;
  std::vector<Frame> stack{{&instructions, 0, nullptr, {}}};
  for (;;) {
    Frame& top = stack.back();
    if (top.next == top.instructions->size()) {
      if (top.name == nullptr) return top.count;  // the walk's start
      active.erase(top.name);
      walked.remember(info, top.name, *top.instructions, top.count.section_calls, top.count.entries);
      const Counted done = top.count;
      stack.pop_back();
      add(stack.back().count, done);
      continue;
    }
    ++walked.steps;
    const auto& instruction = (*top.instructions)[top.next++];
    const auto* call = schedule_call(instruction);
    if (call == nullptr) {
      const auto& section_call = std::get<SchedulesDbnInfo::SectionCall>(instruction);
      add(top.count, {1, call_entries(info, section_call)});
      continue;
    }
    auto found = info.schedules.find(call->schedule_name);
    if (found == info.schedules.end()) return unknown_schedule(call->schedule_name);
    if (const Walked::Expansion* known = walked.find(&found->first)) {
      add(top.count, {known->section_calls, known->entries});
      continue;
    }
    if (!active.insert(&found->first).second) return calls_itself(call->schedule_name);
    stack.push_back({&found->second, 0, &found->first, {}});
  }
}

}  // namespace

void SchedulesDbnInfo::Walked::remember(const SchedulesDbnInfo& info, const std::string* name,
                                        const Instructions& instructions, uint64_t section_calls,
                                        uint64_t entries) {
  Expansion expansion{section_calls, entries, {}};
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
  // Counted first: the walk's visitors build a record per call. A call the
  // count refuses is refused below, where the walk meets it.
  const qv::Result<Counted> counted = section_calls_walked(*this, walked_, instructions);
  if (counted.is_ok() && counted->section_calls > kMaxSectionCalls) {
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
    if (found == schedules.end()) return unknown_schedule(callee);
    if (const Walked::Expansion* known = walked_.find(&found->first)) {
      stack.push_back({nullptr, &known->steps, 0, nullptr});
      continue;
    }
    // A schedule that calls itself, directly or not, would never end.
    if (!active.insert(&found->first).second) return calls_itself(callee);
    stack.push_back({&found->second, nullptr, 0, &found->first});
  }
  return {};
}

qv::Result<void> SchedulesDbnInfo::check_expansion(uint64_t message_bytes) const {
  const uint64_t limit = std::max(kMinExpansionBytes, saturating_multiply(message_bytes, kExpansionBytesPerDbnByte));
  uint64_t bytes = 0;
  for (const auto& [name, instructions] : schedules) {
    // Refused as the schedule's own walk would refuse it when it is built.
    QV_ASSIGN_OR_RETURN(const Counted count, section_calls_walked(*this, walked_, instructions),
                        "Cannot build schedule \"{}\" of the DBN", name);
    // A schedule past the instruction ids is left to its walk's refusal.
    if (count.section_calls > kMaxSectionCalls) continue;
    bytes = saturating_add(bytes, saturating_add(count.section_calls * kBytesPerSectionCall,
                                                 saturating_multiply(count.entries, kBytesPerCallEntry)));
    if (bytes > limit) {
      // A small DBN is held to the floor, which its own multiple is below.
      if (limit == kMinExpansionBytes) {
        return qv::Error("DBN schedules expand to section calls taking more than {} bytes, the floor of the bound ({} "
                         "times the {} bytes of the DBN file is {})!",
                         limit, kExpansionBytesPerDbnByte, message_bytes, message_bytes * kExpansionBytesPerDbnByte);
      }
      return qv::Error("DBN schedules expand to section calls taking more than {} bytes, {} times the {} bytes of "
                       "the DBN file!",
                       limit, kExpansionBytesPerDbnByte, message_bytes);
    }
  }
  return {};
}

}  // namespace kivo::runtime

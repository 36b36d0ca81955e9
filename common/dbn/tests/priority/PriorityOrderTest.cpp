// The bitfile priority order over the inputs' schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <sstream>
#include <unordered_set>

#include "common/dbn/tests/MergeTestSupport.h"
#include "dbn/MergePriorityOrder"
#include "dbn/MergeUtils"

namespace dbn_merge {
namespace {

using testing::Inputs;
namespace fx = qv::testing::dbn;

// Section calls run in the order given. A schedule call that a test appends later comes after all
// of them, which decides the bitfile a walk ends on.
fx::Schedule Calls(const std::string& name, std::vector<uint32_t> sections) {
  fx::Schedule s;
  s.name = name;
  for (uint32_t section : sections) s.CallSection({section, {}});
  return s;
}

// Leaves the main schedule as the fixture creates it, so tests built on this put their calls in
// `schedules` only.
fx::Program WithSchedules(uint32_t sections, std::vector<fx::Schedule> schedules) {
  fx::Program p;
  for (uint32_t s = 0; s < sections; ++s) p.sections.push_back({"s" + std::to_string(s), {}});
  p.schedules = std::move(schedules);
  return p;
}

struct Order {
  bool ok = false;
  std::string error;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // (bitfile, units)
};

// Runs the function under test on the topologies of the given programs. Entries are copied even
// after a refusal, so callers look at `ok` or `error` before trusting them.
Order Compute(const std::vector<fx::Program>& programs) {
  Inputs inputs;
  for (const fx::Program& p : programs) inputs.Add(p);
  GlobalState g(programs.size());
  std::vector<dbn2_0_0::DbnTopoInfo::Reader> topos;
  uint32_t sections = 0;
  for (uint32_t i = 0; i < inputs.readers().size(); ++i) {
    topos.push_back(inputs.readers()[i].getTopoInfo()[0]);
    sections += topos.back().getSections().size();
    // A running total that includes input i itself: inputs with 2 and 1 sections give 2 and 3. The
    // bitfile ids of a later input start at the total before it.
    g.cumulative_dbn_section_counts[i] = sections;
  }
  Order order;
  // Zeroed so that a successful run, which writes no message, yields an empty error string.
  char err[1024] = {};
  order.ok = compute_bitfile_priority_order(topos, g, err);
  order.error = err;
  for (const auto& e : g.bitfile_priority_order) order.entries.emplace_back(e.bitfile_id, e.hbm_units);
  return order;
}

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(PriorityOrder, FirstMiddleAndLastDecideTheUnits) {
  auto order = Compute({WithSchedules(3, {Calls("run", {0, 1, 2})})});
  ASSERT_TRUE(order.ok) << order.error;
  // Bitfile 0 starts the walk and 2 ends it, 3 units each; 1 is only in the middle and gets 2.
  EXPECT_EQ(order.entries, (Entries{{0, 3}, {1, 2}, {2, 3}}));
  order = Compute({WithSchedules(2, {Calls("run", {0, 1, 0})})});
  ASSERT_TRUE(order.ok) << order.error;
  // This walk ends on the bitfile it began with, so 0 counts as first but not also as last: 3
  // units, not 4.
  EXPECT_EQ(order.entries, (Entries{{0, 3}, {1, 2}}));
  order = Compute({WithSchedules(1, {Calls("run", {0})})});
  // A lone call is neither first, middle nor last, which leaves the minimum of 1 unit.
  EXPECT_EQ(order.entries, (Entries{{0, 1}}));
}

TEST(PriorityOrder, CacheClassesFirstThenRankByUseCount) {
  // Walk "w" first reaches 0..3; "x" adds uses: counts 5, 9, 5, 1.
  auto order = Compute({WithSchedules(
      5, {Calls("w", {0, 1, 2, 3}), Calls("x", {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2}),
          Calls("Cache_nocache_1", {4})})});
  ASSERT_TRUE(order.ok) << order.error;
  std::vector<uint32_t> ids;
  for (const auto& [id, units] : order.entries) ids.push_back(id);
  // Bitfile 4 leads although it is used once, because its schedule name contains "nocache" and
  // that class precedes plain names. The others follow by use count, and 0 and 2, tied at 5, keep
  // the order in which the walk reached them.
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 1, 0, 2, 3}));
  order = Compute({WithSchedules(2, {Calls("plain", {0}), Calls("use_cache", {1})})});
  EXPECT_EQ(order.entries.front().first, 1u);
}

TEST(PriorityOrder, LaterInputsAreOffsetAndEveryBitfileMustBeReached) {
  auto order = Compute({WithSchedules(2, {Calls("a", {0, 1})}), WithSchedules(1, {Calls("b", {0})})});
  ASSERT_TRUE(order.ok) << order.error;
  // Bitfile 0 of the second input becomes 0 + 2 = 2. It ranks 1/1 in its own walk, level with
  // bitfile 1 at 2/2, and the tie goes to the earlier input.
  EXPECT_EQ(order.entries.back().first, 2u);
  order = Compute({WithSchedules(2, {Calls("a", {0})})});
  EXPECT_EQ(order.error, "BUG: Computed bitfile priority order of size 1, but we have 2 bitfiles!");
  // A claimed count no section call could reach is refused before anything
  // is sized by it.
  fx::Program claims = WithSchedules(1, {Calls("a", {0})});
  claims.nbitfiles = 0xFFFFFFFFu;
  order = Compute({claims});
  EXPECT_EQ(order.error,
            "compute_bitfile_priority_order: The inputs claim 4294967295 bitfiles, but they have 1 sections and their "
            "schedules make 1 section calls!");
  order = Compute({WithSchedules(1, {Calls("a", {3})})});
  EXPECT_EQ(order.error,
            "At DBN 0 schedule \"a\" section call 0, bitfile id 3 is specified, but we only have 1 bitfiles!");
}

TEST(PriorityOrder, ScheduleCallsAreWalkedOnceAndCyclesRefused) {
  // Both bitfiles end up alone in their walk's list with rank 1.0, so the tie goes to bitfile 1,
  // which the walk from schedule 0 claims before the walk from "caller" starts.
  fx::Program p = WithSchedules(2, {Calls("callee", {1}), Calls("caller", {0})});
  p.schedules[1].CallSchedule(0);
  p.schedules[1].CallSchedule(0);  // the shared callee adds its sections once
  auto order = Compute({p});
  ASSERT_TRUE(order.ok) << order.error;
  // caller's walk: 0, 1 (not 0, 1, 1): 1 is last, not middle.
  EXPECT_EQ(order.entries, (Entries{{1, 3}, {0, 3}}));

  // The walk from "a" enters "b", whose call leads back to "a" while "a" is unfinished. The
  // message names "b", the schedule holding the call that closes the cycle.
  fx::Program cycle = WithSchedules(1, {Calls("a", {0}), Calls("b", {})});
  cycle.schedules[0].CallSchedule(1);
  cycle.schedules[1].CallSchedule(0);
  order = Compute({cycle});
  EXPECT_EQ(order.error,
            "At DBN 0 schedule \"b\" schedule call 0, schedule id 0 calls a schedule that is still running: schedule "
            "calls form a cycle!");
}

TEST(PriorityOrder, DeepChainsOfSharedCalleesStayLinear) {
  // Each schedule calls the next one twice: walking every call would take
  // 2^40 steps.
  fx::Program p = WithSchedules(1, {});
  // Only the last schedule calls a section, so each walk meets bitfile 0 exactly once and it keeps
  // the 1 unit of a lone call, however many walks reach it.
  for (uint32_t k = 0; k < 40; ++k) {
    p.schedules.push_back(Calls("s" + std::to_string(k), k == 39 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{}));
    if (k < 39) {
      p.schedules.back().CallSchedule(k + 1);
      p.schedules.back().CallSchedule(k + 1);
    }
  }
  auto order = Compute({p});
  ASSERT_TRUE(order.ok) << order.error;
  EXPECT_EQ(order.entries, (Entries{{0, 1}}));
}

// ---- The order as one walk per schedule made it: each walk enters a
// schedule once and refuses a call into a schedule still running. The order
// is computed otherwise now; what it gives must not change.

struct ReferenceUsage {
  // -1 means that no walk has reached the bitfile yet. The first walk to reach it sets the class,
  // and later walks leave it alone.
  int32_t priority_class = -1;
  uint32_t use_count = 0;
  // The three flags add up over all walks and are never cleared, so a bitfile can be first in one
  // walk and last in another.
  bool is_first = false;
  bool is_middle = false;
  bool is_last = false;
};

// Streams the pieces into the error text of a failed order without entries, so that messages can
// be compared word for word with those of the function under test.
template <typename... Pieces>
Order Refused(const Pieces&... pieces) {
  std::ostringstream text;
  (text << ... << pieces);
  return {false, text.str(), {}};
}

int ReferenceClass(const std::string& name) {
  // Must be tested before "cache", which every name with "nocache" also contains. The match is
  // case-sensitive: "Cache" alone is class 0, "Cache_nocache_1" is class 1.
  if (name.find("nocache") != std::string::npos) return 1;
  return name.find("cache") != std::string::npos ? 2 : 0;
}

// One walk from `root` (-1: the main schedule); an error ends it.
std::optional<Order> ReferenceWalk(dbn2_0_0::DbnTopoInfo::Reader topo, uint32_t input, uint32_t offset, uint64_t n,
                                   int64_t root, int klass, std::vector<ReferenceUsage>& usage,
                                   std::vector<uint32_t>& list) {
  auto schedule_at = [&](int64_t index) {
    return index < 0 ? topo.getMainSchedule() : topo.getSchedules()[static_cast<uint32_t>(index)];
  };
  // An explicit stack of (schedule, next instruction) stands in for recursion, so a deep chain of
  // calls cannot exhaust the call stack.
  std::vector<std::pair<int64_t, uint32_t>> stack{{root, 0}};
  // `entered` keeps every schedule this walk has visited, `running` only those still on the stack.
  // The first makes a shared callee count once, the second detects cycles.
  std::unordered_set<int64_t> entered{root};
  std::unordered_set<int64_t> running{root};
  std::optional<uint32_t> first;
  std::optional<uint32_t> prev;
  while (!stack.empty()) {
    // These are references into the stack, so advancing `next` is remembered for the return from a
    // callee. Pushing or popping invalidates them; they are bound anew on each pass.
    auto& [index, next] = stack.back();
    auto schedule = schedule_at(index);
    if (next == schedule.getInstructions().size()) {
      running.erase(index);
      stack.pop_back();
      continue;
    }
    // Advanced before the instruction is handled, so that after a callee finishes the caller
    // resumes behind the call instead of repeating it.
    const uint32_t position = next++;
    auto instruction = schedule.getInstructions()[position];
    const uint16_t type = static_cast<uint16_t>(instruction.getType());
    const uint32_t k = instruction.getIndex();
    const std::string name = schedule.getName().cStr();
    if (type == 0) {
      auto calls = schedule.getSectionCalls();
      if (k >= calls.size()) {
        return Refused("At DBN ", input, " schedule \"", name, "\" instruction ", position, ", section call ", k,
                       " is specified, but we only have ", calls.size(), " section calls!");
      }
      // Section indexes are local to their input; the offset turns them into ids over all inputs.
      const uint32_t b = calls[k].getSectionIndex() + offset;
      if (b >= n) {
        return Refused("At DBN ", input, " schedule \"", name, "\" section call ", k, ", bitfile id ", b,
                       " is specified, but we only have ", n, " bitfiles!");
      }
      // A call settles the mark of the one before it, since only then is it known not to be the
      // last. In the walk 0, 1, 0, 2 the second call marks 0 first, the third marks 1 middle, the
      // fourth marks 0 first again rather than middle, and the end of the walk marks 2 last.
      if (!first) {
        first = b;
      } else if (*prev == *first) {
        usage[*first].is_first = true;
      } else {
        usage[*prev].is_middle = true;
      }
      ++usage[b].use_count;
      // Only the first walk to reach a bitfile lists it, so each id appears once in the final
      // order. Its use count still grows with every later walk.
      if (usage[b].priority_class == -1) {
        usage[b].priority_class = klass;
        list.push_back(b);
      }
      prev = b;
    } else if (type == 2) {
      auto calls = schedule.getScheduleCalls();
      if (k >= calls.size()) {
        return Refused("At DBN ", input, " schedule \"", name, "\" instruction ", position, ", schedule call ", k,
                       " is specified, but we only have ", calls.size(), " schedule calls!");
      }
      const uint32_t callee = calls[k].getScheduleIndex();
      if (callee >= topo.getSchedules().size()) {
        return Refused("At DBN ", input, " schedule \"", name, "\" schedule call ", k, ", schedule id ", callee,
                       " is specified, but we only have ", topo.getSchedules().size(), " schedules!");
      }
      // Has to come before the check of `entered`: a running schedule has been entered too, and a
      // call back to it would otherwise be skipped silently instead of refused.
      if (running.count(callee) != 0) {
        return Refused("At DBN ", input, " schedule \"", name, "\" schedule call ", k, ", schedule id ", callee,
                       " calls a schedule that is still running: schedule calls form a cycle!");
      }
      // A callee that has already finished in this walk is passed over, so its sections neither
      // count again nor move the walk's last bitfile.
      if (!entered.insert(callee).second) continue;
      running.insert(callee);
      stack.emplace_back(callee, 0);
    } else {
      return Refused("Encountered unsupport schedule instruction type: ",
                     enum_to_string(capnp::DynamicEnum(capnp::Schema::from<dbn2_0_0::DbnInstructionType>(), type)));
    }
  }
  // A walk without section calls marks nothing, and neither does one that ends on its first
  // bitfile. `prev` is set whenever `first` is.
  if (first && *prev != *first) usage[*prev].is_last = true;
  return std::nullopt;
}

// Computes the expected order in two stages: walk from every schedule of every input to collect
// usage and claim bitfiles, then rank the claimed ones class by class. Ranking has to wait for all
// walks, since later ones still change the use counts and flags.
Order ReferenceOrder(const std::vector<fx::Program>& programs) {
  Inputs inputs;
  for (const fx::Program& p : programs) inputs.Add(p);
  std::vector<dbn2_0_0::DbnTopoInfo::Reader> topos;
  uint64_t n = 0;
  for (const auto& reader : inputs.readers()) {
    topos.push_back(reader.getTopoInfo()[0]);
    n += topos.back().getNbitfiles();
  }
  std::vector<ReferenceUsage> usage(n);
  std::vector<std::vector<uint32_t>> walks[3];
  uint32_t offset = 0;
  for (uint32_t i = 0; i < topos.size(); ++i) {
    // Roots by class, the main schedule ahead of the numbered ones. Every schedule is a root,
    // including those that others call.
    std::vector<int64_t> by_class[3];
    by_class[ReferenceClass(topos[i].getMainSchedule().getName().cStr())].push_back(-1);
    for (uint32_t k = 0; k < topos[i].getSchedules().size(); ++k) {
      by_class[ReferenceClass(topos[i].getSchedules()[k].getName().cStr())].push_back(k);
    }
    // Walking "cache" roots first, then "nocache", then the rest lets a bitfile used by several
    // schedules of an input be claimed by the foremost class.
    for (int klass : {2, 1, 0}) {
      for (int64_t root : by_class[klass]) {
        walks[klass].emplace_back();
        if (auto refused = ReferenceWalk(topos[i], i, offset, n, root, klass, usage, walks[klass].back())) {
          return *refused;
        }
      }
    }
    offset += topos[i].getSections().size();
  }
  Order order{true, "", {}};
  for (int klass : {2, 1, 0}) {
    std::vector<std::pair<double, uint32_t>> ranked;
    for (auto& list : walks[klass]) {
      // Within one walk the most used bitfiles come first; the stable sort keeps ties in the order
      // they were reached.
      std::stable_sort(list.begin(), list.end(),
                       [&](uint32_t a, uint32_t b) { return usage[a].use_count > usage[b].use_count; });
      // Ranks are relative to the list's length, so walks of different length interleave: a list
      // of 4 gives 0.25, 0.5, 0.75, 1 and a list of 2 gives 0.5, 1. The top of a long list thus
      // precedes the top of a short one.
      for (size_t j = 0; j < list.size(); ++j) ranked.emplace_back(double(j + 1) / double(list.size()), list[j]);
    }
    // Equal ranks keep the order of the walks, so stability here is part of the expected result.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [position, id] : ranked) {
      const ReferenceUsage& u = usage[id];
      // From 1 to 4 units: 1 without a mark, 2 for middle only, 3 for first or last, 4 for both.
      // The middle flag makes a difference only when the other two are unset.
      const uint32_t units = !u.is_first && !u.is_middle && !u.is_last ? 1 : 2 + u.is_first + u.is_last;
      order.entries.emplace_back(id, units);
    }
  }
  // Each listed id is unique, so a differing size means that some bitfile was reached by no
  // schedule.
  if (order.entries.size() != n) {
    return Refused("BUG: Computed bitfile priority order of size ", order.entries.size(), ", but we have ", n,
                   " bitfiles!");
  }
  return order;
}

// Call graphs of a few schedules: forests (each schedule called from one
// place, maybe several times), graphs whose callees are shared, cycles, and
// now and then an instruction the walk refuses; section calls repeat a few
// bitfiles, so that walks start and end on the same one.
struct Shape {
  const char* name;
  double shared;    // chance that a schedule gets more callers than one
  double cycle;     // chance of a call back up
  double refused;   // chance of an instruction the walk refuses, per schedule
  uint32_t callers = 2;    // the most callers of a shared schedule
  uint32_t schedules = 9;  // fewer than this many schedules
  bool refused_in_shared = false;  // the refused instruction in a schedule with several callers
  uint32_t sections = 6;           // at most this many sections
};

// Every choice draws from the caller's generator, so adding, removing or reordering a draw changes
// all programs after it, and with them how many succeed.
fx::Program RandomProgram(std::mt19937& rng, const Shape& shape) {
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  // Gives 0 to bound - 1. The bound must be at least 1, as 0 would wrap around to the full 32-bit
  // range; that is why picks among schedules are guarded by m.
  auto pick = [&](uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng); };
  const uint32_t sections = 1 + pick(shape.sections);
  const uint32_t m = pick(shape.schedules);
  // Covers all three classes: "a_cache" is 2, "nocache_b" is 1, and the rest, including the
  // capitalised "Cache", are 0.
  static const char* const kNames[] = {"plain", "a_cache", "nocache_b", "Cache", "run"};
  fx::Program p = WithSchedules(sections, {});
  auto fill = [&](fx::Schedule& s, const std::string& name) {
    s.name = name;
    for (uint32_t c = pick(4); c > 0; --c) s.CallSection({pick(sections), {}});
  };
  fill(p.main_schedule, std::string(kNames[pick(5)]) + "_main");
  p.schedules.resize(m);
  for (uint32_t k = 0; k < m; ++k) fill(p.schedules[k], std::string(kNames[pick(5)]) + "_" + std::to_string(k));
  // Every section called somewhere, or the order would mostly be refused.
  for (uint32_t section = 0; section < sections; ++section) {
    bool called = false;
    for (const fx::Schedule& s : p.schedules) {
      for (const auto& call : s.section_calls) called = called || call.section == section;
    }
    for (const auto& call : p.main_schedule.section_calls) called = called || call.section == section;
    if (!called) (m == 0 ? p.main_schedule : p.schedules[pick(m)]).CallSection({section, {}});
  }
  // Callers come before their callees in a random order of the schedules,
  // the main schedule first; a call back up makes a cycle.
  std::vector<uint32_t> order(m);
  for (uint32_t k = 0; k < m; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), rng);
  auto insert_call = [&](fx::Schedule& caller, uint32_t callee) {
    caller.CallSchedule(callee);
    // Moved to a random place among the caller's instructions.
    auto moved = caller.instructions.back();
    caller.instructions.pop_back();
    // The + 1 lets the call also land at the very end. Only the instruction moves; it refers to
    // its call by index, so the list of calls stays as it is.
    caller.instructions.insert(caller.instructions.begin() + pick(uint32_t(caller.instructions.size()) + 1), moved);
  };
  // Position 0 is the main schedule and position p is order[p - 1], so the callee order[j] itself
  // sits at position j + 1.
  auto caller_at = [&](uint32_t position) -> fx::Schedule& {
    return position == 0 ? p.main_schedule : p.schedules[order[position - 1]];
  };
  std::vector<uint32_t> shared;  // schedules with several callers
  for (uint32_t j = 0; j < m; ++j) {
    const uint32_t callee = order[j];
    if (chance(0.15)) continue;  // a root of its own
    uint32_t callers = chance(shape.shared) ? 2 : 1;
    // Spreads the count from 2 up to the shape's maximum: with 4, pick(3) adds 0 to 2. The callers
    // are drawn independently, so the same one may come up more than once.
    if (callers > 1 && shape.callers > 2) callers += pick(shape.callers - 1);
    if (callers > 1) shared.push_back(callee);
    for (uint32_t c = 0; c < callers; ++c) {
      // Draws positions 0 to j, all ahead of the callee's own j + 1. Calls therefore run only
      // forward in the random order and cannot form a cycle.
      fx::Schedule& caller = caller_at(pick(j + 1));
      for (uint32_t times = chance(0.2) ? 2 : 1; times > 0; --times) insert_call(caller, callee);
    }
  }
  if (m > 0 && chance(shape.cycle)) {
    const uint32_t j = pick(m);
    // Calls the schedule itself or one earlier in the order. A call to itself is a cycle at once;
    // one to an earlier schedule closes a cycle only if that one leads back here, so some of these
    // programs still succeed.
    insert_call(p.schedules[order[j]], order[pick(j + 1)]);
  }
  if (chance(shape.refused)) {
    // When the shape asks for it and shared schedules exist, the bad instruction goes into one of
    // them, so that several walks can run into it; otherwise any schedule will do.
    fx::Schedule& s = m == 0                                        ? p.main_schedule
                      : shape.refused_in_shared && !shared.empty() ? p.schedules[shared[pick(uint32_t(shared.size()))]]
                                                                   : p.schedules[pick(m)];
    // The kinds aim at the different refusals of ReferenceWalk apart from cycles: a section call
    // index, a section, a schedule call index, a schedule id, and an instruction type that is
    // neither 0 nor 2. For example, with m schedules the ids end at m - 1, so m + 2 is out of
    // range.
    const uint32_t kind = pick(5);
    if (kind == 0) s.instructions.push_back({fx::DbnInstructionType::SECTION_CALL, 7});
    if (kind == 1) s.CallSection({sections + 3, {}});
    if (kind == 2) s.instructions.push_back({fx::DbnInstructionType::SCHEDULE_CALL, 9});
    if (kind == 3) s.CallSchedule(m + 2);
    if (kind == 4) s.instructions.push_back({static_cast<fx::DbnInstructionType>(1), 0});
  }
  return p;
}

std::string Describe(const Order& order) {
  std::ostringstream text;
  // A refusal is described by its message alone, so entries that the function under test may have
  // collected before failing do not affect the comparison.
  if (!order.ok) return "refused: " + order.error;
  text << "ok";
  for (const auto& [id, units] : order.entries) text << " " << id << ":" << units;
  return text.str();
}

TEST(PriorityOrder, SameOrderAsOneWalkPerSchedule) {
  const Shape shapes[] = {
      {"forests", 0, 0, 0},
      {"shared callees", 0.4, 0, 0},
      {"cycles", 0.1, 0.5, 0},
      {"refused instructions", 0.1, 0.1, 0.5},
      {"diamonds and heavy sharing", 0.8, 0, 0, 4, 24},
      {"cycles reached from several roots", 0.7, 0.6, 0, 3, 16},
      {"refused instructions in shared callees", 0.7, 0.1, 0.6, 3, 16, true},
  };
  // The fixed seed makes a failing round repeatable, though another standard library may draw
  // different programs from it.
  std::mt19937 rng(20261217);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    int ok = 0;
    for (int round = 0; round < 600; ++round) {
      std::vector<fx::Program> programs{RandomProgram(rng, shape)};
      // Every third round merges two inputs, which exercises the id offsets and the ranking across
      // inputs.
      if (round % 3 == 0) programs.push_back(RandomProgram(rng, shape));
      const Order want = ReferenceOrder(programs);
      const Order got = Compute(programs);
      ok += want.ok ? 1 : 0;
      // Refusals are compared by text, so both sides must also stop at the same error when a
      // program holds several.
      ASSERT_EQ(Describe(got), Describe(want)) << "round " << round;
    }
    // Enough of them succeed to compare orders, not only refusals.
    EXPECT_GT(ok, 60);
  }
}

// Walks that end on a bitfile they call twice, or start on one, where a
// callee is shared: whether a bitfile is a middle one depends on each walk
// holding it.
TEST(PriorityOrder, SharedCalleesMarkAsEachWalk) {
  // In the first case the walk from "run" sees 1, 0, 0 and marks 0 as middle and last, while the
  // walk from "tail" sees 0, 0 and marks it first: 4 units. In the second case 0 gets the same 4
  // units without ever being a middle one.
  const std::vector<std::vector<fx::Schedule>> cases = {
      {Calls("run", {1}), Calls("tail", {0, 0}), Calls("also", {})},
      {Calls("run", {1}), Calls("tail", {0}), Calls("also", {0})},
      {Calls("run", {0}), Calls("tail", {1, 0}), Calls("also", {})},
      {Calls("run", {1, 0}), Calls("tail", {0}), Calls("also", {1})},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    fx::Program p = WithSchedules(2, cases[c]);
    // Schedules 0 and 2 both end with a call to schedule 1, so its sections are walked three
    // times: after those of each caller and on their own.
    p.schedules[0].CallSchedule(1);
    p.schedules[2].CallSchedule(1);
    const Order want = ReferenceOrder({p});
    ASSERT_TRUE(want.ok) << want.error;
    EXPECT_EQ(Describe(Compute({p})), Describe(want)) << "case " << c;
  }
}

// Beyond a few thousand schedules, where the walks reaching each schedule
// are counted a block of them at a time.
TEST(PriorityOrder, SameOrderAsOneWalkPerScheduleOverManySchedules) {
  // Up to 4999 schedules and 3000 sections, without cycles or refused instructions, so the
  // reference has to succeed for every program drawn.
  const Shape shape{"many schedules", 0.6, 0, 0, 3, 5000, false, 3000};
  std::mt19937 rng(1217);
  for (int found = 0; found < 2;) {
    std::vector<fx::Program> programs{RandomProgram(rng, shape)};
    // The number of schedules is drawn evenly from 0 to 4999, so about one program in six is large
    // enough. Smaller ones are dropped before the costly reference runs, and the loop goes on
    // until two have been compared.
    if (programs[0].schedules.size() < 4200) continue;
    ++found;
    const Order want = ReferenceOrder(programs);
    ASSERT_TRUE(want.ok) << want.error;
    ASSERT_EQ(Describe(Compute(programs)), Describe(want)) << programs[0].schedules.size() << " schedules";
  }
}

}  // namespace
}  // namespace dbn_merge

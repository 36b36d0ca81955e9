// The bitfile priority order: walks every input's schedules by priority
// class and ranks the bitfiles each walk reaches first.
#include "dbn/MergePriorityOrder"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "dbn/MergeUtils"

namespace dbn_merge {

using dbn2_0_0::DbnSchedule;
using merge_internal::fail;

namespace {

struct BitfileUsage {
  int32_t priority_class = -1;
  uint32_t use_count = 0;
  bool is_first = false;
  bool is_middle = false;
  bool is_last = false;
};

int priority_class_of(capnp::Text::Reader name) {
  const std::string_view n(name.cStr(), name.size());
  if (n.find("nocache") != std::string_view::npos) return 1;
  if (n.find("cache") != std::string_view::npos) return 2;
  return 0;
}

uint32_t hbm_units(const BitfileUsage& u) {
  if (!u.is_first && !u.is_middle && !u.is_last) return 1;
  return 2 + (u.is_first ? 1 : 0) + (u.is_last ? 1 : 0);
}

// A schedule as the walks read it, its lists fetched from the message
// once: the reader charges every fetch of a list against the message's
// traversal bound, and the walks visit a schedule's instructions many times
// (a chain's tail once per schedule that reaches it).
struct PlainSchedule {
  capnp::Text::Reader name;
  std::vector<std::pair<uint16_t, uint32_t>> instructions;  // (type, index)
  std::vector<uint32_t> section_calls;                       // section index
  std::vector<uint32_t> schedule_calls;                      // schedule index
};

PlainSchedule plain_schedule(DbnSchedule::Reader schedule) {
  PlainSchedule plain{schedule.getName(), {}, {}, {}};
  const auto instructions = schedule.getInstructions();
  plain.instructions.reserve(instructions.size());
  for (auto instruction : instructions) {
    plain.instructions.emplace_back(static_cast<uint16_t>(instruction.getType()), instruction.getIndex());
  }
  const auto section_calls = schedule.getSectionCalls();
  plain.section_calls.reserve(section_calls.size());
  for (auto call : section_calls) plain.section_calls.push_back(call.getSectionIndex());
  const auto schedule_calls = schedule.getScheduleCalls();
  plain.schedule_calls.reserve(schedule_calls.size());
  for (auto call : schedule_calls) plain.schedule_calls.push_back(call.getScheduleIndex());
  return plain;
}

struct Walk {
  uint32_t input;
  uint32_t offset;
  uint64_t n;
  const std::vector<PlainSchedule>& schedules;
  std::vector<BitfileUsage>& usage;
};

// Which schedules the current walk of an input has entered, and which of
// those still run, by position (the main schedule last): a walk marks with
// its own number instead of filling sets of its own, the walks of a shared
// callee's callers each passing over all that it reaches.
class WalkMarks {
 public:
  explicit WalkMarks(size_t schedules) : entered_(schedules + 1, 0), running_(schedules + 1, false) {}

  void start_walk() { ++walk_; }
  // False when the current walk entered it already.
  bool enter(int64_t index) {
    uint32_t& mark = entered_[slot(index)];
    if (mark == walk_) return false;
    mark = walk_;
    running_[slot(index)] = true;
    return true;
  }
  void leave(int64_t index) { running_[slot(index)] = false; }
  bool running(int64_t index) const { return running_[slot(index)]; }

 private:
  size_t slot(int64_t index) const { return index < 0 ? entered_.size() - 1 : static_cast<size_t>(index); }

  std::vector<uint32_t> entered_;
  std::vector<bool> running_;
  uint32_t walk_ = 0;
};

// One top-level walk. Each schedule is entered at most once per walk (a
// schedule called from several places adds its sections once), and a call
// back into a schedule that is still running is refused: such calls would
// never end.
bool walk_schedule(Walk& w, WalkMarks& marks, const PlainSchedule& root, int64_t root_index, int klass,
                   std::vector<uint32_t>& walk_list, char* err) {
  struct Frame {
    const PlainSchedule* schedule;
    int64_t index;  // position in `schedules`, -1 for the main schedule
    uint32_t next;
  };
  std::vector<Frame> stack{{&root, root_index, 0}};
  marks.start_walk();
  marks.enter(root_index);
  std::optional<uint32_t> first;
  std::optional<uint32_t> prev;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const PlainSchedule& schedule = *f.schedule;
    if (f.next == schedule.instructions.size()) {
      marks.leave(f.index);
      stack.pop_back();
      continue;
    }
    const uint32_t position = f.next++;
    const auto [type, k] = schedule.instructions[position];
    const char* name = schedule.name.cStr();
    if (type == 0) {
      const auto& calls = schedule.section_calls;
      if (k >= calls.size()) {
        return fail(err, "At DBN ", w.input, " schedule \"", name, "\" instruction ", position, ", section call ", k,
                    " is specified, but we only have ", calls.size(), " section calls!");
      }
      const uint32_t b = calls[k] + w.offset;
      if (b >= w.n) {
        return fail(err, "At DBN ", w.input, " schedule \"", name, "\" section call ", k, ", bitfile id ", b,
                    " is specified, but we only have ", w.n, " bitfiles!");
      }
      if (!first) {
        first = b;
      } else if (*prev == *first) {
        w.usage[*first].is_first = true;
      } else {
        w.usage[*prev].is_middle = true;
      }
      BitfileUsage& u = w.usage[b];
      ++u.use_count;
      if (u.priority_class == -1) {
        u.priority_class = klass;
        walk_list.push_back(b);
      }
      prev = b;
    } else if (type == 2) {
      const auto& calls = schedule.schedule_calls;
      if (k >= calls.size()) {
        return fail(err, "At DBN ", w.input, " schedule \"", name, "\" instruction ", position, ", schedule call ", k,
                    " is specified, but we only have ", calls.size(), " schedule calls!");
      }
      const uint32_t s = calls[k];
      if (s >= w.schedules.size()) {
        return fail(err, "At DBN ", w.input, " schedule \"", name, "\" schedule call ", k, ", schedule id ", s,
                    " is specified, but we only have ", w.schedules.size(), " schedules!");
      }
      if (marks.running(s)) {
        return fail(err, "At DBN ", w.input, " schedule \"", name, "\" schedule call ", k, ", schedule id ", s,
                    " calls a schedule that is still running: schedule calls form a cycle!");
      }
      if (!marks.enter(s)) continue;
      stack.push_back({&w.schedules[s], static_cast<int64_t>(s), 0});
    } else {
      return fail(err, "Encountered unsupport schedule instruction type: ",
                  enum_to_string(capnp::DynamicEnum(capnp::Schema::from<dbn2_0_0::DbnInstructionType>(), type)));
    }
  }
  if (first && *prev != *first) w.usage[*prev].is_last = true;
  return true;
}

// ---- The walks of one input at once, for a call forest.
//
// Every schedule is the root of a walk of its own, and a walk reaches all
// that its root calls: one walk per schedule re-walked a chain's tail once per
// schedule before it (quadratic in the chain). When no schedule has two
// callers (main and the schedules, each counted once), the schedules a
// callee reaches are its own: no other call of its caller's walk reaches
// them, so a callee's part in every walk that reaches it is its own walk's
// sequence of section calls (a repeated call of the same callee adds nothing,
// as in a single walk). Each schedule's sequence is then summed up once
// (length, first and last call) from its callees', and the walks' effects
// follow from those:
// - use counts: a call counts once in each walk that reaches its schedule,
//   the schedule's own and its callers' up to a root;
// - first, middle and last: a walk's first and last call come from its
//   summary; a call is a middle one in a walk that holds it neither first nor
//   last whose first call has another bitfile. The walks that hold a call
//   first (or last) are its schedule's and some of the callers above it,
//   so from the lowest caller on where it is neither, it is a middle one
//   unless every walk from there up starts with its bitfile;
// - walk lists: a schedule reached by an earlier walk has all its bitfiles
//   placed, so each schedule is entered by one walk only.

// A schedule's calls checked as the walk checks them: whether any of its
// instructions would make the walk fail.
struct ScheduleFacts {
  bool bad = false;               // an instruction the walk refuses
  std::vector<uint32_t> callees;  // distinct, in order of first call
};

ScheduleFacts schedule_facts(const PlainSchedule& schedule, uint64_t n, uint32_t offset, size_t schedule_count,
                             std::vector<uint32_t>& last_caller, uint32_t node) {
  ScheduleFacts facts;
  for (const auto& [type, k] : schedule.instructions) {
    if (type == 0) {
      facts.bad = facts.bad || k >= schedule.section_calls.size() ||
                  uint32_t(schedule.section_calls[k] + offset) >= n;
    } else if (type == 2) {
      if (k >= schedule.schedule_calls.size() || schedule.schedule_calls[k] >= schedule_count) {
        facts.bad = true;
        continue;
      }
      const uint32_t callee = schedule.schedule_calls[k];
      if (last_caller[callee] == node) continue;
      last_caller[callee] = node;
      facts.callees.push_back(callee);
    } else {
      facts.bad = true;
    }
  }
  return facts;
}

constexpr uint32_t kNoNode = UINT32_MAX;

// The bitfiles the walk from `root` (node m for the main schedule) reaches
// before any earlier walk, in order of first reach. A schedule an earlier
// walk entered has all it reaches placed already (every walk enters all
// that its root reaches), so each schedule is entered by the first walk
// that reaches it only, and the others meet the rest in the same order.
void list_new_bitfiles(const PlainSchedule& main, const std::vector<PlainSchedule>& schedules, uint32_t offset,
                       std::vector<bool>& entered, uint32_t root, int klass, std::vector<BitfileUsage>& usage,
                       std::vector<uint32_t>& list) {
  const auto schedule = [&](uint32_t node) -> const PlainSchedule& {
    return node == schedules.size() ? main : schedules[node];
  };
  if (entered[root]) return;
  entered[root] = true;
  std::vector<std::pair<uint32_t, uint32_t>> stack{{root, 0}};  // (node, next instruction)
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const PlainSchedule& s = schedule(node);
    if (next == s.instructions.size()) {
      stack.pop_back();
      continue;
    }
    const auto [type, k] = s.instructions[next++];
    if (type == 0) {
      const uint32_t b = s.section_calls[k] + offset;
      if (usage[b].priority_class == -1) {
        usage[b].priority_class = klass;
        list.push_back(b);
      }
    } else if (const uint32_t callee = s.schedule_calls[k]; !entered[callee]) {
      entered[callee] = true;
      stack.emplace_back(callee, 0);
    }
  }
}
constexpr uint64_t kNoCall = UINT64_MAX;

// One input's schedules as nodes 0..m-1 and its main schedule as node m.
class CallForest {
 public:
  CallForest(const PlainSchedule& main, const std::vector<PlainSchedule>& schedules, uint32_t offset, uint64_t n)
      : main_(main), schedules_(schedules), offset_(offset), m_(static_cast<uint32_t>(schedules.size())) {
    const uint32_t nodes = m_ + 1;
    parent_.assign(nodes, kNoNode);
    tainted_.assign(nodes, false);
    std::vector<uint32_t> last_caller(m_, kNoNode);
    facts_.reserve(nodes);
    for (uint32_t v = 0; v < nodes; ++v) {
      facts_.push_back(schedule_facts(schedule(v), n, offset, m_, last_caller, v));
      for (uint32_t callee : facts_.back().callees) {
        if (parent_[callee] != kNoNode) forest_ = false;
        parent_[callee] = v;
      }
    }
    if (forest_) order_callees_first();
  }

  // Whether no schedule has two callers; only then do the answers below hold.
  bool forest() const { return forest_; }
  // Whether the walk from `node` fails: it reaches an instruction it
  // refuses, or a cycle of calls.
  bool tainted(uint32_t node) const { return tainted_[node]; }
  bool any_tainted() const { return std::find(tainted_.begin(), tainted_.end(), true) != tainted_.end(); }

  // Adds every walk's use counts and first, middle and last marks.
  void mark_usage(std::vector<BitfileUsage>& usage) {
    summarize();
    count_uses(usage);
    mark_ends(usage);
    mark_middles(usage);
  }

  // The walk list of the walk from `root`: the bitfiles it reaches before
  // any earlier walk, in order of first reach.
  void list_first_reached(uint32_t root, int klass, std::vector<BitfileUsage>& usage, std::vector<uint32_t>& list) {
    if (entered_.empty()) entered_.assign(m_ + 1, false);
    list_new_bitfiles(main_, schedules_, offset_, entered_, root, klass, usage, list);
  }

 private:
  // A walk's sequence of section calls, by the calls' numbers (calls_of_[node]
  // numbers the node's own in instruction order).
  struct Summary {
    uint64_t length = 0;
    uint64_t first = kNoCall;
    uint64_t last = kNoCall;
  };

  const PlainSchedule& schedule(uint32_t node) const { return node == m_ ? main_ : schedules_[node]; }

  // Callees before callers (peeling schedules that call nothing left); a
  // schedule never peeled reaches a cycle. Taints flow to the callers.
  void order_callees_first() {
    std::vector<uint32_t> pending(m_ + 1);
    for (uint32_t v = 0; v <= m_; ++v) {
      pending[v] = static_cast<uint32_t>(facts_[v].callees.size());
      if (pending[v] == 0) order_.push_back(v);
    }
    for (size_t i = 0; i < order_.size(); ++i) {
      const uint32_t v = order_[i];
      tainted_[v] = tainted_[v] || facts_[v].bad;
      const uint32_t p = parent_[v];
      if (p == kNoNode) continue;
      tainted_[p] = tainted_[p] || tainted_[v];
      if (--pending[p] == 0) order_.push_back(p);
    }
    for (uint32_t v = 0; v <= m_; ++v) {
      if (pending[v] != 0) tainted_[v] = true;
    }
  }

  // Each walk's summary, callees first; calls are numbered per node.
  void summarize() {
    first_call_.assign(m_ + 2, 0);
    for (uint32_t v = 0; v <= m_; ++v) {
      uint64_t own = 0;
      for (const auto& instruction : schedule(v).instructions) own += instruction.first == 0 ? 1 : 0;
      first_call_[v + 1] = first_call_[v] + own;
    }
    summary_.assign(m_ + 1, {});
    std::vector<uint32_t> last_caller(m_, kNoNode);
    for (const uint32_t v : order_) {
      Summary sum;
      uint64_t call = first_call_[v];
      const PlainSchedule& s = schedule(v);
      auto add = [&](uint64_t first, uint64_t last, uint64_t length) {
        if (length == 0) return;
        if (sum.first == kNoCall) sum.first = first;
        sum.last = last;
        sum.length += length;
      };
      for (const auto& [type, k] : s.instructions) {
        if (type == 0) {
          add(call, call, 1);
          ++call;
        } else if (const uint32_t callee = s.schedule_calls[k]; last_caller[callee] != v) {
          last_caller[callee] = v;
          const Summary& c = summary_[callee];
          add(c.first, c.last, c.length);
        }
      }
      summary_[v] = sum;
    }
    // Depths, callers first.
    depth_.assign(m_ + 1, 0);
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      if (parent_[*it] != kNoNode) depth_[*it] = depth_[parent_[*it]] + 1;
    }
  }

  uint32_t bitfile_of(uint64_t call) const { return call_bitfile_[call]; }

  // A call counts once in the walk of its schedule and of each caller above.
  void count_uses(std::vector<BitfileUsage>& usage) {
    call_bitfile_.assign(first_call_[m_ + 1], 0);
    call_node_.assign(first_call_[m_ + 1], 0);
    for (uint32_t v = 0; v <= m_; ++v) {
      uint64_t call = first_call_[v];
      const PlainSchedule& s = schedule(v);
      for (const auto& [type, k] : s.instructions) {
        if (type != 0) continue;
        const uint32_t b = s.section_calls[k] + offset_;
        call_bitfile_[call] = b;
        call_node_[call] = v;
        ++call;
        usage[b].use_count += depth_[v] + 1;
      }
    }
  }

  // A walk of two calls or more marks its first; one whose last call has
  // another bitfile than its first marks that last.
  void mark_ends(std::vector<BitfileUsage>& usage) const {
    for (uint32_t v = 0; v <= m_; ++v) {
      const Summary& sum = summary_[v];
      if (sum.length < 2) continue;
      const uint32_t first = bitfile_of(sum.first);
      const uint32_t last = bitfile_of(sum.last);
      usage[first].is_first = true;
      if (last != first) usage[last].is_last = true;
    }
  }

  // A call held neither first nor last by the walks from the lowest caller
  // on where that holds, and whose bitfile is not the first of every one of
  // them, is a middle call.
  void mark_middles(std::vector<BitfileUsage>& usage) const {
    const uint64_t calls = first_call_[m_ + 1];
    // The highest walk holding each call first, and last.
    std::vector<uint32_t> top_first(calls, kNoNode);
    std::vector<uint32_t> top_last(calls, kNoNode);
    auto raise = [&](std::vector<uint32_t>& top, uint64_t call, uint32_t v) {
      if (top[call] == kNoNode || depth_[v] < depth_[top[call]]) top[call] = v;
    };
    for (uint32_t v = 0; v <= m_; ++v) {
      if (summary_[v].length == 0) continue;
      raise(top_first, summary_[v].first, v);
      raise(top_last, summary_[v].last, v);
    }
    // The first bitfile every walk from a schedule up to its root starts
    // with, or kMixed; callers first.
    constexpr int64_t kMixed = -1;
    std::vector<int64_t> same_first(m_ + 1, kMixed);
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      const uint32_t v = *it;
      if (summary_[v].length == 0) continue;
      const int64_t first = bitfile_of(summary_[v].first);
      const uint32_t p = parent_[v];
      same_first[v] = p == kNoNode || same_first[p] == first ? first : kMixed;
    }
    for (uint64_t call = 0; call < calls; ++call) {
      uint32_t held = kNoNode;  // the highest walk holding the call first or last
      for (const uint32_t top : {top_first[call], top_last[call]}) {
        if (top != kNoNode && (held == kNoNode || depth_[top] < depth_[held])) held = top;
      }
      const uint32_t from = held == kNoNode ? call_node_[call] : parent_[held];
      if (from == kNoNode) continue;
      if (same_first[from] != bitfile_of(call)) usage[bitfile_of(call)].is_middle = true;
    }
  }

  const PlainSchedule& main_;
  const std::vector<PlainSchedule>& schedules_;
  uint32_t offset_;
  uint32_t m_;
  bool forest_ = true;
  std::vector<ScheduleFacts> facts_;
  std::vector<uint32_t> parent_;
  std::vector<bool> tainted_;
  std::vector<uint32_t> order_;  // callees before callers
  std::vector<uint64_t> first_call_;
  std::vector<Summary> summary_;
  std::vector<uint32_t> depth_;
  std::vector<uint32_t> call_bitfile_;
  std::vector<uint32_t> call_node_;
  std::vector<bool> entered_;
};

// ---- The walks of one input at once, for call graphs with shared callees.
//
// A walk that meets no cycle enters all that its root reaches, once each, so
// a call graph that no walk refuses is acyclic, and every schedule's own
// section calls appear once in each walk whose root reaches it. What the
// walks leave behind then needs, per walk, only its first and last bitfile
// and whether it makes two calls or more; per schedule, how many walks reach
// it; and per bitfile, how many walks hold it:
// - use counts: a schedule's calls count once per walk reaching it;
// - a walk of two calls or more marks its first bitfile; one whose last
//   bitfile differs from its first marks that last;
// - a walk marks every bitfile before its last call other than its first as
//   a middle one. Only a bitfile no walk marks first or last needs that
//   mark, and it is then a middle one unless every walk holding it starts
//   with it.
// The walks holding a schedule or a bitfile are counted with bitsets of the
// roots reaching each schedule, a block of roots at a time in an order of
// callers first (a block's bits flow down only): a word operation per 64
// walks instead of a step each.
// A walk's first call is that of its first instruction making any, a
// callee's first standing for the callee's part: all the walk entered
// before it reaches no call. Its last call is found from the last
// instruction back: a callee entered before (called before, or reached by an
// earlier callee) adds nothing; one that nothing entered before reaching a
// call adds its own walk's; and one that none of those reaches adds what is
// left of its own, found the same way. Where short searches do not settle
// it, that walk alone is made.
class SharedCallees {
 public:
  SharedCallees(const PlainSchedule& main, const std::vector<PlainSchedule>& schedules, uint32_t offset, uint64_t n)
      : main_(main), schedules_(schedules), offset_(offset), m_(static_cast<uint32_t>(schedules.size())) {
    const uint32_t nodes = m_ + 1;
    std::vector<uint32_t> last_caller(m_, kNoNode);
    facts_.reserve(nodes);
    callers_.assign(nodes, {});
    for (uint32_t v = 0; v < nodes; ++v) {
      facts_.push_back(schedule_facts(schedule(v), n, offset, m_, last_caller, v));
      for (uint32_t callee : facts_.back().callees) callers_[callee].push_back(v);
    }
    order_callees_first();
  }

  bool tainted(uint32_t node) const { return tainted_[node]; }
  bool any_tainted() const { return std::find(tainted_.begin(), tainted_.end(), true) != tainted_.end(); }

  // Adds every walk's use counts and first, middle and last marks; only for
  // a graph without taints.
  void mark_usage(std::vector<BitfileUsage>& usage) {
    summarize_firsts();
    summarize_lasts();
    count_reaching_walks();
    for (const auto& [b, node, times] : own_calls_) usage[b].use_count += times * reaching_[node];
    mark_ends_and_middles(usage);
  }

  void list_first_reached(uint32_t root, int klass, std::vector<BitfileUsage>& usage, std::vector<uint32_t>& list) {
    if (entered_.empty()) entered_.assign(m_ + 1, false);
    list_new_bitfiles(main_, schedules_, offset_, entered_, root, klass, usage, list);
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kMostRootsPerBlock = 4096;
  static constexpr size_t kBitsetBytes = size_t{64} << 20;  // the bitsets' bound

  // A schedule's own calls of one bitfile.
  struct OwnCalls {
    uint32_t bitfile;
    uint32_t node;
    uint32_t times;
  };

  const PlainSchedule& schedule(uint32_t node) const { return node == m_ ? main_ : schedules_[node]; }

  // Callees before callers (peeling schedules that call nothing left); a
  // schedule never peeled reaches a cycle. Taints flow to the callers.
  void order_callees_first() {
    const uint32_t nodes = m_ + 1;
    tainted_.assign(nodes, false);
    std::vector<uint32_t> pending(nodes);
    for (uint32_t v = 0; v < nodes; ++v) {
      pending[v] = static_cast<uint32_t>(facts_[v].callees.size());
      if (pending[v] == 0) order_.push_back(v);
    }
    for (size_t i = 0; i < order_.size(); ++i) {
      const uint32_t v = order_[i];
      tainted_[v] = tainted_[v] || facts_[v].bad;
      for (uint32_t p : callers_[v]) {
        tainted_[p] = tainted_[p] || tainted_[v];
        if (--pending[p] == 0) order_.push_back(p);
      }
    }
    for (uint32_t v = 0; v < nodes; ++v) {
      if (pending[v] != 0) tainted_[v] = true;
    }
  }

  // Each walk's first bitfile, and whether it makes two calls or more (up
  // to two schedules with calls that it reaches tell), callees first.
  void summarize_firsts() {
    const uint32_t nodes = m_ + 1;
    first_.assign(nodes, kNone);
    own_count_.assign(nodes, 0);
    two_calls_.assign(nodes, false);
    std::vector<std::array<uint32_t, 2>> with_calls(nodes, {kNone, kNone});
    for (const uint32_t v : order_) {
      const PlainSchedule& s = schedule(v);
      for (const auto& [type, k] : s.instructions) {
        if (type == 0) {
          ++own_count_[v];
          if (first_[v] == kNone) first_[v] = s.section_calls[k] + offset_;
        } else if (first_[v] == kNone) {
          first_[v] = first_[s.schedule_calls[k]];
        }
      }
      auto& reached = with_calls[v];
      auto add = [&](uint32_t node) {
        if (node == kNone || reached[0] == node || reached[1] == node) return;
        if (reached[0] == kNone) {
          reached[0] = node;
        } else if (reached[1] == kNone) {
          reached[1] = node;
        }
      };
      if (own_count_[v] > 0) add(v);
      for (uint32_t callee : facts_[v].callees) {
        add(with_calls[callee][0]);
        add(with_calls[callee][1]);
      }
      two_calls_[v] = reached[1] != kNone || (reached[0] != kNone && own_count_[reached[0]] >= 2);
    }
  }

  // Each walk's last bitfile, callees first.
  void summarize_lasts() {
    position_.assign(m_ + 1, 0);
    for (uint32_t p = 0; p <= m_; ++p) position_[order_[m_ - p]] = p;
    last_.assign(m_ + 1, kNone);
    std::vector<uint32_t> entered;
    for (const uint32_t v : order_) {
      entered.clear();
      uint32_t budget = kLastBudget;
      const uint32_t last = last_entering(v, entered, budget);
      last_[v] = last == kGiveUp ? walked_last(v) : last;
    }
  }

  static constexpr uint32_t kGiveUp = UINT32_MAX - 1;
  static constexpr uint32_t kLastBudget = 256;

  enum class Part : uint8_t { kNothing, kOwnWalk, kRest, kUnknown };

  // The last bitfile that `node` adds to a walk that entered all that
  // `entered` reaches before it (and only callers of it besides), kNone for
  // none, kGiveUp when the callees' parts are not clear within `budget`
  // steps. A callee's part is nothing when the walk entered it before (one
  // of those reaches it) or it reaches no call; its own walk when nothing
  // entered before reaches a call; and otherwise what it adds after those.
  uint32_t last_entering(uint32_t node, std::vector<uint32_t> entered, uint32_t& budget) {
    const PlainSchedule& s = schedule(node);
    std::vector<std::pair<Part, uint32_t>> parts(s.instructions.size(), {Part::kNothing, 0});  // (part, entered before)
    for (size_t j = 0; j < s.instructions.size(); ++j) {
      const auto [type, k] = s.instructions[j];
      if (type == 0) continue;
      const uint32_t callee = s.schedule_calls[k];
      parts[j] = {part_of(callee, entered, budget), static_cast<uint32_t>(entered.size())};
      if (budget == 0) return kGiveUp;
      entered.push_back(callee);
    }
    for (size_t j = s.instructions.size(); j-- > 0;) {
      const auto [type, k] = s.instructions[j];
      if (type == 0) return s.section_calls[k] + offset_;
      const uint32_t callee = s.schedule_calls[k];
      switch (parts[j].first) {
        case Part::kNothing:
          continue;
        case Part::kOwnWalk:
          return last_[callee];
        case Part::kUnknown:
          return kGiveUp;
        case Part::kRest: {
          entered.resize(parts[j].second);
          const uint32_t last = last_entering(callee, entered, budget);
          if (last != kNone) return last;
          continue;
        }
      }
    }
    return kNone;
  }

  Part part_of(uint32_t callee, const std::vector<uint32_t>& entered, uint32_t& budget) {
    if (first_[callee] == kNone) return Part::kNothing;
    bool calls_before = false;
    for (const uint32_t e : entered) {
      if (budget == 0) return Part::kUnknown;
      --budget;
      if (first_[e] == kNone) continue;  // it reaches no call, so not the callee
      calls_before = true;
      switch (reaches(e, callee, budget)) {
        case Reach::kYes:
          return Part::kNothing;
        case Reach::kUnknown:
          return Part::kUnknown;
        case Reach::kNo:
          continue;
      }
    }
    return calls_before ? Part::kRest : Part::kOwnWalk;
  }

  enum class Reach : uint8_t { kNo, kYes, kUnknown };

  // Whether `from` reaches `to`, a schedule making calls, within `budget`
  // steps. Only schedules before `to` in the order of callers first and
  // reaching some call can lead to it.
  Reach reaches(uint32_t from, uint32_t to, uint32_t& budget) {
    if (from == to) return Reach::kYes;
    if (position_[from] > position_[to]) return Reach::kNo;
    if (search_mark_.empty()) search_mark_.assign(m_ + 1, 0);
    ++search_;
    search_mark_[from] = search_;
    search_stack_.assign(1, from);
    while (!search_stack_.empty()) {
      const uint32_t v = search_stack_.back();
      search_stack_.pop_back();
      for (const uint32_t callee : facts_[v].callees) {
        if (budget == 0) return Reach::kUnknown;
        --budget;
        if (callee == to) return Reach::kYes;
        if (search_mark_[callee] == search_ || position_[callee] > position_[to] || first_[callee] == kNone) continue;
        search_mark_[callee] = search_;
        search_stack_.push_back(callee);
      }
    }
    return Reach::kNo;
  }

  // The last bitfile of the walk from `root`, by making it.
  uint32_t walked_last(uint32_t root) {
    if (walk_mark_.empty()) walk_mark_.assign(m_ + 1, kNone);
    uint32_t last = kNone;
    walk_mark_[root] = root;
    std::vector<std::pair<uint32_t, uint32_t>> stack{{root, 0}};
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const PlainSchedule& s = schedule(node);
      if (next == s.instructions.size()) {
        stack.pop_back();
        continue;
      }
      const auto [type, k] = s.instructions[next++];
      if (type == 0) {
        last = s.section_calls[k] + offset_;
      } else if (const uint32_t callee = s.schedule_calls[k]; walk_mark_[callee] != root) {
        walk_mark_[callee] = root;
        stack.emplace_back(callee, 0);
      }
    }
    return last;
  }

  // The number of walks reaching each schedule, and of walks holding each
  // bitfile. A schedule whose callers all reach one of them (they call it,
  // or are it) is reached by that caller's walks and its own; a bitfile of one
  // schedule is held by the walks reaching it. The others are counted from
  // bitsets, over the schedules reaching them only (none of the rest does).
  void count_reaching_walks() {
    collect_own_calls();
    const uint32_t nodes = m_ + 1;
    const std::vector<uint32_t> by_position(order_.rbegin(), order_.rend());
    const std::vector<uint32_t> via = callers_reached_through();
    std::vector<bool> counted(nodes, false);  // by bitsets
    for (uint32_t v = 0; v < nodes; ++v) counted[v] = via[v] == kNone && !callers_[v].empty();
    for (size_t i = 0; i < own_calls_.size();) {
      size_t end = i;
      while (end < own_calls_.size() && own_calls_[end].bitfile == own_calls_[i].bitfile) ++end;
      if (end - i > 1) {
        for (; i < end; ++i) counted[own_calls_[i].node] = true;
      }
      i = end;
    }
    for (const uint32_t v : order_) {
      if (!counted[v]) continue;
      for (const uint32_t caller : callers_[v]) counted[caller] = true;
    }
    reaching_.assign(nodes, 0);
    count_by_bitsets(by_position, counted);
    for (const uint32_t v : by_position) {
      if (counted[v]) continue;
      reaching_[v] = 1 + (callers_[v].empty() ? 0 : reaching_[via[v]]);
    }
    for (size_t i = 0; i < own_calls_.size(); ++i) {
      const bool alone = (i == 0 || own_calls_[i - 1].bitfile != own_calls_[i].bitfile) &&
                         (i + 1 == own_calls_.size() || own_calls_[i + 1].bitfile != own_calls_[i].bitfile);
      if (alone) holding_[own_calls_[i].bitfile - bitfile_base_] = reaching_[own_calls_[i].node];
    }
  }

  // For each schedule with callers, the one the others all reach directly
  // (the last in an order of callers first, if any), or kNone.
  std::vector<uint32_t> callers_reached_through() const {
    constexpr size_t kMostCallers = 64;  // beyond, the bitsets count it
    std::vector<uint32_t> via(m_ + 1, kNone);
    std::vector<uint32_t> stamp(m_ + 1, kNone);
    for (uint32_t v = 0; v <= m_; ++v) {
      const auto& callers = callers_[v];
      if (callers.empty()) continue;
      uint32_t through = callers.front();
      for (const uint32_t c : callers) through = position_[c] > position_[through] ? c : through;
      if (callers.size() > 1 && callers_[through].size() > kMostCallers) continue;
      for (const uint32_t c : callers_[through]) stamp[c] = v;
      bool all = true;
      for (const uint32_t c : callers) all = all && (c == through || stamp[c] == v);
      if (all) via[v] = through;
    }
    return via;
  }

  // The walks reaching each counted schedule and holding each bitfile of
  // several schedules, a block of roots at a time: callers first, so that a
  // block's bits only flow down.
  void count_by_bitsets(const std::vector<uint32_t>& by_position, const std::vector<bool>& counted) {
    std::vector<uint32_t> rows;  // counted schedules, callers first
    std::vector<uint32_t> row_of(m_ + 1, kNone);
    for (const uint32_t v : by_position) {
      if (!counted[v]) continue;
      row_of[v] = static_cast<uint32_t>(rows.size());
      rows.push_back(v);
    }
    const uint32_t count = static_cast<uint32_t>(rows.size());
    if (count == 0) return;
    // Blocks of 4,096 roots, fewer where the bitsets would pass their bound.
    const uint32_t block =
        64 * static_cast<uint32_t>(std::clamp<size_t>(kBitsetBytes / 8 / count, 1, kMostRootsPerBlock / 64));
    std::vector<uint64_t> bits;
    std::vector<uint64_t> holding;
    for (uint32_t lo = 0; lo < count; lo += block) {
      const uint32_t hi = std::min(count, lo + block);
      const size_t words = (hi - lo + 63) / 64;
      bits.assign(size_t(count - lo) * words, 0);
      auto row = [&](uint32_t node) { return bits.data() + size_t(row_of[node] - lo) * words; };
      for (uint32_t r = lo; r < count; ++r) {
        const uint32_t v = rows[r];
        uint64_t* from = row(v);
        if (r < hi) from[(r - lo) / 64] |= uint64_t{1} << ((r - lo) % 64);
        for (const uint32_t callee : facts_[v].callees) {
          if (!counted[callee]) continue;
          uint64_t* to = row(callee);
          for (size_t w = 0; w < words; ++w) to[w] |= from[w];
        }
        reaching_[v] += popcount(from, words);
      }
      // Each bitfile's calls are together.
      for (size_t i = 0; i < own_calls_.size();) {
        const uint32_t b = own_calls_[i].bitfile;
        holding.assign(words, 0);
        bool several = false;
        for (; i < own_calls_.size() && own_calls_[i].bitfile == b; ++i) {
          const uint32_t node = own_calls_[i].node;
          several = several || (i > 0 && own_calls_[i - 1].bitfile == b);
          if (!counted[node] || row_of[node] < lo) continue;
          const uint64_t* r = row(node);
          for (size_t w = 0; w < words; ++w) holding[w] |= r[w];
        }
        if (several) holding_[b - bitfile_base_] += popcount(holding.data(), words);
      }
    }
  }

  static uint32_t popcount(const uint64_t* words, size_t count) {
    uint32_t total = 0;
    for (size_t w = 0; w < count; ++w) total += static_cast<uint32_t>(std::popcount(words[w]));
    return total;
  }

  // Every schedule's own calls, by bitfile then schedule, counted.
  void collect_own_calls() {
    own_calls_.clear();
    for (uint32_t v = 0; v <= m_; ++v) {
      const PlainSchedule& s = schedule(v);
      for (const auto& [type, k] : s.instructions) {
        if (type == 0) own_calls_.push_back({s.section_calls[k] + offset_, v, 1});
      }
    }
    std::sort(own_calls_.begin(), own_calls_.end(),
              [](const OwnCalls& a, const OwnCalls& b) { return std::tie(a.bitfile, a.node) < std::tie(b.bitfile, b.node); });
    size_t kept = 0;
    for (const OwnCalls& c : own_calls_) {
      if (kept > 0 && own_calls_[kept - 1].bitfile == c.bitfile && own_calls_[kept - 1].node == c.node) {
        ++own_calls_[kept - 1].times;
      } else {
        own_calls_[kept++] = c;
      }
    }
    own_calls_.resize(kept);
    bitfile_base_ = own_calls_.empty() ? 0 : own_calls_.front().bitfile;
    bitfile_span_ = own_calls_.empty() ? 0 : own_calls_.back().bitfile - bitfile_base_ + 1;
    holding_.assign(bitfile_span_, 0);
  }

  // The middle mark counts only for a bitfile no walk marks first or last:
  // one that a walk holds without starting with it.
  void mark_ends_and_middles(std::vector<BitfileUsage>& usage) const {
    std::vector<uint32_t> starting(bitfile_span_, 0);  // walks by first bitfile
    for (uint32_t v = 0; v <= m_; ++v) {
      if (first_[v] == kNone) continue;
      if (two_calls_[v]) usage[first_[v]].is_first = true;
      ++starting[first_[v] - bitfile_base_];
      if (last_[v] != first_[v]) usage[last_[v]].is_last = true;
    }
    for (uint32_t b = 0; b < bitfile_span_; ++b) {
      if (holding_[b] > starting[b]) usage[b + bitfile_base_].is_middle = true;
    }
  }

  const PlainSchedule& main_;
  const std::vector<PlainSchedule>& schedules_;
  uint32_t offset_;
  uint32_t m_;
  std::vector<ScheduleFacts> facts_;
  std::vector<std::vector<uint32_t>> callers_;
  std::vector<bool> tainted_;
  std::vector<uint32_t> order_;  // callees before callers
  std::vector<uint32_t> first_;  // bitfile, kNone for a walk without calls
  std::vector<uint32_t> last_;
  std::vector<uint32_t> position_;  // callers first
  std::vector<uint32_t> own_count_;
  std::vector<bool> two_calls_;
  std::vector<uint32_t> walk_mark_;
  std::vector<uint32_t> search_mark_;
  std::vector<uint32_t> search_stack_;
  uint32_t search_ = 0;
  std::vector<OwnCalls> own_calls_;
  uint32_t bitfile_base_ = 0;
  uint32_t bitfile_span_ = 0;
  std::vector<uint32_t> reaching_;    // by schedule
  std::vector<uint32_t> holding_;     // by bitfile from the base
  std::vector<bool> entered_;
};

uint64_t section_call_count(const std::vector<dbn2_0_0::DbnTopoInfo::Reader>& topos) {
  uint64_t calls = 0;
  for (auto topo : topos) {
    calls += topo.getMainSchedule().getSectionCalls().size();
    for (auto schedule : topo.getSchedules()) calls += schedule.getSectionCalls().size();
  }
  return calls;
}

uint64_t section_count(const std::vector<dbn2_0_0::DbnTopoInfo::Reader>& topos) {
  uint64_t sections = 0;
  for (auto topo : topos) sections += topo.getSections().size();
  return sections;
}

using ByClass = std::vector<std::pair<const PlainSchedule*, int64_t>>;

// Every walk of one input, one after the other.
bool walk_each_root(Walk& w, const ByClass (&by_class)[3], std::vector<std::vector<uint32_t>> (&walks)[3], char* err) {
  WalkMarks marks(w.schedules.size());
  for (int klass : {2, 1, 0}) {
    for (const auto& [schedule, index] : by_class[klass]) {
      walks[klass].emplace_back();
      if (!walk_schedule(w, marks, *schedule, index, klass, walks[klass].back(), err)) return false;
    }
  }
  return true;
}

uint32_t node_of(const Walk& w, int64_t index) {
  return index < 0 ? static_cast<uint32_t>(w.schedules.size()) : static_cast<uint32_t>(index);
}

// Where some walk fails, the input fails at the first such walk: only that
// walk is made, for its message, the walks before it changing nothing that
// is kept.
template <class Graph>
bool fail_first_tainted(Walk& w, const Graph& graph, const ByClass (&by_class)[3],
                        std::vector<std::vector<uint32_t>> (&walks)[3], char* err) {
  for (int klass : {2, 1, 0}) {
    for (const auto& [schedule, index] : by_class[klass]) {
      if (!graph.tainted(node_of(w, index))) continue;
      std::vector<BitfileUsage> scratch = w.usage;
      std::vector<uint32_t> list;
      Walk failing{w.input, w.offset, w.n, w.schedules, scratch};
      WalkMarks marks(w.schedules.size());
      if (!walk_schedule(failing, marks, *schedule, index, klass, list, err)) return false;
      return walk_each_root(w, by_class, walks, err);  // not reached: a tainted walk fails
    }
  }
  return walk_each_root(w, by_class, walks, err);
}

template <class Graph>
bool walk_at_once(Walk& w, Graph& graph, const ByClass (&by_class)[3], std::vector<std::vector<uint32_t>> (&walks)[3],
                  char* err) {
  if (graph.any_tainted()) return fail_first_tainted(w, graph, by_class, walks, err);
  graph.mark_usage(w.usage);
  for (int klass : {2, 1, 0}) {
    for (const auto& [schedule, index] : by_class[klass]) {
      walks[klass].emplace_back();
      graph.list_first_reached(node_of(w, index), klass, w.usage, walks[klass].back());
    }
  }
  return true;
}

// The walks of one input at once: by their summaries for a call forest, by
// counts of the walks reaching each schedule where callees are shared.
bool walk_input(Walk w, const PlainSchedule& main, const ByClass (&by_class)[3],
                std::vector<std::vector<uint32_t>> (&walks)[3], char* err) {
  CallForest forest(main, w.schedules, w.offset, w.n);
  if (forest.forest()) return walk_at_once(w, forest, by_class, walks, err);
  SharedCallees shared(main, w.schedules, w.offset, w.n);
  return walk_at_once(w, shared, by_class, walks, err);
}

}  // namespace

bool compute_bitfile_priority_order(const std::vector<dbn2_0_0::DbnTopoInfo::Reader>& topos, GlobalState& g,
                                    char* err) {
  uint64_t n = 0;
  for (auto topo : topos) n += topo.getNbitfiles();
  // Every bitfile must be reached by a section call, so a count beyond the
  // calls fails below in any case. One beyond the sections as well is
  // refused first: a claimed count of billions in a small file would size
  // the table below.
  const uint64_t calls = section_call_count(topos);
  const uint64_t sections = section_count(topos);
  if (n > calls && n > sections) {
    return fail(err, "compute_bitfile_priority_order: The inputs claim ", n, " bitfiles, but they have ", sections,
                " sections and their schedules make ", calls, " section calls!");
  }
  std::vector<BitfileUsage> usage(n);
  if (g.cumulative_dbn_section_counts.size() != topos.size()) {
    return fail(err, "compute_bitfile_priority_order: cumulative_dbn_section_counts has size ",
                g.cumulative_dbn_section_counts.size(), " but expected size ", topos.size(), "!");
  }
  std::vector<std::vector<uint32_t>> walks[3];
  for (uint32_t i = 0; i < topos.size(); ++i) {
    uint32_t offset = 0;
    if (i > 0) {
      offset = g.cumulative_dbn_section_counts[i - 1];
      if (offset == kUnknownTotal) {
        return fail(err, "compute_bitfile_priority_order: Expected value for cumulative_dbn_section_counts[", i - 1,
                    "] but it was undefined!");
      }
    }
    const PlainSchedule main = plain_schedule(topos[i].getMainSchedule());
    std::vector<PlainSchedule> schedules;
    for (auto schedule : topos[i].getSchedules()) schedules.push_back(plain_schedule(schedule));
    // (schedule, its position in `schedules`; -1 for the main schedule)
    ByClass by_class[3];
    by_class[priority_class_of(main.name)].emplace_back(&main, -1);
    for (uint32_t k = 0; k < schedules.size(); ++k) {
      by_class[priority_class_of(schedules[k].name)].emplace_back(&schedules[k], k);
    }
    if (!walk_input(Walk{i, offset, n, schedules, usage}, main, by_class, walks, err)) return false;
  }
  for (int klass : {2, 1, 0}) {
    std::vector<std::pair<double, uint32_t>> ranked;
    for (auto& list : walks[klass]) {
      std::stable_sort(list.begin(), list.end(),
                       [&](uint32_t a, uint32_t b) { return usage[a].use_count > usage[b].use_count; });
      for (std::size_t j = 0; j < list.size(); ++j) {
        ranked.emplace_back(static_cast<double>(j + 1) / static_cast<double>(list.size()), list[j]);
      }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [position, id] : ranked) g.bitfile_priority_order.push_back({id, hbm_units(usage[id])});
  }
  if (g.bitfile_priority_order.size() != n) {
    return fail(err, "BUG: Computed bitfile priority order of size ", g.bitfile_priority_order.size(),
                ", but we have ", n, " bitfiles!");
  }
  std::unordered_set<uint32_t> seen;
  for (const auto& entry : g.bitfile_priority_order) {
    if (!seen.insert(entry.bitfile_id).second) {
      return fail(err, "BUG: Computed bitfile priority contained bitfile id ", entry.bitfile_id, " more than once!");
    }
  }
  return true;
}

}  // namespace dbn_merge

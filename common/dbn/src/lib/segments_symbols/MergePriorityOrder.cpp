// The bitfile priority order: walks every input's schedules by priority
// class and ranks the bitfiles each walk reaches first.
#include "dbn/MergePriorityOrder"

#include <algorithm>
#include <optional>
#include <string>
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

// One top-level walk. Each schedule is entered at most once per walk (a
// schedule called from several places adds its sections once), and a call
// back into a schedule that is still running is refused: such calls would
// never end.
bool walk_schedule(Walk& w, const PlainSchedule& root, int64_t root_index, int klass,
                   std::vector<uint32_t>& walk_list, char* err) {
  struct Frame {
    const PlainSchedule* schedule;
    int64_t index;  // position in `schedules`, -1 for the main schedule
    uint32_t next;
  };
  std::vector<Frame> stack{{&root, root_index, 0}};
  std::unordered_set<int64_t> entered{root_index};
  std::unordered_set<int64_t> running{root_index};
  std::optional<uint32_t> first;
  std::optional<uint32_t> prev;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const PlainSchedule& schedule = *f.schedule;
    if (f.next == schedule.instructions.size()) {
      running.erase(f.index);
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
      if (running.count(s) != 0) {
        return fail(err, "At DBN ", w.input, " schedule \"", name, "\" schedule call ", k, ", schedule id ", s,
                    " calls a schedule that is still running: schedule calls form a cycle!");
      }
      if (!entered.insert(s).second) continue;
      running.insert(s);
      stack.push_back({&w.schedules[s], static_cast<int64_t>(s), 0});
    } else {
      return fail(err, "Encountered unsupport schedule instruction type: ",
                  enum_to_string(capnp::DynamicEnum(capnp::Schema::from<dbn2_0_0::DbnInstructionType>(), type)));
    }
  }
  if (first && *prev != *first) w.usage[*prev].is_last = true;
  return true;
}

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
    std::vector<std::pair<const PlainSchedule*, int64_t>> by_class[3];
    by_class[priority_class_of(main.name)].emplace_back(&main, -1);
    for (uint32_t k = 0; k < schedules.size(); ++k) {
      by_class[priority_class_of(schedules[k].name)].emplace_back(&schedules[k], k);
    }
    Walk w{i, offset, n, schedules, usage};
    for (int klass : {2, 1, 0}) {
      for (const auto& [schedule, index] : by_class[klass]) {
        walks[klass].emplace_back();
        if (!walk_schedule(w, *schedule, index, klass, walks[klass].back(), err)) return false;
      }
    }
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

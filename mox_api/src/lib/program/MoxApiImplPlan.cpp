// The weight allocation plan of a program, built once before its first
// checkpoint: the schedule list, the representative schedule of every named
// symbol, one plan row per physical tensor the schedules use, the weights
// signature and the tensor-set information.
#include <algorithm>
#include <bit>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/program/WeightsSignature"
#include "mox_api/src/lib/internal/MoxLog"
#include "runtime/src/lib/layout/TensorLayout"

namespace kivo::mox_api {

namespace {

using runtime::KivoSchedule;
using runtime::physical_tensor_id_t;
using runtime::physical_tensor_raw_index_t;
using Source = MLAppImpl::AllocationPlan::Source;
using Signature = MLAppImpl::WeightsSignature;

// Schedule indices are 8-bit and masks 64-bit: beyond 64 schedules the mask
// bits would repeat and two schedules would look like one.
constexpr size_t kMaxSchedules = 64;
constexpr uint8_t kNoCandidate = 255;

uint64_t schedule_bit(size_t index) { return uint64_t{1} << (index % 64); }

// A set of sources as bits, one per value.
uint8_t source_bit(Source source) { return static_cast<uint8_t>(1u << static_cast<uint8_t>(source)); }

// The builder's record of one physical tensor; plan rows are copied from it.
struct TensorEntry {
  physical_tensor_id_t id;
  uint64_t schedule_mask = 0;
  Source source = Source::kCompilerGenerated;
  // The first schedule that holds the tensor in a symbol group, else the
  // first that uses it.
  uint8_t schedule_index = 0;
  bool grouped = false;  // whether `schedule_index`'s schedule groups it
  // The tensor's place in `schedule_index`'s tables.
  physical_tensor_raw_index_t raw_index;

  void add_to_plan(MLAppImpl::AllocationPlan& plan) const { plan.add(id, schedule_mask, source, schedule_index); }
};

// Ids as the library prints a set of them.
std::set<physical_tensor_id_t> id_set(const std::vector<physical_tensor_id_t>& ids) {
  return std::set<physical_tensor_id_t>(ids.begin(), ids.end());
}

// Physical tensor id -> entry index. Ids are symbol indices of the DBN,
// which the runtime has checked against its symbol table, so they index a
// table directly.
class EntryOfTensor {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Room for ids below `ids` without growing.
  explicit EntryOfTensor(size_t ids) : table_(ids, kNone) {}

  uint32_t find(physical_tensor_id_t id) const { return id.id < table_.size() ? table_[id.id] : kNone; }
  // Records `entry` for `id` unless it has one: the entry it has, and
  // whether it is the new one.
  std::pair<uint32_t, bool> try_emplace(physical_tensor_id_t id, uint32_t entry) {
    if (id.id >= table_.size()) table_.resize(size_t{id.id} + 1, kNone);
    uint32_t& slot = table_[id.id];
    if (slot != kNone) return {slot, false};
    slot = entry;
    return {entry, true};
  }

 private:
  std::vector<uint32_t> table_;
};

// Values grouped by a dense key, each key's values in the order given.
template <typename T>
class Buckets {
 public:
  Buckets() = default;
  Buckets(const std::vector<std::pair<uint32_t, T>>& keyed, size_t keys) : starts_(keys + 1, 0) {
    for (const auto& entry : keyed) ++starts_[entry.first + 1];
    std::partial_sum(starts_.begin(), starts_.end(), starts_.begin());
    values_.resize(keyed.size());
    std::vector<uint32_t> next(starts_.begin(), starts_.end() - 1);
    for (const auto& [key, value] : keyed) values_[next[key]++] = value;
  }

  qv::span<const T> operator[](size_t key) const {
    if (key + 1 >= starts_.size()) return {};
    return {values_.data() + starts_[key], size_t{starts_[key + 1] - starts_[key]}};
  }

 private:
  std::vector<uint32_t> starts_;
  std::vector<T> values_;
};

// Names to dense keys (0, 1, ... as first met) in one flat open-addressed
// table with the names' characters side by side: a program's names number in
// the tens of thousands, and a node per name, or a name read where its owner
// keeps it, would cost a cache miss of its own.
class NameKeys {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Room for `names` distinct names.
  explicit NameKeys(size_t names) : slots_(std::bit_ceil(names * 2 + 2)) {
    ends_.reserve(names + 1);
    ends_.push_back(0);
  }

  // Asks for the slot `name` starts its probe at, ahead of an insert.
  void prefetch(std::string_view name) const {
    __builtin_prefetch(&slots_[std::hash<std::string_view>{}(name) & (slots_.size() - 1)]);
  }
  // The key of `name`, added when new.
  uint32_t insert(std::string_view name) {
    const size_t hash = std::hash<std::string_view>{}(name);
    Slot& slot = slots_[probe(name, hash)];
    if (slot.key == kNone) {
      slot = {tag(hash), static_cast<uint32_t>(size())};
      chars_.append(name);
      ends_.push_back(static_cast<uint32_t>(chars_.size()));
    }
    return slot.key;
  }
  // The key of `name`, looked at first under `expected`, the key it
  // likely has.
  uint32_t find(std::string_view name, uint32_t expected) const {
    if (expected < size() && this->name(expected) == name) return expected;
    return find(name);
  }
  uint32_t find(std::string_view name) const {
    return slots_[probe(name, std::hash<std::string_view>{}(name))].key;
  }
  size_t size() const { return ends_.size() - 1; }

 private:
  struct Slot {
    uint32_t tag = 0;  // of the name's hash, to pass over most other names unread
    uint32_t key = kNone;
  };

  // The hash bits the slot position does not use.
  static uint32_t tag(size_t hash) { return static_cast<uint32_t>(hash >> 32); }

  // The slot that holds `name`, else the empty one where it would go.
  size_t probe(std::string_view name, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.key == kNone) return at;
      if (slot.tag == tag(hash) && this->name(slot.key) == name) return at;
    }
  }

  std::string_view name(uint32_t key) const {
    return std::string_view(chars_).substr(ends_[key], ends_[key + 1] - ends_[key]);
  }

  std::vector<Slot> slots_;  // a power of two, never more than half full
  std::string chars_;          // every name, one after the other
  std::vector<uint32_t> ends_;  // key k's name ends at ends_[k + 1]
};

using ScheduleList = std::vector<std::pair<std::string, KivoSchedule*>>;
using LogicalTable = std::unordered_map<std::string, KivoSchedule::LogicalTensor>;
using LogicalEntry = LogicalTable::value_type;

// What the build reads of one physical tensor of a schedule.
struct TensorFacts {
  static constexpr uint32_t kNoGroup = UINT32_MAX;

  physical_tensor_id_t id;
  uint32_t group = kNoGroup;  // its group's position in the schedule's group table
  uint64_t index_in_group = 0;

  bool grouped() const { return group != kNoGroup; }
};

// The schedules' own tables, read in bulk. Asking every schedule for every
// name costs a string hash lookup per schedule and name, and every answer
// reads records spread over tables that outgrow the caches as programs grow.
// One pass over each schedule's tables copies what the build needs side by
// side instead: the program's logical tensors gathered by name, and the
// facts of every physical tensor by its place in the schedule's table.
class ScheduleTables {
 public:
  // One schedule's logical tensor of a name.
  struct Use {
    uint8_t schedule = 0;
    uint32_t layout_index = 0;
    uint32_t first = 0;  // its physical tensors: `count` places from `first` of `components_`
    uint32_t count = 0;
  };
  // Where a physical tensor lies in one schedule.
  struct Place {
    uint8_t schedule = 0;
    physical_tensor_raw_index_t index;
  };

  // `names`: the names the build will ask for, in the order it will: the
  // names are keyed in that order first, so that the answers lie in the
  // order they are read.
  ScheduleTables(const ScheduleList& schedules, std::string_view prefix, qv::span<const std::string_view> names);

  // The schedules that have logical tensor `prefix` + `name`, in list
  // order. `position`: where `name` is in the names given first.
  qv::span<const Use> uses(std::string_view name, size_t position) const {
    const uint32_t expected = position < first_keys_.size() ? first_keys_[position] : NameKeys::kNone;
    const uint32_t key = name_keys_.find(name, expected);
    return key == NameKeys::kNone ? qv::span<const Use>{} : uses_[key];
  }
  // The places of a logical tensor's physical tensors in its schedule.
  qv::span<const physical_tensor_raw_index_t> components(const Use& use) const {
    return {components_.data() + use.first, use.count};
  }
  const TensorFacts& facts(size_t schedule, physical_tensor_raw_index_t index) const {
    return facts_[schedule][index.index];
  }
  // The id of the tensor a group of `table` (schedule `schedule`) lists at
  // `raw`.
  physical_tensor_id_t member_id(size_t schedule, const KivoSchedule& table, physical_tensor_raw_index_t raw) const {
    // A place outside the table is a corrupt schedule: the runtime's own
    // check ends the process.
    if (raw.index >= facts_[schedule].size()) return table.raw_index_group(raw).first;
    return facts_[schedule][raw.index].id;
  }
  // The smallest physical tensor id of the schedules, and one past the
  // largest (0 and 0 without any).
  size_t id_first() const { return std::min(id_first_, id_bound_); }
  size_t id_bound() const { return id_bound_; }
  // The schedules that hold physical tensor `id`, in list order.
  qv::span<const Place> places(physical_tensor_id_t id) {
    if (!places_.has_value()) places_ = gather_places();
    return (*places_)[id.id];
  }

 private:
  void add_uses(size_t schedule, const KivoSchedule& table, qv::span<const LogicalEntry* const> entries,
                std::string_view prefix, std::vector<std::pair<uint32_t, Use>>& keyed);
  Buckets<Place> gather_places() const;

  std::vector<std::vector<TensorFacts>> facts_;  // per schedule, by place
  size_t id_first_ = SIZE_MAX;
  size_t id_bound_ = 0;
  NameKeys name_keys_;                           // names without the prefix
  std::vector<uint32_t> first_keys_;             // the keys of the names given first
  Buckets<Use> uses_;
  std::vector<physical_tensor_raw_index_t> components_;
  std::optional<Buckets<Place>> places_;  // on first need: few programs have unnamed group members
};

// Every logical name of every schedule, an upper bound on the distinct ones.
size_t logical_names(const ScheduleList& schedules) {
  size_t names = 0;
  for (const auto& entry : schedules) names += entry.second->logical_tensor_table().size();
  return names;
}

std::vector<TensorFacts> facts_of(const KivoSchedule& schedule) {
  const auto& table = schedule.physical_tensor_table();
  std::vector<TensorFacts> facts(table.size());
  for (size_t r = 0; r < table.size(); ++r) {
    facts[r].id = table[r].first;
    if (const auto& group = table[r].second.group; group.has_value()) {
      facts[r].group = group->group;
      facts[r].index_in_group = group->position;
    }
  }
  return facts;
}

// How far ahead of its turn an item's memory is asked for: far enough for
// a miss to be served meanwhile, near enough to stay cached until used.
constexpr size_t kFetchAhead = 8;

// Every schedule's logical tensors, each table in its own order. A table's
// list gives every node's address only in the node before, so one walk
// waits for a cache miss per node once the tables outgrow the caches; the
// walks of all the schedules go side by side, their misses overlapping.
std::vector<std::vector<const LogicalEntry*>> logical_entries(const ScheduleList& schedules) {
  using Walk = std::pair<LogicalTable::const_iterator, LogicalTable::const_iterator>;
  std::vector<std::vector<const LogicalEntry*>> entries(schedules.size());
  std::vector<Walk> walks;
  walks.reserve(schedules.size());
  for (size_t i = 0; i < schedules.size(); ++i) {
    const LogicalTable& table = schedules[i].second->logical_tensor_table();
    entries[i].reserve(table.size());
    walks.emplace_back(table.begin(), table.end());
  }
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < walks.size(); ++i) {
      auto& [at, end] = walks[i];
      if (at == end) continue;
      entries[i].push_back(&*at);
      ++at;
      more = true;
    }
  }
  return entries;
}

// Asks for the part of a table entry the build reads: from its name to the
// end of its component list's record.
void prefetch_entry(const LogicalEntry* entry) {
  const auto* list = &entry->second.component_physical_tensors;
  __builtin_prefetch(entry);
  __builtin_prefetch(reinterpret_cast<const char*>(list + 1) - 1);
}

ScheduleTables::ScheduleTables(const ScheduleList& schedules, std::string_view prefix,
                               qv::span<const std::string_view> names)
    : name_keys_(logical_names(schedules) + names.size()) {
  first_keys_.reserve(names.size());
  for (size_t k = 0; k < names.size(); ++k) {
    // The names lie where their owners keep them, and their slots spread
    // over the whole table.
    if (k + 2 * kFetchAhead < names.size()) __builtin_prefetch(names[k + 2 * kFetchAhead].data());
    if (k + kFetchAhead < names.size()) name_keys_.prefetch(names[k + kFetchAhead]);
    first_keys_.push_back(name_keys_.insert(names[k]));
  }
  std::vector<std::pair<uint32_t, Use>> keyed;
  keyed.reserve(logical_names(schedules));
  const std::vector<std::vector<const LogicalEntry*>> entries = logical_entries(schedules);
  facts_.reserve(schedules.size());
  for (size_t i = 0; i < schedules.size(); ++i) {
    facts_.push_back(facts_of(*schedules[i].second));
    for (const TensorFacts& facts : facts_.back()) {
      id_first_ = std::min(id_first_, size_t{facts.id.id});
      id_bound_ = std::max(id_bound_, size_t{facts.id.id} + 1);
    }
    add_uses(i, *schedules[i].second, entries[i], prefix, keyed);
  }
  uses_ = Buckets<Use>(keyed, name_keys_.size());
}

void ScheduleTables::add_uses(size_t i, const KivoSchedule& schedule, qv::span<const LogicalEntry* const> entries,
                              std::string_view prefix, std::vector<std::pair<uint32_t, Use>>& keyed) {
  for (size_t e = 0; e < entries.size(); ++e) {
    // Three steps: the entry, then its component list and name slot.
    if (e + 2 * kFetchAhead < entries.size()) prefetch_entry(entries[e + 2 * kFetchAhead]);
    if (e + kFetchAhead < entries.size()) {
      const auto& [name, tensor] = *entries[e + kFetchAhead];
      __builtin_prefetch(tensor.component_physical_tensors.data());
      if (std::string_view(name).starts_with(prefix)) name_keys_.prefetch(std::string_view(name).substr(prefix.size()));
    }
    const auto& [name, tensor] = *entries[e];
    if (!std::string_view(name).starts_with(prefix)) continue;
    const uint32_t key = name_keys_.insert(std::string_view(name).substr(prefix.size()));
    const Use use{static_cast<uint8_t>(i), tensor.layout_index, static_cast<uint32_t>(components_.size()),
                  static_cast<uint32_t>(tensor.component_physical_tensors.size())};
    for (physical_tensor_raw_index_t raw : tensor.component_physical_tensors) {
      // A place outside the table is a corrupt schedule: the runtime's own
      // check ends the process.
      if (raw.index >= facts_[i].size()) (void)schedule.raw_index_cpt(raw);
      components_.push_back(raw);
    }
    keyed.push_back({key, use});
  }
}

Buckets<ScheduleTables::Place> ScheduleTables::gather_places() const {
  std::vector<std::pair<uint32_t, Place>> keyed;
  size_t places = 0;
  for (const auto& table : facts_) places += table.size();
  keyed.reserve(places);
  for (size_t i = 0; i < facts_.size(); ++i) {
    for (uint32_t r = 0; r < facts_[i].size(); ++r) {
      keyed.push_back({facts_[i][r].id.id, {static_cast<uint8_t>(i), {r}}});
    }
  }
  return Buckets<Place>(keyed, id_bound_);
}

// The entries of a node hash table bucket by bucket, for a caller that puts
// them in an order of its own. Following the table's list, every node's
// address is read from the node before, a cache miss each once the table
// outgrows the caches; the bucket array holds the ways into the buckets
// side by side, so that the nodes of different buckets arrive together.
template <typename Map>
std::vector<const typename Map::value_type*> entries_by_bucket(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  const size_t buckets = map.bucket_count();
  for (size_t b = 0; b < buckets; ++b) {
    if (b + kFetchAhead < buckets) {
      const auto first = map.begin(b + kFetchAhead);
      __builtin_prefetch(first == map.end(b + kFetchAhead) ? nullptr : &*first);
    }
    for (auto at = map.begin(b); at != map.end(b); ++at) entries.push_back(&*at);
  }
  return entries;
}

// Checkpoint tensors by name with their targets, as the metadata holds them.
using NamedTargets = std::pair<const std::string, std::vector<MoxDbnTarget>>;

// The symbols a build registers, in the order it registers them.
struct RegistrationOrder {
  std::vector<const NamedTargets*> weights;  // checkpoint tensors by name
  std::vector<const std::string*> io;        // input and output names, sorted, once each
  std::vector<std::string_view> names;       // every registration's symbol

  explicit RegistrationOrder(const MLAppImpl::DbnInfo& info);
};

// The first eight bytes of `name`, the first the most significant, zeros
// past its end: names whose keys differ order as their keys do, so a sort
// by key reads the names themselves (each in a node of its own) only to
// break ties.
uint64_t order_key(std::string_view name) {
  uint64_t key = 0;
  for (size_t i = 0; i < sizeof(key); ++i) key = key << 8 | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0u);
  return key;
}

// `items` in ascending order of their names, `name(item)`.
template <typename T, typename Name>
void sort_by_name(std::vector<T>& items, Name name) {
  std::vector<std::pair<uint64_t, T>> keyed;
  keyed.reserve(items.size());
  for (const T& item : items) keyed.emplace_back(order_key(name(item)), item);
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : name(a.second) < name(b.second);
  });
  for (size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].second;
}

RegistrationOrder::RegistrationOrder(const MLAppImpl::DbnInfo& info) {
  const auto& checkpoint = info.mox_metadata->all_checkpoint_symbols();
  weights = entries_by_bucket(checkpoint);
  sort_by_name(weights, [](const NamedTargets* tensor) { return std::string_view(tensor->first); });
  for (const auto* lists : {&info.schedule_inputs, &info.schedule_outputs}) {
    for (const auto& [graph, list] : *lists) {
      for (const std::string& name : list) {
        if (!name.empty()) io.push_back(&name);
      }
    }
  }
  sort_by_name(io, [](const std::string* name) { return std::string_view(*name); });
  io.erase(std::unique(io.begin(), io.end(), [](auto* a, auto* b) { return *a == *b; }), io.end());
  names.reserve(weights.size() + info.aux_tensor_names.size() + io.size());
  for (const NamedTargets* tensor : weights) {
    for (const MoxDbnTarget& target : tensor->second) {
      if (target.type == MoxDbnTarget::Type::kSymbol) names.push_back(target.name);
    }
  }
  names.insert(names.end(), info.aux_tensor_names.begin(), info.aux_tensor_names.end());
  for (const std::string* name : io) names.push_back(*name);
}

// Where a registered symbol lives whole: its representative schedule and the
// symbol's logical tensor there. No schedule when none uses the symbol.
struct Representative {
  uint8_t index = kNoCandidate;
  ScheduleTables::Use use;
};

// The working tables of one build, dropped at its end.
class PlanBuild {
 public:
  // `names`: about as many entries as the build will make.
  PlanBuild(MLAppImpl& app, size_t names)
      : app_(app),
        info_(*app.dbn_info),
        order_(info_),
        tables_(app.schedules, info_.symbol_prefix, order_.names),
        entry_of_tensor_(tables_.id_bound()) {
    entries_.reserve(names);
    registrations_.reserve(names);
    representatives_.reserve(names);
  }

  // A symbol named by the metadata: an entry per physical tensor it has in
  // any schedule, and its representative schedule (the one holding all of
  // them). No schedule for an unused auxiliary tensor; an error for any
  // other unused symbol.
  qv::Result<Representative> register_symbol(const std::string& name, Source source);
  // Weights, then auxiliary tensors, then inputs and outputs.
  qv::Result<void> register_symbols(MLAppImpl::AllocationPlan& plan, Signature& signature) {
    QV_TRY(add_weights(plan, signature));
    QV_TRY(add_aux_tensors());
    return add_inputs_and_outputs();
  }
  qv::Result<void> add_weights(MLAppImpl::AllocationPlan& plan, Signature& signature);
  qv::Result<void> add_aux_tensors();
  qv::Result<void> add_inputs_and_outputs();
  void settle_groups(Signature& signature);
  void add_other_rows(MLAppImpl::AllocationPlan& plan) const;
  // Records the representative schedule of every symbol registered so far
  // (a failed build keeps those of the symbols before the failure).
  void record_representatives();
  // Room in the plan's row table for every id the schedules have.
  void cover_ids(MLAppImpl::AllocationPlan& plan) const {
    plan.rows.cover(physical_tensor_id_t{static_cast<uint32_t>(tables_.id_first())},
                    static_cast<uint32_t>(tables_.id_bound()));
  }

  // Each registered symbol's entries as the plan rows that hold them,
  // which is what the tensor sets read: a symbol two checkpoint tensors
  // target has its weight rows twice, so later rows no longer match entry
  // positions.
  std::unordered_map<std::string, std::vector<uint32_t>> symbol_rows(const MLAppImpl::AllocationPlan& plan) const;

 private:
  const KivoSchedule& schedule(size_t index) const { return *app_.schedules[index].second; }
  bool used_on_other_nodes(const std::string& name) const;
  qv::optional<std::shared_ptr<const runtime::ContiguousTensorLayout>> other_node_layout(const std::string& name) const;
  void note_tensor(physical_tensor_raw_index_t raw, size_t index, Source source);
  qv::Result<void> add_symbol_target(const std::string& symbol, Signature& signature, MLAppImpl::AllocationPlan& plan);
  qv::Result<void> require_whole_weight(const std::string& name, const Representative& holder,
                                       const runtime::TensorLayout& layout);
  void register_compiler_generated(physical_tensor_id_t id);
  void component_ids(const Representative& holder, std::vector<physical_tensor_id_t>& ids) const;
  qv::Result<Representative> representative(const std::string& name, const std::vector<physical_tensor_id_t>& all,
                                            Representative candidate);

  MLAppImpl& app_;
  MLAppImpl::DbnInfo& info_;
  RegistrationOrder order_;
  ScheduleTables tables_;
  std::vector<TensorEntry> entries_;
  EntryOfTensor entry_of_tensor_;
  // A registration adds its symbol's new entries one after another, so a
  // range of `entries_` records them: a map of per-symbol lists would cost
  // two allocations per symbol that few programs read.
  struct Registration {
    std::string_view name;  // into the metadata, the schedule lists or `dropped_aux_`
    uint32_t first = 0;
    uint32_t end = 0;
  };
  std::vector<Registration> registrations_;
  // Each registered symbol's representative schedule, for the program's
  // table in one pass: entered one by one in name order, every entry would
  // be a cache miss of its own in a node table.
  std::vector<std::pair<std::string_view, uint8_t>> representatives_;
  // Unused auxiliary names, taken out of the program's list whole so that
  // their registrations' names stay valid.
  std::vector<std::set<std::string>::node_type> dropped_aux_;
  // Buffers of one registration: the union of the symbol's tensors and the
  // candidate's, both sorted.
  std::vector<physical_tensor_id_t> union_;
  std::vector<physical_tensor_id_t> held_;
  // Symbol target name -> its first target's position in the signature.
  std::unordered_map<std::string_view, uint32_t> first_target_of_symbol_;
};

// Schedule `index` uses the tensor at `raw` in its table, of the symbol
// being registered.
void PlanBuild::note_tensor(physical_tensor_raw_index_t raw, size_t index, Source source) {
  const TensorFacts& facts = tables_.facts(index, raw);
  const physical_tensor_id_t id = facts.id;
  const bool grouped = facts.grouped();
  const auto [known, added] = entry_of_tensor_.try_emplace(id, static_cast<uint32_t>(entries_.size()));
  if (!added) {
    TensorEntry& entry = entries_[known];
    entry.schedule_mask |= schedule_bit(index);
    if (!entry.grouped && grouped) {
      entry.schedule_index = static_cast<uint8_t>(index);
      entry.raw_index = raw;
      entry.grouped = true;
    }
    return;
  }
  entries_.push_back({id, schedule_bit(index), source, static_cast<uint8_t>(index), grouped, raw});
}

// Some schedule touches the symbol on another process's virtual nodes.
bool PlanBuild::used_on_other_nodes(const std::string& name) const { return other_node_layout(name).has_value(); }

// The symbol's whole layout from the first schedule that touches it on
// another process's virtual nodes (null where a dimension is dynamic);
// empty when none does.
qv::optional<std::shared_ptr<const runtime::ContiguousTensorLayout>> PlanBuild::other_node_layout(
    const std::string& name) const {
  const std::string prefixed = info_.symbol_prefix + name;
  for (const auto& entry : app_.schedules) {
    const auto found = entry.second->tensors_on_other_nodes().find(prefixed);
    if (found != entry.second->tensors_on_other_nodes().end()) return found->second;
  }
  return qv::nullopt;
}

qv::Result<Representative> PlanBuild::register_symbol(const std::string& name, Source source) {
  const auto first = static_cast<uint32_t>(entries_.size());
  std::vector<physical_tensor_id_t>& all = union_;  // sorted
  all.clear();
  Representative candidate;
  size_t candidate_size = 0;
  for (const ScheduleTables::Use& use : tables_.uses(name, registrations_.size())) {
    const qv::span<const physical_tensor_raw_index_t> tensors = tables_.components(use);
    for (physical_tensor_raw_index_t raw : tensors) {
      const physical_tensor_id_t id = tables_.facts(use.schedule, raw).id;
      auto at = std::lower_bound(all.begin(), all.end(), id);
      if (at == all.end() || *at != id) all.insert(at, id);
    }
    // Ties keep the earlier schedule.
    if (all.size() == tensors.size() && tensors.size() > candidate_size) {
      candidate = {use.schedule, use};
      candidate_size = tensors.size();
    }
    for (physical_tensor_raw_index_t raw : tensors) note_tensor(raw, use.schedule, source);
  }
  registrations_.push_back({name, first, static_cast<uint32_t>(entries_.size())});
  if (all.empty()) {
    // Whether the program uses a symbol is a question about the whole
    // program: a process of a job holds only its own virtual nodes' share.
    if (auto layout = other_node_layout(name); layout.has_value()) {
      info_.tensors_on_other_nodes.emplace(name, std::move(*layout));
      return Representative{};
    }
    if (source == Source::kAux) return Representative{};
    return qv::Error(
        "DBN \"{}\" has corrupt metadata! The metadata specifies a symbol \"{}\" but this symbol is not used by any "
        "of the DBN's schedules!",
        info_.path, name);
  }
  return representative(name, all, candidate);
}

// The physical tensor ids of the symbol in its schedule, in its order.
void PlanBuild::component_ids(const Representative& holder, std::vector<physical_tensor_id_t>& ids) const {
  ids.clear();
  if (holder.index == kNoCandidate) return;
  for (physical_tensor_raw_index_t raw : tables_.components(holder.use)) {
    ids.push_back(tables_.facts(holder.index, raw).id);
  }
}

qv::Result<Representative> PlanBuild::representative(const std::string& name,
                                                     const std::vector<physical_tensor_id_t>& all,
                                                     Representative candidate) {
  std::vector<physical_tensor_id_t>& held = held_;
  component_ids(candidate, held);
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  if (candidate.index != kNoCandidate && held == all) {
    representatives_.emplace_back(name, candidate.index);
    return candidate;
  }
  std::set<physical_tensor_id_t> missing;
  std::set_difference(all.begin(), all.end(), held.begin(), held.end(), std::inserter(missing, missing.end()));
  const std::string candidate_name = candidate.index == kNoCandidate ? "" : app_.schedules[candidate.index].first;
  return qv::Error(
      "DBN \"{}\" does not have a representative schedule for symbol \"{}\". This symbol consists of symbol ids {} "
      "but the candidate schedule \"{}\" only has symbol ids {} for \"{}\" (missing {}).",
      info_.path, name, id_set(all), candidate_name, id_set(held), name, missing);
}

uint64_t element_count(qv::span<const uint64_t> shape) {
  return std::accumulate(shape.begin(), shape.end(), uint64_t{1}, std::multiplies<>());
}

// The elements of the tensor that its shards hold. Shards are sorted by
// offsets, so a replica follows the shard it copies and is counted once; a
// replica further away is counted again, which can only let a tensor with
// a missing shard pass, never refuse a whole one.
uint64_t elements_in_shards(const runtime::TensorLayout& layout) {
  uint64_t elements = 0;
  for (size_t k = 0; k < layout.shard_count(); ++k) {
    const qv::span<const uint64_t> shape = layout.shard_layouts[k].shape;
    if (k > 0 && std::ranges::equal(layout.shard_offsets[k], layout.shard_offsets[k - 1]) &&
        std::ranges::equal(shape, layout.shard_layouts[k - 1].shape)) {
      continue;
    }
    elements += element_count(shape);
  }
  return elements;
}

bool covers_whole_tensor(const runtime::TensorLayout& layout) {
  return elements_in_shards(layout) >= element_count(layout.logical_layout.shape);
}

// A weight's shard that no schedule reads has no row, so no memory: a load
// would skip its values, reads would return zeros for it and a save would
// keep the file's. The program is refused as one whose shards no single
// schedule holds; the symbol's ids come from the DBN's table, which only
// a refused program searches.
qv::Result<void> PlanBuild::require_whole_weight(const std::string& name, const Representative& holder,
                                                const runtime::TensorLayout& layout) {
  // A process of a job holds only its own nodes' shards.
  if (covers_whole_tensor(layout) || used_on_other_nodes(name)) return {};
  component_ids(holder, held_);
  const std::set<physical_tensor_id_t> held = id_set(held_);
  std::set<physical_tensor_id_t> all = held;
  if (auto ids = global_session->symbol_name_to_ids(info_.symbol_prefix + name); ids.is_ok()) {
    all.insert(ids->begin(), ids->end());
  }
  std::set<physical_tensor_id_t> missing;
  std::set_difference(all.begin(), all.end(), held.begin(), held.end(), std::inserter(missing, missing.end()));
  return qv::Error(
      "DBN \"{}\" does not have a representative schedule for symbol \"{}\". This symbol consists of symbol ids {} "
      "but the candidate schedule \"{}\" only has symbol ids {} for \"{}\" (missing {}).",
      info_.path, name, all, app_.schedules[holder.index].first, held, name, missing);
}

// One symbol target of a checkpoint tensor: its rows, and its layout and
// group positions in the signature.
qv::Result<void> PlanBuild::add_symbol_target(const std::string& symbol, Signature& signature,
                                              MLAppImpl::AllocationPlan& plan) {
  QV_ASSIGN_OR_RETURN(const Representative holder, register_symbol(symbol, Source::kWeights));
  if (holder.index == kNoCandidate) return {};  // on other processes' nodes only
  const KivoSchedule& schedule_r = schedule(holder.index);
  Signature::WeightTarget target{schedule_r.tensor_layout_owned(holder.use.layout_index), {}};
  QV_TRY(require_whole_weight(symbol, holder, *target.layout));
  const qv::span<const physical_tensor_raw_index_t> tensors = tables_.components(holder.use);
  target.shards.reserve(tensors.size());
  for (physical_tensor_raw_index_t raw : tensors) {
    const TensorFacts& tensor = tables_.facts(holder.index, raw);
    entries_[entry_of_tensor_.find(tensor.id)].add_to_plan(plan);
    if (!tensor.grouped()) {
      target.shards.emplace_back();
      continue;
    }
    const runtime::group_id_t group = schedule_r.group_table()[tensor.group].first;
    const auto [position, first] =
        signature.group_table.try_emplace(group, static_cast<uint32_t>(signature.groups.size()));
    if (first) signature.groups.push_back(schedule_r.group_layout(group));
    target.shards.emplace_back(Signature::GroupPosition{position->second, tensor.index_in_group});
  }
  signature.tensors.back().targets.push_back(std::move(target));
  const auto this_target = static_cast<uint32_t>(signature.first_target_of_symbol.size());
  signature.first_target_of_symbol.push_back(first_target_of_symbol_.try_emplace(symbol, this_target).first->second);
  return {};
}

qv::Result<void> PlanBuild::add_weights(MLAppImpl::AllocationPlan& plan, Signature& signature) {
  signature.tensors.reserve(order_.weights.size());
  for (const NamedTargets* tensor : order_.weights) {
    const std::string& name = tensor->first;
    signature.tensors.push_back({name, {}});
    for (const MoxDbnTarget& target : tensor->second) {
      if (target.type == MoxDbnTarget::Type::kSymbol) {
        QV_TRY(add_symbol_target(target.name, signature, plan));
        continue;
      }
      signature.sharing_error = qv::Error(
          "Tensor \"{}\" has a target of type {}, but weights can only be shared if all tensor targets have type {}!",
          name, target.type, MoxDbnTarget::Type::kSymbol);
    }
  }
  return {};
}

qv::Result<void> PlanBuild::add_aux_tensors() {
  std::vector<std::set<std::string>::const_iterator> unused;
  for (auto at = info_.aux_tensor_names.begin(); at != info_.aux_tensor_names.end(); ++at) {
    QV_ASSIGN_OR_RETURN(const Representative holder, register_symbol(*at, Source::kAux));
    if (holder.index == kNoCandidate) unused.push_back(at);
  }
  for (auto at : unused) dropped_aux_.push_back(info_.aux_tensor_names.extract(at));
  return {};
}

qv::Result<void> PlanBuild::add_inputs_and_outputs() {
  for (const std::string* name : order_.io) QV_TRY(register_symbol(*name, Source::kIo));
  return {};
}

// A group member no metadata names: an entry from every schedule that uses
// it, each of which must hold it in a group.
void PlanBuild::register_compiler_generated(physical_tensor_id_t id) {
  for (const ScheduleTables::Place& place : tables_.places(id)) {
    const size_t j = place.schedule;
    if (!tables_.facts(j, place.index).grouped()) {
      log_internal::throw_error("BUG: Registering compiler generated symbol which is not grouped!");
    }
    const auto [known, added] = entry_of_tensor_.try_emplace(id, static_cast<uint32_t>(entries_.size()));
    if (added) {
      entries_.push_back(
          {id, schedule_bit(j), Source::kCompilerGenerated, static_cast<uint8_t>(j), true, place.index});
    } else {
      entries_[known].schedule_mask |= schedule_bit(j);
    }
  }
  if (entry_of_tensor_.find(id) == EntryOfTensor::kNone) {
    log_internal::throw_error("BUG: Failed to register compiler generated symbol!");
  }
}

// A group is laid out as one: members of mixed kinds become auxiliary
// (inputs with unnamed members stay inputs); a weight grouped with anything
// else cannot be shared.
void PlanBuild::settle_groups(Signature& signature) {
  for (size_t u = 0; u < entries_.size(); ++u) {
    const TensorEntry entry = entries_[u];
    const KivoSchedule& holder = schedule(entry.schedule_index);
    const TensorFacts& facts = tables_.facts(entry.schedule_index, entry.raw_index);
    if (!facts.grouped()) continue;
    uint8_t sources = source_bit(entry.source);
    for (physical_tensor_raw_index_t raw : holder.group_table()[facts.group].second.sub_tensors) {
      const physical_tensor_id_t member = tables_.member_id(entry.schedule_index, holder, raw);
      if (entry_of_tensor_.find(member) == EntryOfTensor::kNone) register_compiler_generated(member);
      sources |= source_bit(entries_[entry_of_tensor_.find(member)].source);
    }
    if (std::popcount(sources) <= 1) continue;
    Source& source = entries_[u].source;
    if (source == Source::kCompilerGenerated || source == Source::kIo) {
      const uint8_t io = source_bit(Source::kCompilerGenerated) | source_bit(Source::kIo);
      source = sources == io ? Source::kIo : Source::kAux;
    } else if (source == Source::kWeights) {
      signature.sharing_error =
          qv::Error("Symbol ID {} is a weight symbol, but is grouped with non-weight symbols!", entry.id);
    }
  }
}

// `keyed` in ascending order of key, the pairs of one key in the order
// given: a counting sort, linear in the pairs and the keys, for keys below
// `keys`.
void sort_by_dense_key(std::vector<std::pair<size_t, uint32_t>>& keyed, size_t keys) {
  std::vector<uint32_t> starts(keys + 1, 0);
  for (const auto& entry : keyed) ++starts[entry.first + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<std::pair<size_t, uint32_t>> sorted(keyed.size());
  for (const auto& entry : keyed) sorted[starts[entry.first]++] = entry;
  keyed = std::move(sorted);
}

// In bucket order: the table's bucket array, and the nodes it allocates,
// are then walked front to back.
void PlanBuild::record_representatives() {
  auto& table = info_.tensor_schedules;
  table.reserve(table.size() + representatives_.size());
  const size_t buckets = table.bucket_count();
  std::vector<std::pair<size_t, uint32_t>> order;  // bucket, position in `representatives_`
  order.reserve(representatives_.size());
  for (size_t k = 0; k < representatives_.size(); ++k) {
    // The names lie where their owners keep them.
    if (k + kFetchAhead < representatives_.size()) __builtin_prefetch(representatives_[k + kFetchAhead].first.data());
    const size_t hash = std::hash<std::string_view>{}(representatives_[k].first);
    order.emplace_back(hash % buckets, static_cast<uint32_t>(k));
  }
  sort_by_dense_key(order, buckets);
  for (size_t i = 0; i < order.size(); ++i) {
    // The name, then the bucket's first node, which an entry for the name
    // already there is likely to be.
    if (i + 2 * kFetchAhead < order.size()) {
      __builtin_prefetch(representatives_[order[i + 2 * kFetchAhead].second].first.data());
    }
    if (i + kFetchAhead < order.size()) {
      const size_t bucket = order[i + kFetchAhead].first;
      const auto first = table.begin(bucket);
      __builtin_prefetch(first == table.end(bucket) ? nullptr : &*first);
    }
    const auto& [name, index] = representatives_[order[i].second];
    table.insert_or_assign(std::string(name), index);
  }
}

void PlanBuild::add_other_rows(MLAppImpl::AllocationPlan& plan) const {
  for (const TensorEntry& entry : entries_) {
    if (entry.source != Source::kWeights) entry.add_to_plan(plan);
  }
}

std::unordered_map<std::string, std::vector<uint32_t>> PlanBuild::symbol_rows(
    const MLAppImpl::AllocationPlan& plan) const {
  std::unordered_map<std::string, std::vector<uint32_t>> rows;
  rows.reserve(registrations_.size());
  for (const Registration& registration : registrations_) {
    std::vector<uint32_t>& list = rows[std::string(registration.name)];
    for (uint32_t entry = registration.first; entry < registration.end; ++entry) {
      list.push_back(plan.rows.at(entries_[entry].id));
    }
  }
  return rows;
}

// How many names the metadata gives tensors: about the entries of a build.
size_t named_tensor_count(const MLAppImpl::DbnInfo& info) {
  size_t names = info.mox_metadata->all_checkpoint_symbols().size() + info.aux_tensor_names.size();
  for (const auto* lists : {&info.schedule_inputs, &info.schedule_outputs}) {
    for (const auto& [graph, list] : *lists) names += list.size();
  }
  return names;
}

void reserve_rows(MLAppImpl::AllocationPlan& plan, size_t rows) {
  plan.tensor_ids.reserve(rows);
  plan.schedule_masks.reserve(rows);
  plan.sources.reserve(rows);
  plan.schedule_indices.reserve(rows);
}

// Weights that cannot be shared are placed as auxiliary tensors.
void demote_weight_rows(MLAppImpl::AllocationPlan& plan) {
  std::replace(plan.sources.begin(), plan.sources.end(), Source::kWeights, Source::kAux);
}

// Whether the metadata has a category that becomes a tensor set.
bool has_tensor_sets(const MoxMetadata& metadata) {
  return std::ranges::any_of(metadata.category_weights_map,
                             [](const auto& category) { return category.first != "default_category"; });
}

// The tensor sets of the program's categories. The plan stands without
// them, so a failure is only reported. Without such categories the symbol
// rows are not needed, and not made.
void record_tensor_sets(MLAppImpl& app, const PlanBuild& build) {
  std::unordered_map<std::string, std::vector<uint32_t>> symbol_rows;
  if (has_tensor_sets(*app.dbn_info->mox_metadata)) symbol_rows = build.symbol_rows(*app.dbn_info->allocation_plan);
  if (qv::Result<void> recorded = app.create_tensor_set_info(symbol_rows); !recorded.is_ok()) {
    log_internal::warn(qv::format("The tensor sets of DBN \"{}\" were not recorded: {}", app.dbn_info->path,
                                  recorded.error()->messages().front()));
  }
}

}  // namespace

qv::Result<void> MLAppImpl::ensure_session_init(const MoxMemoryManager&) {
  if (!schedules.empty()) return {};
  DbnInfo& info = *dbn_info;
  if (info.schedule_inputs.size() > kMaxSchedules) {
    return qv::Error("DBN \"{}\" has {} graphs; at most {} are supported", info.path, info.schedule_inputs.size(),
                     kMaxSchedules);
  }
  // Every schedule is found before the list is filled: a list left half
  // full would pass for complete at the next call.
  std::vector<std::pair<std::string, runtime::KivoSchedule*>> found;
  for (const auto& [graph, inputs] : info.schedule_inputs) {
    const std::string name = info.symbol_prefix + (graph.empty() ? std::string("__main__") : graph);
    runtime::KivoSchedule* schedule = global_session->schedule(name);
    if (schedule == nullptr) {
      return qv::Error(
          "DBN \"{}\" has invalid metadata! Metadata calls for schedule \"{}\", but this schedule does not exist!",
          info.path, graph);
    }
    found.emplace_back(graph, schedule);
  }
  for (auto& entry : found) {
    info.schedule_indices[entry.first] = static_cast<uint8_t>(schedules.size());
    schedules.push_back(std::move(entry));
  }
  return {};
}

qv::Result<void> MLAppImpl::create_allocation_plan(const MoxMemoryManager& memory_manager) {
  if (plan_created) return {};
  DbnInfo& info = *dbn_info;
  info.allocation_plan = std::make_shared<AllocationPlan>();
  info.weights_signature = std::make_shared<WeightsSignature>();
  QV_TRY(ensure_session_init(memory_manager));
  AllocationPlan& plan = *info.allocation_plan;
  WeightsSignature& signature = *info.weights_signature;
  const size_t names = named_tensor_count(info);
  reserve_rows(plan, names);
  PlanBuild build(*this, names);
  build.cover_ids(plan);
  qv::Result<void> registered = build.register_symbols(plan, signature);
  build.record_representatives();
  QV_TRY(std::move(registered));
  build.settle_groups(signature);
  build.add_other_rows(plan);
  if (signature.sharing_error.has_value()) demote_weight_rows(plan);
  record_tensor_sets(*this, build);
  plan_created = true;
  return {};
}

}  // namespace kivo::mox_api

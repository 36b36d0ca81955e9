// The weight allocation plan of a program, built once before its first
// checkpoint: the schedule list, the representative schedule of every named
// symbol, one plan row per physical tensor the schedules use, the weights
// signature and the tensor-set information.
#include <algorithm>
#include <bit>
#include <set>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/WeightsSignature"
#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api {

namespace {

using runtime::KivoSchedule;
using runtime::physical_tensor_id_t;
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

// Where a registered symbol lives whole: its representative schedule, the
// symbol's layout and physical tensors there. No layout when no schedule
// uses the symbol.
struct Representative {
  uint8_t index = kNoCandidate;
  std::shared_ptr<const runtime::TensorLayout> layout;
  std::vector<physical_tensor_id_t> tensors;
};

// The working tables of one build, dropped at its end.
class PlanBuild {
 public:
  // `names`: about as many entries as the build will make.
  PlanBuild(MLAppImpl& app, size_t names) : app_(app), info_(*app.dbn_info) {
    entries_.reserve(names);
    symbol_entries_.reserve(names);
  }

  // A symbol named by the metadata: an entry per physical tensor it has in
  // any schedule, and its representative schedule (the one holding all of
  // them). No schedule for an unused auxiliary tensor; an error for any
  // other unused symbol.
  qv::Result<Representative> register_symbol(const std::string& name, Source source);
  qv::Result<void> add_weights(MLAppImpl::AllocationPlan& plan, Signature& signature);
  qv::Result<void> add_aux_tensors();
  qv::Result<void> add_inputs_and_outputs();
  void settle_groups(Signature& signature);
  void add_other_rows(MLAppImpl::AllocationPlan& plan) const;

  // Each symbol's entries as the plan rows that hold them, which is what
  // the checkpoints read: a symbol two checkpoint tensors target has its
  // weight rows twice, so later rows no longer match entry positions.
  // Leaves the build without its symbol table.
  std::unordered_map<std::string, std::vector<uint32_t>> take_symbol_rows(const MLAppImpl::AllocationPlan& plan);

 private:
  KivoSchedule& schedule(size_t index) const { return *app_.schedules[index].second; }
  void note_tensor(std::vector<uint32_t>& symbol_list, physical_tensor_id_t id, size_t index, Source source);
  qv::Result<void> add_symbol_target(const std::string& symbol, Signature& signature, MLAppImpl::AllocationPlan& plan);
  void register_compiler_generated(physical_tensor_id_t id);
  qv::Result<Representative> representative(const std::string& name, const std::vector<physical_tensor_id_t>& all,
                                            Representative candidate);

  MLAppImpl& app_;
  MLAppImpl::DbnInfo& info_;
  std::vector<TensorEntry> entries_;
  EntryOfTensor entry_of_tensor_;
  std::unordered_map<std::string, std::vector<uint32_t>> symbol_entries_;
  // Buffers of one registration: the union of the symbol's tensors and the
  // candidate's, both sorted.
  std::vector<physical_tensor_id_t> union_;
  std::vector<physical_tensor_id_t> held_;
};

// Schedule `index` uses tensor `id` of the symbol whose entries are
// `symbol_list`.
void PlanBuild::note_tensor(std::vector<uint32_t>& symbol_list, physical_tensor_id_t id, size_t index,
                            Source source) {
  const bool grouped = schedule(index).tensor_group(id).has_value();
  const auto [known, added] = entry_of_tensor_.try_emplace(id, static_cast<uint32_t>(entries_.size()));
  if (!added) {
    TensorEntry& entry = entries_[known];
    entry.schedule_mask |= schedule_bit(index);
    if (!entry.grouped && grouped) {
      entry.schedule_index = static_cast<uint8_t>(index);
      entry.grouped = true;
    }
    return;
  }
  entries_.push_back({id, schedule_bit(index), source, static_cast<uint8_t>(index), grouped});
  symbol_list.push_back(known);
}

qv::Result<Representative> PlanBuild::register_symbol(const std::string& name, Source source) {
  const std::string prefixed = info_.symbol_prefix + name;
  std::vector<uint32_t>& symbol_list = symbol_entries_[name];
  std::vector<physical_tensor_id_t>& all = union_;  // sorted
  all.clear();
  Representative candidate;
  for (size_t i = 0; i < app_.schedules.size(); ++i) {
    std::shared_ptr<const runtime::TensorLayout> layout = schedule(i).tensor_layout(prefixed);
    if (layout == nullptr) continue;
    std::vector<physical_tensor_id_t> tensors = schedule(i).component_physical_tensors(prefixed);
    for (physical_tensor_id_t id : tensors) {
      auto at = std::lower_bound(all.begin(), all.end(), id);
      if (at == all.end() || *at != id) all.insert(at, id);
      note_tensor(symbol_list, id, i, source);
    }
    // Ties keep the earlier schedule.
    if (all.size() == tensors.size() && tensors.size() > candidate.tensors.size()) {
      candidate = {static_cast<uint8_t>(i), std::move(layout), std::move(tensors)};
    }
  }
  if (all.empty()) {
    if (source == Source::kAux) return Representative{};
    return qv::Error(
        "DBN \"{}\" has corrupt metadata! The metadata specifies a symbol \"{}\" but this symbol is not used by any "
        "of the DBN's schedules!",
        info_.path, name);
  }
  return representative(name, all, std::move(candidate));
}

qv::Result<Representative> PlanBuild::representative(const std::string& name,
                                                     const std::vector<physical_tensor_id_t>& all,
                                                     Representative candidate) {
  std::vector<physical_tensor_id_t>& held = held_;
  held.assign(candidate.tensors.begin(), candidate.tensors.end());
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  if (candidate.index != kNoCandidate && held == all) {
    info_.tensor_schedules[name] = candidate.index;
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

// One symbol target of a checkpoint tensor: its rows, and its layout and
// group positions in the signature.
qv::Result<void> PlanBuild::add_symbol_target(const std::string& symbol, Signature& signature,
                                              MLAppImpl::AllocationPlan& plan) {
  QV_ASSIGN_OR_RETURN(Representative holder, register_symbol(symbol, Source::kWeights));
  const KivoSchedule& schedule_r = schedule(holder.index);
  Signature::WeightTarget target{std::move(holder.layout), {}};
  target.shards.reserve(holder.tensors.size());
  for (physical_tensor_id_t id : holder.tensors) {
    entries_[entry_of_tensor_.find(id)].add_to_plan(plan);
    const qv::optional<runtime::group_id_t> group = schedule_r.tensor_group(id);
    if (!group.has_value()) {
      target.shards.emplace_back();
      continue;
    }
    const auto [position, first] =
        signature.group_table.try_emplace(*group, static_cast<uint32_t>(signature.groups.size()));
    if (first) signature.groups.push_back(schedule_r.group_layout(*group));
    target.shards.emplace_back(Signature::GroupPosition{position->second, *schedule_r.tensor_index_in_group(id)});
  }
  signature.tensors.back().targets.push_back(std::move(target));
  return {};
}

qv::Result<void> PlanBuild::add_weights(MLAppImpl::AllocationPlan& plan, Signature& signature) {
  const MoxMetadata& metadata = *info_.mox_metadata;
  std::set<std::string> names;
  for (const auto& entry : metadata.all_checkpoint_symbols()) names.insert(entry.first);
  for (const std::string& name : names) {
    signature.tensors.push_back({name, {}});
    for (const MoxDbnTarget& target : metadata.safetensor_to_dbn_targets(name)) {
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
  const std::set<std::string> names = info_.aux_tensor_names;
  for (const std::string& name : names) {
    QV_ASSIGN_OR_RETURN(Representative holder, register_symbol(name, Source::kAux));
    if (holder.layout == nullptr) info_.aux_tensor_names.erase(name);
  }
  return {};
}

qv::Result<void> PlanBuild::add_inputs_and_outputs() {
  std::set<std::string> names;
  for (const auto* lists : {&info_.schedule_inputs, &info_.schedule_outputs}) {
    for (const auto& [graph, list] : *lists) {
      for (const std::string& name : list) {
        if (!name.empty()) names.insert(name);
      }
    }
  }
  for (const std::string& name : names) QV_TRY(register_symbol(name, Source::kIo));
  return {};
}

// A group member no metadata names: an entry from every schedule that uses
// it, each of which must hold it in a group.
void PlanBuild::register_compiler_generated(physical_tensor_id_t id) {
  for (size_t j = 0; j < app_.schedules.size(); ++j) {
    if (schedule(j).tensor_layout(id) == nullptr) continue;
    if (!schedule(j).tensor_group(id).has_value()) {
      log_internal::throw_error("BUG: Registering compiler generated symbol which is not grouped!");
    }
    const auto [known, added] = entry_of_tensor_.try_emplace(id, static_cast<uint32_t>(entries_.size()));
    if (added) {
      entries_.push_back({id, schedule_bit(j), Source::kCompilerGenerated, static_cast<uint8_t>(j), true});
    } else {
      entries_[known].schedule_mask |= schedule_bit(j);
    }
  }
  if (entry_of_tensor_.find(id) == EntryOfTensor::kNone) log_internal::throw_error("BUG: Failed to register compiler generated symbol!");
}

// A group is laid out as one: members of mixed kinds become auxiliary
// (inputs with unnamed members stay inputs); a weight grouped with anything
// else cannot be shared.
void PlanBuild::settle_groups(Signature& signature) {
  for (size_t u = 0; u < entries_.size(); ++u) {
    const TensorEntry entry = entries_[u];
    const std::vector<physical_tensor_id_t> members = schedule(entry.schedule_index).tensor_group_sub_tensors(entry.id);
    if (members.empty()) continue;
    uint8_t sources = source_bit(entry.source);
    for (physical_tensor_id_t member : members) {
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

void PlanBuild::add_other_rows(MLAppImpl::AllocationPlan& plan) const {
  for (const TensorEntry& entry : entries_) {
    if (entry.source != Source::kWeights) entry.add_to_plan(plan);
  }
}

std::unordered_map<std::string, std::vector<uint32_t>> PlanBuild::take_symbol_rows(
    const MLAppImpl::AllocationPlan& plan) {
  for (auto& [name, entries] : symbol_entries_) {
    for (uint32_t& entry : entries) entry = plan.rows.at(entries_[entry].id);
  }
  return std::move(symbol_entries_);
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
  plan.rows.reserve(rows);
}

// Weights that cannot be shared are placed as auxiliary tensors.
void demote_weight_rows(MLAppImpl::AllocationPlan& plan) {
  std::replace(plan.sources.begin(), plan.sources.end(), Source::kWeights, Source::kAux);
}

// The tensor sets of the program's categories. The plan stands without
// them, so a failure is only reported.
void record_tensor_sets(MLAppImpl& app, std::unordered_map<std::string, std::vector<uint32_t>> symbol_rows) {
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
  QV_TRY(build.add_weights(plan, signature));
  QV_TRY(build.add_aux_tensors());
  QV_TRY(build.add_inputs_and_outputs());
  build.settle_groups(signature);
  build.add_other_rows(plan);
  if (signature.sharing_error.has_value()) demote_weight_rows(plan);
  record_tensor_sets(*this, build.take_symbol_rows(plan));
  plan_created = true;
  return {};
}

}  // namespace kivo::mox_api

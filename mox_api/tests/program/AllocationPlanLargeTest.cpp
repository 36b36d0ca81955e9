// The allocation plan of large generated programs against a reference build
// that follows the plan's steps one schedule query at a time: rows, the
// representative schedules, the pruned auxiliary names and the weights
// signature's group places must be the same, whatever shortcuts the build
// takes through the schedules' tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSet"
#include "mox_api/src/lib/program/WeightsSignature"
#include "mox_api/tests/program/PlanFixture.h"

namespace kivo::mox_api::test {
namespace {

using runtime::KivoSchedule;
using runtime::physical_tensor_id_t;
using ShardPlace = std::optional<std::pair<uint32_t, uint64_t>>;  // group place, index in group

constexpr uint32_t kGraphs = 6;

// A seeded mix of every kind the build tells apart: sharded weights whole in
// one schedule and partly in another, grouped weights, checkpoint tensors
// with two targets, inputs (some repeated) that are outputs elsewhere,
// auxiliary tensors (some unused), inputs grouped with unnamed or auxiliary
// tensors, and optionally a weight grouped with an input. `lopsided`: three
// symbols in four start in the first schedule, whose tables then outgrow
// the others' several times over.
PlanProgramSpec LargeProgram(uint32_t seed, uint32_t count, bool weight_beside_input, bool lopsided) {
  std::mt19937 rng(seed);
  auto pick = [&rng](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  PlanProgramSpec spec;
  for (uint32_t j = 0; j < kGraphs; ++j) spec.graphs.push_back({"g" + std::to_string(j), {}, {}, {}});
  auto use = [&spec](const std::string& name, uint32_t graph) { spec.graphs[graph].uses.push_back(name); };
  auto input = [&](const std::string& name, uint32_t graph) {
    spec.graphs[graph].inputs.push_back(name);
    if (pick(8) == 0) spec.graphs[graph].inputs.push_back(name);
  };
  std::vector<std::string> weights;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string n = "s" + std::to_string(i);
    const uint32_t a = lopsided && pick(4) != 0 ? 0 : pick(kGraphs);
    const uint32_t b = (a + 1 + pick(kGraphs - 1)) % kGraphs;
    switch (pick(6)) {
      case 0:  // whole in a, its first shard in b
        spec.symbols.push_back({n, 1 + pick(3)});
        use(n, a);
        use(n + "#0", b);
        weights.push_back(n);
        break;
      case 1:  // grouped weights, the group touched through either member
        spec.symbols.insert(spec.symbols.end(), {{n}, {n + "v"}});
        spec.groups.push_back({{n, n + "v"}});
        use(n, a);
        use(n + "v", b);
        weights.insert(weights.end(), {n + "v", n});
        break;
      case 2:  // an input of a, an output of b
        spec.symbols.push_back({n});
        input(n, a);
        spec.graphs[b].outputs.push_back(n);
        use(n, a);
        use(n, b);
        break;
      case 3:  // auxiliary, a quarter of them unused
        spec.symbols.push_back({n});
        spec.aux_inputs.push_back(n);
        if (pick(4) != 0) use(n, a);
        break;
      case 4:  // an input beside an unnamed tensor
        spec.symbols.insert(spec.symbols.end(), {{n}, {n + "u", 1, false}});
        spec.groups.push_back({{n + "u", n}});
        input(n, a);
        use(n, a);
        use(n, b);
        break;
      default:  // an input beside an auxiliary tensor
        spec.symbols.insert(spec.symbols.end(), {{n}, {n + "x"}});
        spec.groups.push_back({{n, n + "x"}});
        spec.aux_inputs.push_back(n + "x");
        input(n, a);
        use(n, a);
        use(n + "x", b);
        break;
    }
  }
  for (size_t k = 0; k < weights.size(); ++k) {
    std::vector<mox_fixtures::TargetSpec> targets{{weights[k], "symbol"}};
    if (k % 9 == 1) targets.push_back({weights[k - 1], "symbol"});
    spec.parameters.push_back({"p" + std::to_string(k), std::move(targets)});
  }
  if (weight_beside_input) {
    spec.symbols.insert(spec.symbols.end(), {{"mw"}, {"mi"}});
    spec.groups.push_back({{"mw", "mi"}});
    spec.parameters.push_back({"mw", {{"mw", "symbol"}}});
    input("mi", 0);
    use("mw", 0);
  }
  // A tensor set of every checkpoint tensor, auxiliary tensor (used or not)
  // and input, so that every registered symbol's rows are recorded.
  std::set<std::string> category(spec.aux_inputs.begin(), spec.aux_inputs.end());
  for (const auto& parameter : spec.parameters) category.insert(parameter.first);
  for (const PlanGraph& graph : spec.graphs) category.insert(graph.inputs.begin(), graph.inputs.end());
  spec.metadata_keys["category_weights_map"] = {{"every", category}, {"default_category", {"p0"}}};
  return spec;
}

// The plan's steps as they read, one schedule query after another.
class ReferencePlan {
 public:
  explicit ReferencePlan(const MLAppImpl& app) : app_(app), info_(*app.dbn_info) {}

  std::vector<Row> rows;
  std::map<std::string, uint8_t> tensor_schedules;
  std::set<std::string> aux_names;
  std::vector<std::vector<std::vector<ShardPlace>>> positions;  // tensor, target, shard
  bool sharing_error = false;
  // Per registered symbol, the tensors its registrations added, in order.
  std::map<std::string, std::vector<uint32_t>> symbol_ids;

  // `aux`: the auxiliary names before the build pruned them.
  void build(const std::set<std::string>& aux) {
    add_weights();
    aux_names = aux;
    for (const std::string& name : aux) {
      if (add(name, Source::kAux) == kNone) aux_names.erase(name);
    }
    std::set<std::string> io;
    for (const auto* lists : {&info_.schedule_inputs, &info_.schedule_outputs}) {
      for (const auto& [graph, list] : *lists) {
        for (const std::string& name : list) {
          if (!name.empty()) io.insert(name);
        }
      }
    }
    for (const std::string& name : io) add(name, Source::kIo);
    settle_groups();
    for (const Entry& e : entries_) {
      if (e.source != Source::kWeights) rows.push_back({e.id, e.mask, e.source, e.index});
    }
    for (Row& row : rows) {
      if (sharing_error && row.source == Source::kWeights) row.source = Source::kAux;
    }
  }

 private:
  static constexpr uint8_t kNone = 255;
  struct Entry {
    uint32_t id;
    uint64_t mask;
    Source source;
    uint8_t index;
    bool grouped;
  };

  const KivoSchedule& schedule(size_t i) const { return *app_.schedules[i].second; }
  static uint64_t bit(size_t i) { return uint64_t{1} << i; }

  void note(physical_tensor_id_t id, size_t i, Source source, bool grouped, std::vector<uint32_t>* added) {
    if (auto known = entry_of_.find(id.id); known != entry_of_.end()) {
      Entry& e = entries_[known->second];
      e.mask |= bit(i);
      if (!e.grouped && grouped) {
        e.index = static_cast<uint8_t>(i);
        e.grouped = true;
      }
      return;
    }
    entry_of_[id.id] = static_cast<uint32_t>(entries_.size());
    entries_.push_back({id.id, bit(i), source, static_cast<uint8_t>(i), grouped});
    if (added != nullptr) added->push_back(id.id);
  }

  uint8_t add(const std::string& name, Source source) {
    const std::string prefixed = info_.symbol_prefix + name;
    std::vector<uint32_t>& added = symbol_ids[name];
    std::set<uint32_t> all;
    uint8_t candidate = kNone;
    size_t candidate_size = 0;
    for (size_t i = 0; i < app_.schedules.size(); ++i) {
      if (schedule(i).tensor_layout(prefixed) == nullptr) continue;
      const std::vector<physical_tensor_id_t> tensors = schedule(i).component_physical_tensors(prefixed);
      for (physical_tensor_id_t id : tensors) all.insert(id.id);
      if (all.size() == tensors.size() && tensors.size() > candidate_size) {
        candidate = static_cast<uint8_t>(i);
        candidate_size = tensors.size();
      }
      for (physical_tensor_id_t id : tensors) note(id, i, source, schedule(i).tensor_group(id).has_value(), &added);
    }
    if (candidate != kNone) tensor_schedules[name] = candidate;
    return candidate;
  }

  void add_weights() {
    std::map<runtime::group_id_t, uint32_t> groups;
    std::set<std::string> names;
    for (const auto& entry : info_.mox_metadata->all_checkpoint_symbols()) names.insert(entry.first);
    for (const std::string& name : names) {
      positions.emplace_back();
      for (const MoxDbnTarget& target : info_.mox_metadata->safetensor_to_dbn_targets(name)) {
        if (target.type != MoxDbnTarget::Type::kSymbol) {
          sharing_error = true;
          continue;
        }
        const KivoSchedule& holder = schedule(add(target.name, Source::kWeights));
        std::vector<ShardPlace>& shards = positions.back().emplace_back();
        for (physical_tensor_id_t id : holder.component_physical_tensors(info_.symbol_prefix + target.name)) {
          const Entry& e = entries_[entry_of_.at(id.id)];
          rows.push_back({e.id, e.mask, e.source, e.index});
          const qv::optional<runtime::group_id_t> group = holder.tensor_group(id);
          if (!group.has_value()) {
            shards.emplace_back();
            continue;
          }
          const uint32_t place = groups.try_emplace(*group, static_cast<uint32_t>(groups.size())).first->second;
          shards.emplace_back(std::pair{place, *holder.tensor_index_in_group(id)});
        }
      }
    }
  }

  void register_unnamed(physical_tensor_id_t id) {
    for (size_t j = 0; j < app_.schedules.size(); ++j) {
      if (schedule(j).tensor_layout(id) == nullptr) continue;
      ASSERT_TRUE(schedule(j).tensor_group(id).has_value());
      note(id, j, Source::kCompilerGenerated, true, nullptr);
    }
  }

  void settle_groups() {
    for (size_t u = 0; u < entries_.size(); ++u) {
      const Entry entry = entries_[u];
      const auto members = schedule(entry.index).tensor_group_sub_tensors(physical_tensor_id_t{entry.id});
      if (members.empty()) continue;
      std::set<Source> sources{entry.source};
      for (physical_tensor_id_t member : members) {
        if (!entry_of_.contains(member.id)) register_unnamed(member);
        sources.insert(entries_[entry_of_.at(member.id)].source);
      }
      if (sources.size() <= 1) continue;
      Source& source = entries_[u].source;
      if (source == Source::kCompilerGenerated || source == Source::kIo) {
        source = sources == std::set<Source>{Source::kCompilerGenerated, Source::kIo} ? Source::kIo : Source::kAux;
      } else if (source == Source::kWeights) {
        sharing_error = true;
      }
    }
  }

  const MLAppImpl& app_;
  const MLAppImpl::DbnInfo& info_;
  std::vector<Entry> entries_;
  std::map<uint32_t, uint32_t> entry_of_;
};

std::vector<std::vector<std::vector<ShardPlace>>> SignaturePlaces(const MLAppImpl::WeightsSignature& signature) {
  std::vector<std::vector<std::vector<ShardPlace>>> positions;
  for (const auto& tensor : signature.tensors) {
    auto& targets = positions.emplace_back();
    for (const auto& target : tensor.targets) {
      auto& shards = targets.emplace_back();
      for (const auto& shard : target.shards) {
        shards.push_back(shard.has_value() ? ShardPlace{{shard->group_index, shard->index_in_group}} : std::nullopt);
      }
    }
  }
  return positions;
}

// Two programs side by side (so symbol prefixes and ids do not start at 0),
// each built and compared with the reference.
TEST(AllocationPlanLarge, GeneratedProgramsMatchTheStepByStepBuild) {
  const struct {
    uint32_t seed;
    uint32_t count;
    bool weight_beside_input;
    bool lopsided;
  } cases[] = {{7, 900, false, false}, {11, 600, true, false}, {13, 700, false, true}};
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    std::vector<std::unique_ptr<MLApp>> apps;
    for (const auto& c : cases) {
      apps.push_back(PlanApp(dir.File("p" + std::to_string(c.seed) + ".dbn"),
                             LargeProgram(c.seed, c.count, c.weight_beside_input, c.lopsided)));
    }
    MoxMemoryManager& manager = StartSession();
    for (size_t k = 0; k < apps.size(); ++k) {
      MLAppImpl& impl = apps[k]->implementation();
      const std::set<std::string> aux = impl.dbn_info->aux_tensor_names;
      ASSERT_EQ(ErrorText(impl.create_allocation_plan(manager)), "ok") << cases[k].seed;
      ReferencePlan reference(impl);
      reference.build(aux);
      const MLAppImpl::DbnInfo& info = *impl.dbn_info;
      EXPECT_GT(reference.rows.size(), cases[k].count) << cases[k].seed;
      EXPECT_EQ(Rows(*info.allocation_plan), reference.rows) << cases[k].seed;
      const std::map<std::string, uint8_t> tensor_schedules(info.tensor_schedules.begin(),
                                                            info.tensor_schedules.end());
      EXPECT_EQ(tensor_schedules, reference.tensor_schedules);
      EXPECT_EQ(info.aux_tensor_names, reference.aux_names);
      EXPECT_EQ(SignaturePlaces(*info.weights_signature), reference.positions);
      EXPECT_EQ(info.weights_signature->sharing_error.has_value(), reference.sharing_error);
      EXPECT_EQ(reference.sharing_error, cases[k].weight_beside_input);
      std::map<uint32_t, uint32_t> last_row;
      for (size_t r = 0; r < reference.rows.size(); ++r) last_row[reference.rows[r].id] = static_cast<uint32_t>(r);
      for (const auto& [id, row] : last_row) EXPECT_EQ(info.allocation_plan->rows.at(physical_tensor_id_t{id}), row);
      // No id outside the rows has one.
      EXPECT_EQ(info.allocation_plan->rows.size(), last_row.size()) << cases[k].seed;
      // The tensor set names each symbol's tensors by the last row that holds them.
      std::map<std::string, std::vector<uint32_t>> expected_rows;
      for (const auto& [name, ids] : reference.symbol_ids) {
        std::vector<uint32_t>& rows = expected_rows[name];
        for (uint32_t id : ids) rows.push_back(last_row.at(id));
      }
      ASSERT_EQ(info.tensor_set_infos.size(), 1u);
      const auto& recorded = info.tensor_set_infos.at("every")->symbol_entries;
      const std::map<std::string, std::vector<uint32_t>> recorded_rows(recorded.begin(), recorded.end());
      EXPECT_EQ(recorded_rows, expected_rows) << cases[k].seed;
    }
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

// Tensor sets on the simulated device, warm page cache:
//  * switching sets: deactivate_tensor_set_checkpoint, then
//    activate_tensor_set_checkpoint of the other set, then one run of s0,
//    against binding the same two co-allocations of the other set in every
//    schedule by hand (assign_coallocation of both plans) plus the same run;
//  * loading: a tensor-set load of one weight of 256 MiB and of 1 GiB
//    against CheckpointImpl::load of the same file into an ordinary
//    checkpoint of the same program, where the weight is an ordinary one.
// Limits: a switch's time at most 1.2x the bare binding's; the tensor-set
// load's at most 1.11x the ordinary load's (0.9x its rate), and its growth with 4x the size at most 1.15x the
// ordinary load's growth over the same sizes. A session is
// process-wide, so each case runs in a child; the parent relays the output
// and compares the sizes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/CheckStep.h"
#include "bench/common/ChildCases.h"
#include "bench/common/SummaryLines.h"
#include "bench/mox_checkpoint/BigWeights.h"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/CheckpointRegistry"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSet"
#include "kivo/mox_api/TensorSetCheckpoint"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_fixtures/MetadataBuilder.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"
#include "testing/mox_session/CheckpointApp.h"
#include "testing/mox_session/MoxSession.h"

namespace kivo::mox_api {

// The application's part in creating a checkpoint: built, registered
// pinned, planned.
struct CheckpointCreationForTests {
  static std::shared_ptr<runtime::RwLock<Checkpoint>> create(const MLAppImpl& app, MoxMemoryManager& manager) {
    Checkpoint::prepare_for_reallocation(manager);
    auto lock = std::make_shared<runtime::RwLock<Checkpoint>>(Checkpoint::private_key{}, app.construct_checkpoint(""));
    {
      runtime::WriteGuard<Checkpoint> c = lock->write();
      c->self_lock = lock;
      c->scale_out_id = c->id();
      qv::bench::check(c->init(app, manager), "building the checkpoint");
      c->impl->free_swappable_aux_and_weights();
      manager.impl().registry.add_checkpoint(*c, true, 0);
    }
    qv::bench::check(Checkpoint::finalize_configuration(manager), "planning");
    return lock;
  }
};

}  // namespace kivo::mox_api

namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;
namespace mf = kivo::mox_fixtures;
using kivo::mox_api::Checkpoint;
using kivo::mox_api::CheckpointCreationForTests;
using kivo::mox_api::MLAppImpl;
using kivo::mox_api::MoxMemoryManager;
using qv::bench::check;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kCategory = "adapter";
constexpr int kRepeats = 9;
constexpr int kSwitches = 2000;  // per timed batch: long enough to outlast scheduler noise
constexpr uint64_t kSwitchMiB = 16;

struct Model {
  fx::TempDir dir;
  mx::CheckpointProgram program;
  std::string dbn;
  std::string aux;
  MoxMemoryManager* manager = nullptr;
};

// The checkpoint test model with one more DDR weight "bw" of `bytes`, read
// by s0, on a started session. The DDR segment leaves room for two more
// copies of the weight: the sets' memory and an ordinary checkpoint's.
void start(Model& m, uint64_t bytes) {
  m.program = mx::MakeCheckpointProgram({});
  const uint64_t end = qv::bench::add_ddr_weight(m.program, "bw", bytes, qv::bench::ddr_end(m.program));
  m.program.program.vsnodes[0].segments[0].size = end + 2 * bytes + 16 * kMiB;
  m.dbn = mx::WriteCheckpointProgram(m.program, m.dir.path());
  kivo::mox_api::global_session.config_mutable().checkpoint_loading_threads = 8;
  auto manager = mx::StartMoxSession({{m.dbn}}, m.dir.File("merged.dbn"), /*mock=*/false);
  check(manager.is_ok() ? qv::Result<void>() : qv::Result<void>(*manager.error()), "starting the session");
  m.manager = *manager;
  m.aux = m.dir.File("aux.safetensors");
  const mf::SafetensorsEntrySpec aux{"aux", "F32", {128}, std::vector<uint8_t>(512, 1), std::nullopt};
  if (!mf::write_safetensors(m.aux, mf::packed({aux}))) throw std::runtime_error("aux");
}

// The program object; with `as_set`, "bw" is the one tensor of the
// category "adapter", else an ordinary weight.
std::shared_ptr<MLAppImpl> make_app(const Model& m, bool as_set) {
  const std::string stem = m.dir.File(as_set ? "set_meta.dbn" : "plain_meta.dbn");
  mf::MetadataBuilder b(6);
  b.graph("s0", {"x", ""}, {"h"});
  b.graph("s1", {"h", "x"}, {"y"});
  b.input("aux");
  b.aux_tensors = {"aux"};
  b.parameter("bw", {{"bw", "symbol"}});
  if (as_set) b.set("category_weights_map", {{"default_category", nlohmann::json::array()}, {kCategory, {"bw"}}});
  if (!b.write(stem)) throw std::runtime_error("metadata");
  std::shared_ptr<MLAppImpl> app = mx::MakeCheckpointApp(m.program, m.dbn, /*swappable=*/false);
  app->dbn_info->mox_metadata = std::make_shared<const kivo::mox_api::MoxMetadata>(stem);
  app->dbn_info->aux_tensors_path = m.aux;
  if (as_set) {
    std::unordered_map<std::string, std::vector<uint32_t>> entries;
    for (size_t row = 0; row < m.program.tensors.size(); ++row) {
      entries[m.program.tensors[row].name].push_back(static_cast<uint32_t>(row));
    }
    check(app->create_tensor_set_info(entries), "tensor-set information");
  }
  return app;
}

// "<dir>/model.safetensors" holding "bw" filled with `value`.
std::string write_weights(const Model& m, const std::string& name, uint8_t value) {
  const std::string dir = m.dir.File(name);
  std::filesystem::create_directories(dir);
  const uint64_t bytes = m.program.tensor("bw").bytes;
  const mf::SafetensorsEntrySpec bw{"bw", "F32", {bytes / 4}, std::vector<uint8_t>(bytes, value), std::nullopt};
  if (!mf::write_safetensors(dir + "/model.safetensors", mf::packed({bw}))) throw std::runtime_error("weights");
  return dir;
}

void run_switching() {
  Model m;
  start(m, kSwitchMiB * kMiB);
  const std::shared_ptr<MLAppImpl> app = make_app(m, true);
  auto lock = CheckpointCreationForTests::create(*app, *m.manager);
  kivo::runtime::WriteGuard<Checkpoint> c = lock->write();
  MoxMemoryManager& manager = *m.manager;
  auto a = c->get_tensor_set_checkpoint(manager, kCategory);
  check(a.is_ok() ? qv::Result<void>() : qv::Result<void>(*a.error()), "the set built with the checkpoint");
  check((*a)->write()->load(manager, write_weights(m, "a", 1), false), "loading set a");
  auto b = c->create_tensor_set_checkpoint(manager, kCategory, write_weights(m, "b", 2));
  check(b.is_ok() ? qv::Result<void>() : qv::Result<void>(*b.error()), "set b");
  c->impl->mark_schedule_inputs_valid(qv::nullopt);
  check(c->ensure_hbm_copy(manager, false), "HBM copy");
  auto run = [&] {
    auto output = c->run({}, {}, "s0");
    check(output.is_ok() ? qv::Result<void>() : qv::Result<void>(*output.error()), "run");
  };
  const std::vector<Checkpoint::TensorSetCheckpointLock> sets = {*a, *b};
  const kivo::mox_api::CheckpointImpl::TensorSetEntry& entry = c->impl->tensor_sets.at(kCategory);
  int turn = 0;
  auto bare_batch = [&] {
    for (int i = 0; i < kSwitches; ++i) {
      const kivo::mox_api::TensorSet& set = *sets[++turn % 2]->read()->get_const_impl()->tensor_set;
      for (auto& state : c->impl->schedule_states) {
        check(state->schedule->assign_coallocation(entry.plans.first, set.ddr_allocation), "binding DDR");
        check(state->schedule->assign_coallocation(entry.plans.second, set.hbm_allocation), "binding HBM");
      }
      run();
    }
  };
  auto facade_batch = [&] {
    for (int i = 0; i < kSwitches; ++i) {
      c->deactivate_tensor_set_checkpoint(manager, kCategory);
      check(c->activate_tensor_set_checkpoint(manager, sets[++turn % 2], kCategory), "switching");
      run();
    }
  };
  // The two sides alternate batch by batch so a change in machine load
  // reaches both; the bare side leaves the category unrecorded, so each
  // facade batch starts by recording the set the bare side bound last.
  std::vector<double> bare_times, facade_times;
  for (int r = 0; r < kRepeats; ++r) {
    bare_times.push_back(qv::bench::median_seconds(1, bare_batch));
    check(c->activate_tensor_set_checkpoint(manager, sets[turn % 2], kCategory), "recording the bound set");
    facade_times.push_back(qv::bench::median_seconds(1, facade_batch));
  }
  std::sort(bare_times.begin(), bare_times.end());
  std::sort(facade_times.begin(), facade_times.end());
  const double bare = bare_times[kRepeats / 2];
  const double facade = facade_times[kRepeats / 2];
  std::printf("switch + run (%llu MiB set): %8.1f us  bare assign_coallocation + run %8.1f us\n",
              static_cast<unsigned long long>(kSwitchMiB), facade / kSwitches * 1e6, bare / kSwitches * 1e6);
  qv::bench::print_ratio_line(40, "switch + run over the bare one", facade / bare, 1.2);
}

void run_load(uint64_t mib) {
  Model m;
  start(m, mib * kMiB);
  const std::string weights = write_weights(m, "w", 3);
  const std::shared_ptr<MLAppImpl> plain = make_app(m, false);
  auto ordinary = plain->construct_checkpoint("");
  check(ordinary->init(plain, *m.manager), "setting up the ordinary checkpoint");
  const std::shared_ptr<MLAppImpl> app = make_app(m, true);
  auto lock = CheckpointCreationForTests::create(*app, *m.manager);
  auto set = lock->write()->get_tensor_set_checkpoint(*m.manager, kCategory);
  check(set.is_ok() ? qv::Result<void>() : qv::Result<void>(*set.error()), "the set built with the checkpoint");
  auto load_set = [&] { check((*set)->write()->load(*m.manager, weights, false), "tensor-set load"); };
  auto load_ordinary = [&] { check(ordinary->load(*m.manager, weights), "ordinary load"); };
  load_set();  // pages cached, conversions primed
  load_ordinary();
  // Interleaved, so that both see the same state of the machine.
  std::vector<double> ordinary_times;
  std::vector<double> set_times;
  for (int i = 0; i < kRepeats; ++i) {
    ordinary_times.push_back(qv::bench::median_seconds(1, load_ordinary));
    set_times.push_back(qv::bench::median_seconds(1, load_set));
  }
  std::sort(ordinary_times.begin(), ordinary_times.end());
  std::sort(set_times.begin(), set_times.end());
  const double ordinary_s = ordinary_times[kRepeats / 2];
  const double set_s = set_times[kRepeats / 2];
  const double gib = static_cast<double>(mib) / 1024.0;
  std::printf("%5llu MiB: tensor-set load %7.3f s (%5.2f GiB/s)  CheckpointImpl::load %7.3f s\n",
              static_cast<unsigned long long>(mib), set_s, gib / set_s, ordinary_s);
  const std::string what = std::to_string(mib) + " MiB tensor-set load over CheckpointImpl::load";
  qv::bench::print_ratio_line(40, what.c_str(), set_s / ordinary_s, 1.11);
  std::printf("LOAD_S %llu %.6f\n", static_cast<unsigned long long>(mib), set_s);
  std::printf("ORDINARY_S %llu %.6f\n", static_cast<unsigned long long>(mib), ordinary_s);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!qv::bench::RunCaseInChild("the switching case", [] { run_switching(); })) return 1;
  const uint64_t sizes[] = {256, 1024};
  std::string reported;
  for (uint64_t mib : sizes) {
    const std::string what = "the " + std::to_string(mib) + " MiB load case";
    const std::optional<std::string> out = qv::bench::RunCaseInChild(what, [&] { run_load(mib); });
    if (!out) return 1;
    reported += *out;
  }
  const std::string small = std::to_string(sizes[0]), big = std::to_string(sizes[1]);
  const std::optional<double> load = qv::bench::ReportedRatio(reported, "LOAD_S", big, small);
  const std::optional<double> ordinary = qv::bench::ReportedRatio(reported, "ORDINARY_S", big, small);
  if (load && ordinary) {
    std::printf("\nLoad time, 4x the size:\n");
    qv::bench::print_growth_line(44, "tensor-set load, 1 GiB vs 256 MiB", *load, "CheckpointImpl::load", *ordinary);
  }
  return 0;
}

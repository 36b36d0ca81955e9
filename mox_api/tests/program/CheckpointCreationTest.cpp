// Checkpoints created through the program facade: loaded (bytes checked on
// the simulated device), dummies, adopted weights and the refusals of
// adoption, registration (pinned unless swappable) and placement inside and
// outside a configuration phase, a placement that fails, and the
// announcement records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/CheckpointRegistry"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "mox_api/tests/checkpoint/LoadSaveFixture.h"
#include "mox_api/tests/program/PlanFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace kivo::mox_api::test {
namespace {

namespace cx = qv::testing::mox;
namespace mf = kivo::mox_fixtures;
using CheckpointLock = MLApp::CheckpointLock;

const std::vector<std::string> kModelWeights = {"g_a", "g_b", "w_ddr", "w_hbm"};

uint8_t WeightSeed(const std::string& name) { return static_cast<uint8_t>(name[0] * 7 + name.back()); }

std::vector<uint8_t> SymbolBytes(const cx::CheckpointProgram& program, const std::string& name, uint8_t seed) {
  return mf::pattern_bytes(program.tensor(name).bytes, seed);
}

mf::SafetensorsEntrySpec SymbolEntry(const cx::CheckpointProgram& program, const std::string& name, uint8_t seed) {
  return {name, "F32", {program.tensor(name).bytes / 4}, SymbolBytes(program, name, seed), std::nullopt};
}

// The checkpoint test model in `dir` with its auxiliary tensors file (the
// auxiliary tensor in its symbol's shape), the memory-copy program and a
// checkpoint directory "ckpt" holding every weight; the session configured
// for it. The caller constructs the program.
struct CreationModel {
  cx::CheckpointProgram program = cx::MakeCheckpointProgram({});
  std::string dbn;
  std::string checkpoint;
};

// With `t_is_output` the metadata names "t" as an output of "s1": a tensor
// no metadata names gets no plan row, so a schedule that writes it cannot be
// made ready to run.
CreationModel WriteCreationModel(const fx::TempDir& dir, bool t_is_output = false) {
  CreationModel m;
  if (t_is_output) m.program.metadata.graph("s1", {"h", "x"}, {"y", "t"});
  m.dbn = cx::WriteCheckpointProgram(m.program, dir.path());
  EXPECT_TRUE(mf::write_safetensors(mf::aux_tensors_path(m.dbn), mf::packed({SymbolEntry(m.program, "aux", 0x5a)})));
  cx::WriteCheckpointMemCopyProgram(dir.path());
  m.checkpoint = dir.File("ckpt");
  std::filesystem::create_directories(m.checkpoint);
  std::vector<mf::SafetensorsEntrySpec> weights;
  for (const std::string& w : kModelWeights) weights.push_back(SymbolEntry(m.program, w, WeightSeed(w)));
  EXPECT_TRUE(mf::write_safetensors(m.checkpoint + "/model.safetensors", mf::packed(weights)));
  MoxApiConfig& config = config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  config.memcopy_bundle_path = dir.path();
  return m;
}

// The device bytes of a checkpoint's symbol.
std::vector<uint8_t> CheckpointBytes(const CheckpointLock& lock, const std::string& symbol) {
  return DeviceBytes(lock->read()->implementation(), symbol);
}

CheckpointLock Created(qv::Result<CheckpointLock> result) {
  if (!result.is_ok()) throw std::runtime_error(qv::format("{}", *result.error()));
  return std::move(*result);
}

const CheckpointRegistry& RegistryOf(MoxMemoryManager& manager) { return manager.impl().registry; }

bool Placed(const CheckpointLock& lock) { return lock->read()->impl->layer_allocations.has_value(); }

// Loaded weights reach the device; a dummy has none loaded; an adopted
// checkpoint reads the weights it adopted and loads its own auxiliary
// tensors. All three share the program's one plan, are registered pinned
// and placed.
TEST(CheckpointCreation, LoadDummyAndAdoptOnTheDevice) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseSimulatedDevice();
    EnterSessionDirectory(dir);
    const CreationModel m = WriteCreationModel(dir);
    MLApp app(m.dbn, false, false);
    MoxMemoryManager& manager = StartSession();

    EXPECT_EQ(thrown_text([&] { (void)app.load_checkpoint(manager, ""); }),
              "[mox_api][error]: Empty checkpoint path given to load_checkpoint()!");
    EXPECT_FALSE(app.implementation().plan_created);
    EXPECT_TRUE(RegistryOf(manager).entries.empty());

    const CheckpointLock loaded = Created(app.load_checkpoint(manager, m.checkpoint));
    for (const std::string& w : kModelWeights) {
      EXPECT_EQ(CheckpointBytes(loaded, w), SymbolBytes(m.program, w, WeightSeed(w))) << w;
    }
    EXPECT_EQ(CheckpointBytes(loaded, "aux"), SymbolBytes(m.program, "aux", 0x5a));
    const CheckpointLock dummy = Created(app.create_dummy_checkpoint(manager));
    EXPECT_EQ(dummy->read()->path(), "");
    // A creation that fails leaves the others placed as they were.
    EXPECT_EQ(thrown_text([&] { (void)app.load_checkpoint(manager, dir.File("missing")); }),
              "[mox_api][error]: Unable to open safetensors file \"" + dir.File("missing") +
                  "/model.safetensors\": No such file or directory");
    EXPECT_EQ(RegistryOf(manager).entries.size(), 2u);
    for (const CheckpointLock& c : {loaded, dummy}) EXPECT_TRUE(Placed(c));
    EXPECT_EQ(CheckpointBytes(loaded, "w_ddr"), SymbolBytes(m.program, "w_ddr", WeightSeed("w_ddr")));
    const CheckpointLock adopted = Created(app.adopt_checkpoint(manager, *loaded));
    EXPECT_EQ(CheckpointBytes(adopted, "w_hbm"), SymbolBytes(m.program, "w_hbm", WeightSeed("w_hbm")));
    EXPECT_EQ(CheckpointBytes(adopted, "aux"), SymbolBytes(m.program, "aux", 0x5a));

    const auto plan = app.implementation().dbn_info->allocation_plan;
    for (const CheckpointLock& c : {loaded, dummy, adopted}) {
      auto checkpoint = c->read();
      EXPECT_EQ(checkpoint->impl->dbn_info->allocation_plan, plan);
      EXPECT_EQ(checkpoint->scale_out_id, checkpoint->id());
      EXPECT_EQ(checkpoint->self_lock.lock(), c);
      EXPECT_EQ(RegistryOf(manager).entries.at(checkpoint->id()).priority, CheckpointRegistry::kPinnedPriority);
    }
    for (const CheckpointLock& c : {loaded, dummy, adopted}) EXPECT_TRUE(Placed(c));
  });
}

// A swappable program's loaded weights wait in DDR and reach the device
// once the checkpoint takes its HBM copy.
// Each load gives the checkpoint its own copies of the program's schedules,
// under names never used before, and each drop destroys them. However long
// a loop of loads, activations and drops runs, the registry and the cache
// of activated checkpoints hold only the live checkpoints once the next one
// comes, and the device keeps no name of the destroyed copies.
TEST(CheckpointCreation, LoadsAndDropsLeaveNothingBehind) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseSimulatedDevice();
    EnterSessionDirectory(dir);
    const CreationModel m = WriteCreationModel(dir);
    config_mutable().bitfile_strategy = BitfileStrategy::kLru;
    MLApp app(m.dbn, false, false);
    MoxMemoryManager& manager = StartSession();
    const CheckpointLock kept = Created(app.load_checkpoint(manager, m.checkpoint));
    ZuntaSimHooks& device = SimHooks();
    zunta_context_t session = device.zunta_sim_live_session();
    ASSERT_NE(session, nullptr);
    const uint64_t names = device.zunta_sim_destroyed_schedule_names(session);
    kept->write()->ensure_activated(manager);
    for (int i = 0; i < 100; ++i) {
      const CheckpointLock dropped = Created(app.load_checkpoint(manager, m.checkpoint));
      ASSERT_EQ(RegistryOf(manager).entries.size(), 2u) << "after " << i << " drops";
      ASSERT_EQ(RegistryOf(manager).order.size(), 2u);
      dropped->write()->ensure_activated(manager);
      ASSERT_EQ(manager.impl().lru_cache.size(), 2u) << "after " << i << " drops";
    }
    EXPECT_EQ(device.zunta_sim_destroyed_schedule_names(session), names);
    EXPECT_EQ(CheckpointBytes(kept, "w_ddr"), SymbolBytes(m.program, "w_ddr", WeightSeed("w_ddr")));
  });
}

TEST(CheckpointCreation, SwappableLoadReachesTheDeviceWithItsHbmCopy) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseSimulatedDevice();
    EnterSessionDirectory(dir);
    const CreationModel m = WriteCreationModel(dir, /*t_is_output=*/true);
    MLApp app(m.dbn, false, /*swappable=*/true);
    MoxMemoryManager& manager = StartSession();
    const CheckpointLock loaded = Created(app.load_checkpoint(manager, m.checkpoint));
    ASSERT_EQ(ErrorText(loaded->write()->ensure_hbm_copy(manager, false)), "ok");
    for (const std::string& w : kModelWeights) {
      EXPECT_EQ(CheckpointBytes(loaded, w), SymbolBytes(m.program, w, WeightSeed(w))) << w;
    }
    EXPECT_EQ(CheckpointBytes(loaded, "aux"), SymbolBytes(m.program, "aux", 0x5a));
  });
}

// Inside a configuration phase a new checkpoint is registered but placed
// only when the phase ends; a swappable program's checkpoint is not pinned.
TEST(CheckpointCreation, ConfigurationPhaseAndSwappablePriority) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    const CreationModel m = WriteCreationModel(dir);
    MLApp app(m.dbn, false, /*swappable=*/true);
    MoxMemoryManager& manager = StartSession();
    Checkpoint::begin_configuration();
    const CheckpointLock a = Created(app.create_dummy_checkpoint(manager));
    EXPECT_FALSE(Placed(a));
    EXPECT_EQ(RegistryOf(manager).entries.at(a->read()->id()).priority, 0);
    ASSERT_EQ(ErrorText(Checkpoint::finalize_configuration(manager)), "ok");
    EXPECT_TRUE(Placed(a));
    const CheckpointLock b = Created(app.create_dummy_checkpoint(manager));
    EXPECT_TRUE(Placed(b));
  });
}

// A placement that fails returns its error and leaves no registry entry
// for the checkpoint nobody holds; the next creation walks the registry and
// succeeds once there is room.
TEST(CheckpointCreation, FailedPlacementLeavesNothingRegistered) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    const CreationModel m = WriteCreationModel(dir);
    MLApp app(m.dbn, false, false);
    MoxMemoryManager& manager = StartSession();
    dbn_api::MemoryPool hbm;
    hbm.vsnode_id = 0;
    hbm.location = dbn_api::MemoryLocation::kHBM;
    hbm.hbm_pool_id = 0;
    runtime::KivoAllocator& allocator = global_session.allocator();
    const uint64_t free = allocator.largest_available_block(hbm);
    ASSERT_GT(free, 4096u);
    // Leaves the resident weights and auxiliary tensor (5,120 bytes) room,
    // but not the 4,096 bytes of scratch.
    const std::vector<uint64_t> shape{(free - 6144) / 4};
    qv::optional<runtime::KivoTensor> hog;
    {
      auto taken = allocator.allocate_tensor(
          runtime::TensorLayout::contiguous_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, hbm));
      ASSERT_TRUE(taken.is_ok()) << qv::format("{}", *taken.error());
      hog.emplace(std::move(*taken));
    }
    const qv::Result<CheckpointLock> refused = app.create_dummy_checkpoint(manager);
    ASSERT_FALSE(refused.is_ok());
    // Room for the resident weights, none for the scratch the placement adds.
    EXPECT_EQ(refused.error()->messages().front(), "Failed to add spec to an empty layer!");
    EXPECT_TRUE(RegistryOf(manager).entries.empty());
    EXPECT_TRUE(RegistryOf(manager).order.empty());
    hog.reset();
    const CheckpointLock c = Created(app.create_dummy_checkpoint(manager));
    EXPECT_EQ(RegistryOf(manager).entries.size(), 1u);
    EXPECT_TRUE(Placed(c));
  });
}

// Adoption across programs is refused when their weights are laid out
// differently, naming both programs, with the first difference as cause,
// and in a multi-process run; a program laid out alike adopts.
TEST(CheckpointCreation, AdoptionRefusedAcrossDifferentLayouts) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    auto spec = [](uint32_t elements, bool argin) {
      PlanProgramSpec s;
      s.symbols = {{"w", 1, true, elements}, {"x"}};
      s.graphs = {{"g", {"x"}, {}, {"w", "x"}, {{"lr", 1}}}};
      s.parameters = {{"w", {{"w", "symbol"}}}};
      if (argin) s.parameters[0].second.push_back({"lr", "argin"});
      return s;
    };
    auto narrow = PlanApp(dir.File("narrow.dbn"), spec(4, false));
    auto wide = PlanApp(dir.File("wide.dbn"), spec(8, false));
    auto argin = PlanApp(dir.File("argin.dbn"), spec(4, true));
    auto twin = PlanApp(dir.File("twin.dbn"), spec(4, false));
    MoxMemoryManager& manager = StartSession();
    const CheckpointLock source = Created(narrow->create_dummy_checkpoint(manager));

    const qv::Result<CheckpointLock> different = wide->adopt_checkpoint(manager, *source);
    ASSERT_FALSE(different.is_ok());
    const std::vector<std::string> messages = different.error()->messages();
    EXPECT_EQ(messages.front(), qv::format("Cannot share weights between DBN \"{}\" and DBN \"{}\".",
                                           dir.File("wide.dbn"), dir.File("narrow.dbn")));
    EXPECT_EQ(messages.at(1).substr(0, messages.at(1).find('\n')),
              "Target 0 of tensor \"w\" is different between the DBNs.");

    const qv::Result<CheckpointLock> unshareable = argin->adopt_checkpoint(manager, *source);
    ASSERT_FALSE(unshareable.is_ok());
    EXPECT_EQ(unshareable.error()->messages().at(1),
              qv::format("DBN \"{}\" cannot share weights.", dir.File("argin.dbn")));

    // A multi-process run refuses adoption before the source is read, with
    // its write lock held elsewhere.
    mpi_dispatcher.write()->enabled = true;
    setenv("PMI_SIZE", "2", 1);
    {
      runtime::WriteGuard<Checkpoint> held = source->write();
      EXPECT_EQ(thrown_text([&] { (void)twin->adopt_checkpoint(manager, *source); }),
                "[mox_api][error]: adopt_checkpoint: not implemented");
    }
    setenv("PMI_SIZE", "1", 1);
    mpi_dispatcher.write()->enabled = false;
    EXPECT_EQ(RegistryOf(manager).entries.size(), 1u);

    const CheckpointLock adopted = Created(twin->adopt_checkpoint(manager, *source));
    EXPECT_EQ(adopted->read()->dbn_path(), dir.File("twin.dbn"));
    EXPECT_EQ(RegistryOf(manager).entries.size(), 2u);
  });
}

// Two checkpoint tensors that fill one symbol take two weight places, of
// which only the symbol's last is read: a program whose tensors fill two
// symbols alike would find its first tensor in the other's unused place.
// Adoption is refused between the two, either way; a program whose tensors
// share a symbol as the source's do adopts.
TEST(CheckpointCreation, AdoptionRefusedWhenOnlyOneProgramsTensorsShareASymbol) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    auto spec = [](bool shared) {
      PlanProgramSpec s;
      s.symbols = shared ? std::vector<PlanSymbol>{{"w"}, {"x"}} : std::vector<PlanSymbol>{{"wa"}, {"wb"}, {"x"}};
      s.graphs = {
          {"g", {"x"}, {}, shared ? std::vector<std::string>{"w", "x"} : std::vector<std::string>{"wa", "wb", "x"}}};
      s.parameters = {{"a", {{shared ? "w" : "wa", "symbol"}}}, {"b", {{shared ? "w" : "wb", "symbol"}}}};
      return s;
    };
    auto shared = PlanApp(dir.File("shared.dbn"), spec(true));
    auto split = PlanApp(dir.File("split.dbn"), spec(false));
    auto twin = PlanApp(dir.File("twin.dbn"), spec(true));
    MoxMemoryManager& manager = StartSession();
    const CheckpointLock shared_source = Created(shared->create_dummy_checkpoint(manager));
    const CheckpointLock split_source = Created(split->create_dummy_checkpoint(manager));

    const struct {
      MLApp* app;
      const CheckpointLock* source;
      std::string cause;
    } refusals[] = {
        {split.get(), &shared_source,
         qv::format("Target 0 of tensor \"b\" fills the symbol of target 0 of tensor \"a\" in DBN \"{}\" but not in "
                    "DBN \"{}\".",
                    dir.File("shared.dbn"), dir.File("split.dbn"))},
        {shared.get(), &split_source,
         qv::format("Target 0 of tensor \"b\" fills the symbol of target 0 of tensor \"a\" in DBN \"{}\" but not in "
                    "DBN \"{}\".",
                    dir.File("shared.dbn"), dir.File("split.dbn"))},
    };
    for (const auto& r : refusals) {
      const qv::Result<CheckpointLock> adopted = r.app->adopt_checkpoint(manager, **r.source);
      ASSERT_FALSE(adopted.is_ok()) << r.app->implementation().dbn_path();
      EXPECT_EQ(adopted.error()->messages().at(1), r.cause);
    }
    EXPECT_EQ(RegistryOf(manager).entries.size(), 2u);
    const CheckpointLock adopted = Created(twin->adopt_checkpoint(manager, *shared_source));
    EXPECT_EQ(RegistryOf(manager).entries.size(), 3u);
  });
}

// A checkpoint tensor in a tensor set has no place among the weights: a
// program whose same tensor is a plain weight would place its weights after
// it, past what the source allocated. Adoption is refused between the two,
// either way; a program with the same tensor set adopts.
TEST(CheckpointCreation, AdoptionRefusedWhenOnlyOneProgramHasATensorInATensorSet) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    auto spec = [](bool in_set) {
      PlanProgramSpec s;
      s.symbols = {{"wa"}, {"wb"}, {"x"}};
      s.graphs = {{"g", {"x"}, {}, {"wa", "wb", "x"}}};
      s.parameters = {{"a", {{"wa", "symbol"}}}, {"b", {{"wb", "symbol"}}}};
      if (in_set) s.metadata_keys["category_weights_map"] = {{"cat", {"a"}}, {"default_category", {"b"}}};
      return s;
    };
    auto in_set = PlanApp(dir.File("in_set.dbn"), spec(true));
    auto plain = PlanApp(dir.File("plain.dbn"), spec(false));
    auto twin = PlanApp(dir.File("twin.dbn"), spec(true));
    MoxMemoryManager& manager = StartSession();
    const CheckpointLock in_set_source = Created(in_set->create_dummy_checkpoint(manager));
    const CheckpointLock plain_source = Created(plain->create_dummy_checkpoint(manager));

    const std::string cause = qv::format(
        "Shard 0 of target 0 of tensor \"a\" is in a tensor set in DBN \"{}\" but not in DBN \"{}\".",
        dir.File("in_set.dbn"), dir.File("plain.dbn"));
    const struct {
      MLApp* app;
      const CheckpointLock* source;
    } refusals[] = {{plain.get(), &in_set_source}, {in_set.get(), &plain_source}};
    for (const auto& r : refusals) {
      const qv::Result<CheckpointLock> adopted = r.app->adopt_checkpoint(manager, **r.source);
      ASSERT_FALSE(adopted.is_ok()) << r.app->implementation().dbn_path();
      EXPECT_EQ(adopted.error()->messages().at(1), cause);
    }
    EXPECT_EQ(RegistryOf(manager).entries.size(), 2u);
    const CheckpointLock adopted = Created(twin->adopt_checkpoint(manager, *in_set_source));
    EXPECT_EQ(RegistryOf(manager).entries.size(), 3u);
  });
}

// Outside an enabled scale-out run nothing is announced; the records carry
// the whole 64-bit checkpoint id.
TEST(CheckpointCreation, AnnouncementsStayLocalAndCarryTheWholeId) {
  const uint64_t id = (uint64_t{1} << 40) + 7;
  qv::Result<LoadCheckpointParams> params = LoadCheckpointParams::make(3, id, "ckpt");
  ASSERT_TRUE(params.is_ok());
  EXPECT_EQ(params->checkpoint_id, id);
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    ExpertProgramSpec spec;
    MLApp app(WriteExpert(dir.File("m.dbn"), spec), false, false);
    for (const char* size : {"1", "2"}) {
      setenv("PMI_SIZE", size, 1);
      EXPECT_EQ(ErrorText(app.scale_out_load_checkpoints(id, "ckpt")), "ok") << size;
      EXPECT_EQ(ErrorText(app.scale_out_create_dummy_checkpoints(id)), "ok") << size;
    }
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

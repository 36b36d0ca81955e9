// The facade's debug queries: layers checked in order, conflict handles by
// kind, a forced loss of the device memory that reaches every checkpoint
// recorded on the blocks, and which checkpoint tensors a program expects.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kivo/mox_api/CheckpointTensorSpec"
#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/facade/FacadeFixture.h"

namespace kivo::mox_api::test {
namespace {

using Ids = std::vector<uint32_t>;

// Two queries return this text as their error, while dbg_invalidate_hbm_copy throws it after its
// own name.
constexpr const char* kNotConfigured = "call finalize_configuration() first";

// The number serves both as a conflict id the queries should report and as an index into the
// handler's blocks, which the recorded-users test relies on.
uint32_t Current(const layeralloc::LayerAllocation& a) { return a.selected_handle().block(); }


// Without swapping there are no weights or aux layers, and asking for them succeeds with an empty
// list instead of an error.
TEST(DebugQueriesTest, ANonSwappableCheckpointHasNoDataHandles) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, false));
    runtime::ReadGuard<Checkpoint> c = a->read();
    const CheckpointImpl::LayerAllocations& own = *c->impl->layer_allocations;
    EXPECT_EQ(*c->dbg_get_conflict_ids("weights"), Ids{});
    EXPECT_EQ(*c->dbg_get_conflict_ids("aux"), Ids{});
    // Ids are vectors, so the order counts too: checkpoint_io, io, then hbm_scratch.
    EXPECT_EQ(*c->dbg_get_conflict_ids("non-data"),
              (Ids{Current(own.checkpoint_io), Current(own.io), Current(own.hbm_scratch)}));
    Ids conflicts;
    // The expected list is built in the same order and keeps repeats: an id that conflicts with
    // two of the allocations has to appear twice.
    for (const auto* allocation : {&own.checkpoint_io, &own.io, &own.hbm_scratch}) {
      for (uint32_t id : allocation->dbg_get_conflicting_ids()) conflicts.push_back(id);
    }
    EXPECT_EQ(*c->dbg_get_conflict_ids("conflicts"), conflicts);
    // Kinds are matched by exact case: "weights" was accepted above, "Weights" is refused.
    EXPECT_EQ(Message(c->dbg_get_conflict_ids("Weights")),
              "Invalid kind 'Weights': specify 'conflicts', 'weights', 'aux', or 'non-data'.");
    EXPECT_EQ(*c->dbg_get_allocation_layer(), own.checkpoint_io.layer);
    // The facade has to pass on what the implementation answers, for a known location here and for
    // an unknown one below. Message compares the outcome, not the size itself.
    EXPECT_EQ(Message(c->dbg_get_allocation_size("io", 0, "hbm", 0)),
              Message(c->impl->dbg_get_allocation_size("io", 0, "hbm", 0)));
    EXPECT_EQ(Message(c->dbg_get_allocation_size("io", 0, "moon", 0)),
              Message(c->impl->dbg_get_allocation_size("io", 0, "moon", 0)));
  });
}

TEST(DebugQueriesTest, ASwappableCheckpointsLayersAreCheckedInOrder) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, true));
    // A write guard, because the cases below overwrite the layers in place.
    runtime::WriteGuard<Checkpoint> c = a->write();
    CheckpointImpl::LayerAllocations& own = *c->impl->layer_allocations;
    CheckpointImpl::SwappableLayerAllocations& data = *c->impl->swappable_layer_allocations;
    EXPECT_EQ(*c->dbg_get_conflict_ids("weights"), Ids{Current(data.weights)});
    EXPECT_EQ(*c->dbg_get_conflict_ids("aux"), Ids{Current(data.aux)});

    struct Case {
      uint32_t checkpoint_io, io, hbm_scratch, weights, aux;
      std::string thrown;  // empty: the layer is returned
    };
    // The rows pin the order of the checks, since the first three break more than one rule. In the
    // first, io 0 differs from both checkpoint_io 1 and scratch 2, and only the checkpoint/IO text
    // may appear; in the third, aux 3 differs from weights 2 and from io 1, and the weights text
    // wins. The fourth breaks the last rule alone.
    const std::vector<Case> cases = {
        {1, 0, 2, 1, 1, "checkpoint/IO not in same layer!"},
        {1, 1, 2, 3, 4, "IO and scratch not in same layer!"},
        {1, 1, 1, 2, 3, "weights and AUX not in same layer!"},
        {1, 1, 1, 2, 2, "AUX and IO not in same layer!"},
        {5, 5, 5, 5, 5, ""},
    };
    // Every row sets all five layers, so nothing carries over from the row before.
    for (const Case& k : cases) {
      SCOPED_TRACE(k.thrown);
      own.checkpoint_io.layer = k.checkpoint_io;
      own.io.layer = k.io;
      own.hbm_scratch.layer = k.hbm_scratch;
      data.weights.layer = k.weights;
      data.aux.layer = k.aux;
      if (k.thrown.empty()) {
        EXPECT_EQ(*c->dbg_get_allocation_layer(), 5u);
      } else {
        // Layers that disagree make the query throw, whereas a missing configuration comes back as
        // an error result.
        EXPECT_EQ(thrown_text([&] { (void)c->dbg_get_allocation_layer(); }), "[mox_api][error]: " + k.thrown);
      }
    }
  });
}

TEST(DebugQueriesTest, BeforeConfigurationAndInScaleOutRefused) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    // An open phase defers planning, so the checkpoint created next has no layers yet.
    Checkpoint::begin_configuration();
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, true));
    runtime::WriteGuard<Checkpoint> c = a->write();
    // An invalid kind on purpose: the configuration is checked before the kind, or the "Invalid
    // kind" text would come back.
    EXPECT_EQ(Message(c->dbg_get_conflict_ids("bogus")), kNotConfigured);
    EXPECT_EQ(Message(c->dbg_get_allocation_layer()), kNotConfigured);
    EXPECT_EQ(thrown_text([&] { c->dbg_invalidate_hbm_copy(*s.manager); }),
              std::string("[mox_api][error]: dbg_invalidate_hbm_copy: ") + kNotConfigured);

    // The checkpoint is still unconfigured, so these refusals also show that the scale-out check
    // comes first. This has to follow the expectations above, which would otherwise meet "not
    // implemented".
    EnterScaleOut("2", true);
    const std::vector<std::pair<std::string, std::function<void()>>> refused = {
        {"dbg_get_allocation_size", [&] { (void)c->dbg_get_allocation_size("io", 0, "hbm", 0); }},
        {"dbg_get_allocation_layer", [&] { (void)c->dbg_get_allocation_layer(); }},
        {"dbg_get_conflict_ids", [&] { (void)c->dbg_get_conflict_ids("aux"); }},
        {"dbg_invalidate_hbm_copy", [&] { c->dbg_invalidate_hbm_copy(*s.manager); }},
    };
    for (const auto& [name, call] : refused) {
      EXPECT_EQ(thrown_text(call), "[mox_api][error]: " + name + ": not implemented");
    }
  });
}

// On the simulated device: the invalidated checkpoint's outputs go stale and
// its weights come back byte-exact with the next ensure_hbm_copy.
TEST(DebugQueriesTest, InvalidatingTheHbmCopyForcesASwapIn) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, true));
    const size_t n = 1024;  // the model's 4 KiB HBM weight
    // Brings the memory into this checkpoint's hands, so that the invalidation below has something
    // to take away.
    ASSERT_TRUE(a->write()->ensure_hbm_copy(*s.manager, false).is_ok());
    HostFloats w(Pattern(11.0f, n));
    ASSERT_EQ(FirstMessage(a->read()->impl->set_tensors({{"w_hbm", w.user()}})), "ok");
    // Read after the setup calls, so that the step of one below can come only from the
    // invalidation.
    const uint64_t epoch = Epoch(a);

    // The guard is a temporary that ends with the statement, which leaves the lock free for the
    // reads that follow.
    a->write()->dbg_invalidate_hbm_copy(*s.manager);
    EXPECT_FALSE(Owns(a));
    EXPECT_EQ(Epoch(a), epoch + 1);
    EXPECT_FALSE(a->read()->io_is_valid(epoch));
    EXPECT_FALSE(a->read()->impl->has_hbm_copy());
    // Nothing active is left: a second call changes nothing.
    a->write()->dbg_invalidate_hbm_copy(*s.manager);
    EXPECT_EQ(Epoch(a), epoch + 1);

    ASSERT_TRUE(a->write()->ensure_hbm_copy(*s.manager, false).is_ok());
    EXPECT_TRUE(a->read()->impl->has_hbm_copy());
    // The test does not write w_hbm again after the invalidation, so the values must be those set
    // before it.
    EXPECT_EQ(Read(*a->read()->impl, "w_hbm", n), Pattern(11.0f, n));
  });
}

// Another live checkpoint recorded on one of the blocks loses its memory
// too; a recorded checkpoint that no longer exists is passed over.
TEST(DebugQueriesTest, InvalidatingReachesEveryRecordedUser) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, true));
    const CheckpointLock other = CreateCheckpoint(s, MakeCheckpointApp(s, false));
    ASSERT_TRUE(a->write()->ensure_hbm_copy(*s.manager, false).is_ok());
    // (Both own memory at once only where their blocks do not overlap,
    // which one planning pass of this model does not make.)
    other->write()->impl->layer_allocations->memory_owned = true;
    {
      // The inner scope releases a's write lock before Owns looks at it.
      runtime::WriteGuard<Checkpoint> c = a->write();
      layeralloc::LayerAllocation& io = c->impl->layer_allocations->io;
      // Taken by reference: the entries must land in the handler's own record, where the
      // invalidation looks for users.
      auto& users = io.handler->blocks[Current(io)].users;
      users.push_back({true, IdOf(other)});
      users.push_back({true, 987654321});
      c->dbg_invalidate_hbm_copy(*s.manager);
    }
    EXPECT_FALSE(Owns(a));
    EXPECT_FALSE(Owns(other));
  });
}

// The test model's parameters name their own symbols; the access fixture
// adds tensors with several targets and argin targets.
TEST(DebugQueriesTest, CheckpointSpecFollowsEachTensorsFirstTarget) {
  // No child process is needed, since no session starts: the program is only written to a file and
  // read back.
  fx::TempDir dir;
  mx::CheckpointProgram program = mx::MakeCheckpointProgram({});
  auto& m = program.metadata;
  m.parameter("many", {{"x", "symbol"}, {"h", "symbol"}});
  m.parameter("lr", {{"mode_argin0", "argin"}});
  // The argin comes first and decides, giving an empty shape and UINT32 although x is a symbol
  // with a shape of its own.
  m.parameter("argin_first", {{"mode_argin0", "argin"}, {"x", "symbol"}});
  // A first target that the DBN lacks drops the tensor from the spec; the valid second target is
  // not tried.
  m.parameter("ghost", {{"not_a_symbol", "symbol"}, {"x", "symbol"}});
  const std::string dbn = mx::WriteCheckpointProgram(program, dir.path());

  const std::map<std::string, CheckpointTensorSpec> spec = get_checkpoint_spec(dbn);
  // Reduced to shape and dtype so that whole maps compare: a surplus name such as "ghost" fails as
  // surely as a missing one.
  std::map<std::string, std::pair<std::vector<unsigned long>, tensor_dtype_e>> seen;
  for (const auto& [name, t] : spec) seen[name] = {t.shape, t.dtype};
  const std::map<std::string, std::pair<std::vector<unsigned long>, tensor_dtype_e>> expected = {
      {"w_ddr", {{64}, TENSOR_DTYPE_FP32}},   {"w_hbm", {{1024}, TENSOR_DTYPE_FP32}},
      {"g_a", {{128}, TENSOR_DTYPE_FP32}},    {"g_b", {{128}, TENSOR_DTYPE_FP32}},
      {"many", {{16}, TENSOR_DTYPE_FP32}},    {"lr", {{}, TENSOR_DTYPE_UINT32}},
      {"argin_first", {{}, TENSOR_DTYPE_UINT32}},
  };
  EXPECT_EQ(seen, expected);

  const std::string missing = dir.File("missing.dbn");
  const std::string thrown = thrown_text([&] { (void)get_checkpoint_spec(missing); });
  // rfind from position 0 tests for a prefix; the system's own words after it are looked for
  // separately.
  EXPECT_EQ(thrown.rfind("[mox_api][error]: Cannot open DBN file " + missing + ": ", 0), 0u) << thrown;
  EXPECT_NE(thrown.find("No such file or directory"), std::string::npos) << thrown;
}

}  // namespace
}  // namespace kivo::mox_api::test

// Tensor-set checkpoints of a checkpoint of the tensor-set model: made with
// the checkpoint, loaded from their directories, bound into and out of the
// schedules (switching sets), the HBM copy of a swappable set, and the
// refusals and messages along the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxTypes"
#include "kivo/mox_api/TensorSet"
#include "kivo/mox_api/TensorSetCheckpoint"
#include "mox_api/src/lib/memory/QueueBalancer"
#include "mox_api/tests/checkpoint/LoadSaveFixture.h"
#include "mox_api/tests/facade/FacadeFixture.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"
#include "testing/mox_fixtures/ShardIndexWriter.h"
#include "testing/mox_fixtures/TensorSetProgram.h"

namespace kivo::mox_api {

// Wraps a ready implementation in the facade by way of the constructor that asks for a
// private_key. The other tests get their sets from a Checkpoint; FacadeRefusals needs one around a
// copied implementation. Nothing is initialised here: init() is left to the caller.
struct TensorSetCheckpointCreationForTests {
  static TensorSetCheckpoint wrap(qv::indirect<TensorSetCheckpointImpl>&& impl) {
    return TensorSetCheckpoint(TensorSetCheckpoint::private_key{}, std::move(impl));
  }
};

namespace test {
namespace {

namespace mf = kivo::mox_fixtures;
using SetLock = Checkpoint::TensorSetCheckpointLock;

// The opening words of the refusal. The session adds the category asked for and the activated
// ones, so a test compares either the whole text or only this prefix.
constexpr const char* kNotExist = "Tensor Set Checkpoint not exist.";
// The tensors that make up adapter_a. ScheduleBytes() uses them as keys, and its result is
// compared with the `tensors` map of a written directory, so the names have to agree with what the
// model's set contains.
const std::vector<std::string> kSetA = {"a_ddr", "a_g0", "a_g1"};

// Gives "ok" or the front message, which is the outermost one, so success and failure can be
// checked with one comparison. Use messages() where the causes below it matter, as LoadMessages
// does.
template <typename T>
std::string MessageOf(const qv::Result<T>& r) {
  return r.is_ok() ? "ok" : r.error()->messages().front();
}

// ASSERT macros cannot be used in a function that returns a value, so an error is thrown with its
// full text. Inside a child ExpectPassesInChild() turns that into a test failure, and the rest of
// the body is skipped.
template <typename T>
T Take(qv::Result<T> result) {
  if (!result.is_ok()) throw std::runtime_error(qv::format("{}", *result.error()));
  return std::move(*result);
}

// A checkpoint of the tensor-set model, built and planned as the
// application builds it, and directories of set weights beside it.
struct SetsCase {
  // The members are built in this order, each from the ones before it, and destroyed in reverse:
  // the checkpoint's lock goes before the session it was made in, and the directory with the
  // program and weights goes last. Keep the order when adding members.
  fx::TempDir dir;
  CheckpointSession s;
  std::shared_ptr<MLAppImpl> app;
  CheckpointLock lock;

  SetsCase(bool mock, bool swappable)
      : s(StartCheckpointSession(dir, SessionOptions(mock))),
        app(mx::MakeTensorSetApp(s.program, s.dbn_path, swappable)),
        lock(CreateCheckpoint(s, app)) {}

  // Static because the constructor calls it while no member exists yet, and because
  // AnOrdinaryLoadLeavesTheSetTensorsToTheirSets needs the same options without a SetsCase. The
  // memory-copy program is requested whether or not the set is swappable.
  static CheckpointSessionOptions SessionOptions(bool mock) {
    CheckpointSessionOptions options = Options(mock, /*with_memcopy=*/true);
    options.program.tensor_sets = true;
    return options;
  }

  MoxMemoryManager& manager() { return *s.manager; }

  // The seed determines the bytes, so two directories of one category written with different seeds
  // can be told apart on the device. The result carries the path to load from and the expected
  // bytes per tensor.
  mx::TensorSetDirectory write(const std::string& name, const std::string& category, uint8_t seed) {
    std::filesystem::create_directories(dir.File(name));
    return mx::WriteTensorSetDirectory(s.program, dir.File(name), category, seed);
  }

  // A directory holding `entries` in "model.safetensors".
  std::string write_file(const std::string& name, const std::vector<mf::SafetensorsEntrySpec>& entries) {
    std::filesystem::create_directories(dir.File(name));
    // Throws for the same reason as Take(): a test that went on with a missing file would fail
    // later with a misleading load message.
    if (!mf::write_safetensors(dir.File(name) + "/model.safetensors", mf::packed(entries))) {
      throw std::runtime_error("cannot write " + name);
    }
    return dir.File(name);
  }

  // The entry takes its size from `symbol` but is stored under `name`, so a test can write a
  // tensor the set does not know, such as "zz" with the size of a_ddr. An F32 element has 4 bytes:
  // the 256 bytes of a_ddr give the shape [64].
  mf::SafetensorsEntrySpec entry(const std::string& name, const std::string& symbol, uint8_t seed) const {
    const uint64_t bytes = s.program.tensor(symbol).bytes;
    return {name, "F32", {bytes / 4}, mf::pattern_bytes(bytes, seed), std::nullopt};
  }
};

// Every schedule's binding of the category's two plans: the DDR and HBM
// co-allocations, null where unbound.
using Binding = std::vector<std::pair<const runtime::CoAllocation*, const runtime::CoAllocation*>>;
// Holds one pair per schedule, so comparing with BoundTo() or Unbound() also catches schedules
// that disagree with each other. The raw pointers serve only to compare identity and keep no
// allocation alive.
Binding BindingOf(const CheckpointImpl& ckpt, const std::string& category) {
  const auto& plans = ckpt.tensor_sets.at(category).plans;
  Binding out;
  for (const auto& state : ckpt.schedule_states) {
    out.emplace_back(Take(state->schedule->coallocation(plans.first)).get(),
                     Take(state->schedule->coallocation(plans.second)).get());
  }
  return out;
}
Binding BoundTo(const CheckpointImpl& ckpt, const TensorSet& set) {
  return Binding(ckpt.schedule_states.size(), {set.ddr_allocation.get(), set.hbm_allocation.get()});
}
Binding Unbound(const CheckpointImpl& ckpt) { return Binding(ckpt.schedule_states.size(), {nullptr, nullptr}); }

// The read lock is released when this returns, and the reference points into the set the
// implementation holds. It may be used only while that set stays in place. A released swappable
// set has a null tensor_set, so do not call this on one.
const TensorSet& SetOf(const SetLock& set) { return *set->read()->get_const_impl()->tensor_set; }

// What the schedules read for each tensor of adapter_a.
std::map<std::string, std::vector<uint8_t>> ScheduleBytes(const CheckpointImpl& ckpt) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const std::string& name : kSetA) out[name] = DeviceBytes(ckpt, name);
  return out;
}

// Runs the section without passing inputs. The tests that expect "ok" first call
// mark_schedule_inputs_valid() and ensure_hbm_copy() on the checkpoint, so that the binding of the
// sets is what decides the outcome.
std::string RunS0(Checkpoint& c) { return MessageOf(c.run({}, {}, "s0")); }

constexpr const char* kUnboundRun =
    "Cannot finalize argins for \"concatenated_schedule_0_dbn_0_s0\" due to unassigned coallocation";

TEST(TensorSetCheckpointTest, SwitchingSetsRunsOnTheBoundSetsBytesAndDeactivationUnbinds) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/false, /*swappable=*/false);
    const mx::TensorSetDirectory one = k.write("one", mx::kAdapterA, 1);
    const mx::TensorSetDirectory two = k.write("two", mx::kAdapterA, 2);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    // This and the next line prepare the rest of the checkpoint for RunS0(), which passes no
    // inputs.
    c->impl->mark_schedule_inputs_valid(qv::nullopt);
    ASSERT_TRUE(c->ensure_hbm_copy(k.manager(), false).is_ok());
    // Both sets are loaded before either is bound, so each needs memory of its own. Loading the
    // second into the first one's memory would show up as wrong bytes in the loop below.
    const SetLock a = Take(c->create_tensor_set_checkpoint(k.manager(), mx::kAdapterA, one.path));
    const SetLock b = Take(c->create_tensor_set_checkpoint(k.manager(), mx::kAdapterA, two.path));
    EXPECT_EQ(a->read()->path(), one.path);
    EXPECT_FALSE(a->read()->has_hbm_copy());  // not swappable: never, also after a load
    EXPECT_NE(a->read()->id(), b->read()->id());

    c->deactivate_tensor_set_checkpoint(k.manager(), mx::kAdapterA);  // the one built with the checkpoint
    // The order is one, two, one. Coming back to the first set shows that binding and running the
    // second left its weights alone, without loading them again.
    for (const auto& [set, dir] : {std::pair{a, &one}, std::pair{b, &two}, std::pair{a, &one}}) {
      ASSERT_TRUE(c->activate_tensor_set_checkpoint(k.manager(), set, mx::kAdapterA).is_ok());
      EXPECT_EQ(BindingOf(*c->impl, mx::kAdapterA), BoundTo(*c->impl, SetOf(set)));
      EXPECT_EQ(ScheduleBytes(*c->impl), dir->tensors);
      EXPECT_EQ(RunS0(*c), "ok");
      EXPECT_EQ(Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA)), set);
      // Deactivating at the end of each round makes the next activation start from unbound
      // schedules. Replacing a set that is still recorded is covered by
      // ActivatingOverARecordedSetReplacesTheRecord.
      c->deactivate_tensor_set_checkpoint(k.manager(), mx::kAdapterA);
    }
    EXPECT_EQ(BindingOf(*c->impl, mx::kAdapterA), Unbound(*c->impl));
    // With one category unbound the section cannot run at all, although adapter_b is still bound.
    // The lookup's message therefore lists adapter_b as the one activated category.
    EXPECT_EQ(RunS0(*c), kUnboundRun);
    EXPECT_EQ(MessageOf(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA)),
              std::string(kNotExist) + " No tensor set checkpoint is activated in category \"" + mx::kAdapterA +
                  "\"! Activated categories: \"" + mx::kAdapterB + "\".");
  });
}

// A dummy set's memory may be where a dropped set's weights lay: it reads,
// and runs, as zeros, swappable or not.
TEST(TensorSetCheckpointTest, ADummySetHoldsZerosWhereADroppedSetLay) {
  for (const bool swappable : {false, true}) {
    ExpectPassesInChild([swappable] {
      SetsCase k(/*mock=*/false, swappable);
      const mx::TensorSetDirectory one = k.write("one", mx::kAdapterA, 1);
      runtime::WriteGuard<Checkpoint> c = k.lock->write();
      c->impl->mark_schedule_inputs_valid(qv::nullopt);
      ASSERT_TRUE(c->ensure_hbm_copy(k.manager(), false).is_ok());
      c->deactivate_tensor_set_checkpoint(k.manager(), mx::kAdapterA);
      std::map<std::string, std::vector<uint8_t>> zeros;
      // Each round loads real weights, drops them and then makes a dummy, which gives the
      // allocator several chances to hand the dummy memory that held weights.
      for (int round = 0; round < 3; ++round) {
        {
          // The inner block ends the life of `loaded`. Its record is gone after the deactivation,
          // so the set's memory can be given back before the dummy is allocated.
          const SetLock loaded = Take(c->create_tensor_set_checkpoint(k.manager(), mx::kAdapterA, one.path));
          ASSERT_TRUE(c->activate_tensor_set_checkpoint(k.manager(), loaded, mx::kAdapterA).is_ok());
          // Shows that the weights really were on the device. Without this, the zeros read later
          // would prove nothing.
          ASSERT_EQ(ScheduleBytes(*c->impl), one.tensors) << round;
          c->deactivate_tensor_set_checkpoint(k.manager(), mx::kAdapterA);
        }
        const SetLock dummy = Take(c->create_dummy_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
        ASSERT_TRUE(c->activate_tensor_set_checkpoint(k.manager(), dummy, mx::kAdapterA).is_ok());
        const auto read = ScheduleBytes(*c->impl);
        for (const auto& [name, bytes] : read) {
          // The expected vector takes the size of what was read, so this checks the contents and
          // not the length of the tensor.
          EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0)) << name << " round " << round;
        }
        EXPECT_EQ(RunS0(*c), "ok");
        c->deactivate_tensor_set_checkpoint(k.manager(), mx::kAdapterA);
      }
    });
  }
}

// The record names what the schedules are bound to, so a deactivation
// unbinds and releases the set that is actually bound.
TEST(TensorSetCheckpointTest, ActivatingOverARecordedSetReplacesTheRecord) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/true, /*swappable=*/false);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    // This is the set built with the checkpoint. From here it is held by `a` and by the
    // checkpoint's record, so a use count of 1 after the activation of `b` means that the record
    // let it go.
    const SetLock a = Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    const SetLock b = Take(c->create_dummy_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    ASSERT_TRUE(c->activate_tensor_set_checkpoint(k.manager(), b, mx::kAdapterA).is_ok());
    EXPECT_EQ(Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA)), b);
    EXPECT_EQ(BindingOf(*c->impl, mx::kAdapterA), BoundTo(*c->impl, SetOf(b)));
    EXPECT_EQ(a.use_count(), 1);  // nothing holds the replaced one any more
    c->deactivate_tensor_set_checkpoint(k.manager(), mx::kAdapterA);
    // The schedules were bound to `b`, so they end up unbound only if the deactivation follows the
    // replaced record.
    EXPECT_EQ(BindingOf(*c->impl, mx::kAdapterA), Unbound(*c->impl));
    // A category without a record is the caller's argument, thrown as the
    // interface's other refusals are; a NUL in the name is shown, not an end
    // of the text that would hide the recorded categories.
    for (const std::string& category : {std::string(mx::kAdapterA), std::string("a\0b", 3)}) {
      // adapter_a was deactivated just above, so neither name has a record by now. ArgumentRefusal
      // is caught by type, and any other std::exception would fail the child.
      try {
        c->deactivate_tensor_set_checkpoint(k.manager(), category);
        ADD_FAILURE() << "deactivated an unrecorded category";
      } catch (const ArgumentRefusal& refused) {
        const std::string shown = category.size() == 3 ? "a\\u0000b" : category;
        EXPECT_STREQ(refused.what(), ("[mox_api][error]: No tensor set checkpoint is activated in category \"" + shown +
                                      "\"! Activated categories: \"" + mx::kAdapterB + "\".")
                                         .c_str());
      }
    }
    // The other category is untouched throughout.
    EXPECT_EQ(BindingOf(*c->impl, mx::kAdapterB),
              BoundTo(*c->impl, SetOf(Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterB)))));
  });
}

TEST(TensorSetCheckpointTest, BuildingACheckpointBindsAnUnloadedSetPerCategory) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/true, /*swappable=*/false);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    std::set<uint32_t> ids;
    for (const char* category : {mx::kAdapterA, mx::kAdapterB}) {
      SCOPED_TRACE(category);
      const SetLock set = Take(c->get_tensor_set_checkpoint(k.manager(), category));
      // An empty path marks a set that was never loaded from a directory.
      EXPECT_EQ(set->read()->path(), "");
      ids.insert(set->read()->id());
      EXPECT_EQ(BindingOf(*c->impl, category), BoundTo(*c->impl, SetOf(set)));
    }
    // The two categories' sets must not share an id; the std::set would hold a single entry if
    // they did.
    EXPECT_EQ(ids.size(), 2u);
    // rfind() with position 0 matches only at the start, so this is a test for the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(MessageOf(c->get_tensor_set_checkpoint(k.manager(), "default_category")).rfind(kNotExist, 0), 0u);
    // Two dummies of one category: distinct numbers and memory.
    const SetLock d1 = Take(c->create_dummy_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    const SetLock d2 = Take(c->create_dummy_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    EXPECT_NE(d1->read()->id(), d2->read()->id());
    // Both dummies are alive at this point, so differing pointers mean separate allocations and
    // not one reused after the other.
    EXPECT_NE(SetOf(d1).ddr_allocation, SetOf(d2).ddr_allocation);
    EXPECT_NE(SetOf(d1).hbm_allocation, SetOf(d2).hbm_allocation);
  });
}

// An ordinary load counts the categories' tensors as provided elsewhere.
TEST(TensorSetCheckpointTest, AnOrdinaryLoadLeavesTheSetTensorsToTheirSets) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    // SetsCase is not used because its constructor creates the checkpoint right away, and here
    // aux_tensors_path has to be set on the application before CreateCheckpoint().
    CheckpointSession s = StartCheckpointSession(dir, SetsCase::SessionOptions(/*mock=*/false));
    std::shared_ptr<MLAppImpl> app = mx::MakeTensorSetApp(s.program, s.dbn_path, false);
    app->dbn_info->aux_tensors_path = WriteAuxFile(s, dir.path());
    const CheckpointLock lock = CreateCheckpoint(s, app);
    const std::string weights = dir.File("weights");
    std::filesystem::create_directories(weights);
    WriteSingleFile(s, weights);
    // No adapter set is loaded in this test, so the load succeeds only if it does not report the
    // sets' tensors as missing.
    const qv::Result<void> loaded = lock->write()->load(*s.manager, weights);
    EXPECT_TRUE(loaded.is_ok()) << qv::format("{}", *loaded.error());
  });
}

// The data-loss case: the weights survive giving the HBM part up and
// taking new HBM memory back.
TEST(TensorSetCheckpointTest, SwappableSetKeepsItsWeightsThroughReleaseAndRebind) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/false, /*swappable=*/true);
    const mx::TensorSetDirectory one = k.write("one", mx::kAdapterA, 5);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    const SetLock a = Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    // A swappable set built with the checkpoint starts out with its HBM copy, as it is bound to
    // the schedules from the beginning.
    ASSERT_TRUE(a->read()->has_hbm_copy());
    const qv::Result<void> loaded = a->write()->load(k.manager(), one.path, false);
    ASSERT_TRUE(loaded.is_ok()) << qv::format("{}", *loaded.error());
    // The set was already bound when it was loaded, so the schedules see the new weights without
    // another activation.
    EXPECT_EQ(ScheduleBytes(*c->impl), one.tensors);
    // Held on, so that the new HBM memory cannot reuse the old bytes.
    const std::shared_ptr<const TensorSet> first = a->read()->get_const_impl()->tensor_set;

    // For a swappable set, deactivation also gives up the HBM part: has_hbm_copy() turns false and
    // tensor_set becomes null. What remains is the implementation's ddr_allocation.
    c->deactivate_tensor_set_checkpoint(k.manager(), mx::kAdapterA);
    EXPECT_FALSE(a->read()->has_hbm_copy());
    EXPECT_EQ(a->read()->get_const_impl()->tensor_set, nullptr);
    a->write()->release_hbm_copy(k.manager());  // a second release does nothing

    // Activation gets the HBM copy back by itself; the test does not call ensure_hbm_copy() first.
    // No directory is read again either, so the weights have to come from the DDR part that was
    // kept.
    const qv::Result<void> bound = c->activate_tensor_set_checkpoint(k.manager(), a, mx::kAdapterA);
    ASSERT_TRUE(bound.is_ok()) << qv::format("{}", *bound.error());
    EXPECT_TRUE(a->read()->has_hbm_copy());
    EXPECT_NE(SetOf(a).hbm_allocation->allocations.at(0)->address(),
              first->hbm_allocation->allocations.at(0)->address());  // new HBM memory ...
    EXPECT_EQ(SetOf(a).ddr_allocation, a->read()->get_const_impl()->ddr_allocation);  // ... the same DDR part
    EXPECT_EQ(ScheduleBytes(*c->impl), one.tensors);  // ... holding the weights again

    const std::shared_ptr<const TensorSet> current = a->read()->get_const_impl()->tensor_set;
    // Asking for a copy that exists must succeed and keep the same TensorSet object. A new one
    // would leave the schedules bound to the memory of the old.
    ASSERT_TRUE(a->write()->ensure_hbm_copy(k.manager()).is_ok());
    EXPECT_EQ(a->read()->get_const_impl()->tensor_set, current);  // allocated once
  });
}

// A schedule refusing the memory part-way leaves the category unbound in
// every schedule rather than some schedules on each set.
TEST(TensorSetCheckpointTest, AFailedBindingLeavesNoScheduleOnEitherSet) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/true, /*swappable=*/false);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    c->impl->mark_schedule_inputs_valid(qv::nullopt);
    ASSERT_TRUE(c->ensure_hbm_copy(k.manager(), false).is_ok());
    // The section runs before the failed binding, so the refusal at the end of the test is due to
    // that binding and not to the setup.
    ASSERT_EQ(RunS0(*c), "ok");
    // The temporary lock is gone after this line. The reference stays usable because the
    // checkpoint's record still holds the set.
    const TensorSet& good = SetOf(Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA)));
    runtime::CoAllocationSpec small = good.layout->hbm_layout->spec;
    // Only the chunk sizes are reduced. The bad set keeps the good layout and the good DDR part,
    // so it passes the layout comparison and is refused for its HBM memory, when the schedules are
    // asked to take it.
    for (auto& chunk : small.chunks) chunk.size = 512;
    auto too_small = Take(small.allocate(k.manager().impl().allocator));
    auto bad = std::make_shared<const TensorSet>(good.layout, good.ddr_allocation, std::move(too_small));
    EXPECT_EQ(FirstMessage(c->impl->assign_tensor_set(mx::kAdapterA, bad)),
              "Incompatible chunk allocation; chunk too small");
    // The previous set is not put back: the category was bound before the call and is unbound
    // after it.
    EXPECT_EQ(BindingOf(*c->impl, mx::kAdapterA), Unbound(*c->impl));
    // A later run is refused with a clear message instead of running on a mixture of two sets.
    EXPECT_EQ(RunS0(*c), kUnboundRun);
  });
}

TEST(TensorSetCheckpointTest, BindingRefusals) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/true, /*swappable=*/false);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    // Kept in a variable so that `bound` stays valid and the record can be compared with it after
    // the refusals.
    const SetLock recorded = Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    const TensorSet& bound = SetOf(recorded);
    const Binding before = BindingOf(*c->impl, mx::kAdapterA);
    // One region offset differs: the layouts differ.
    auto moved = std::make_shared<TensorSetLayout>(*bound.layout);
    // Shifts one region by 512 in a copy of the layout. The layout the schedules are bound to
    // stays as it is, and the difference is enough to change the hash.
    moved->targets[0].dbn_targets[0].regions[0].first.offs += 512;
    auto other = Take(moved->allocate(k.manager(), nullptr));
    EXPECT_EQ(FirstMessage(c->impl->assign_tensor_set(mx::kAdapterA, other)),
              "TensorSetLayout hashes didn't match when assigning adapter_a");
    // A layout mismatch is found before anything is unbound, so the earlier binding survives.
    // Compare AFailedBindingLeavesNoScheduleOnEitherSet, where the refusal comes later and the
    // category ends up unbound.
    EXPECT_EQ(BindingOf(*c->impl, mx::kAdapterA), before);
    EXPECT_EQ(FirstMessage(c->impl->assign_tensor_set("adapter_z", other)),
              "TensorSet adapter_z not found among schedules");
    // A set of the other category is laid out differently.
    const SetLock of_b = Take(c->create_dummy_tensor_set_checkpoint(k.manager(), mx::kAdapterB));
    EXPECT_EQ(FirstMessage(c->activate_tensor_set_checkpoint(k.manager(), of_b, mx::kAdapterA)),
              "TensorSetLayout hashes didn't match when assigning adapter_a");
    // A refused activation must change neither the record nor the schedules; otherwise a later
    // deactivation would act on a set that was never bound.
    EXPECT_EQ(Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA)), recorded);
    EXPECT_EQ(BindingOf(*c->impl, mx::kAdapterA), before);
    // An unknown category is an error when assigning but is ignored when unassigning. An exception
    // here would fail the child.
    c->impl->unassign_tensor_set("adapter_z");  // nothing to unbind
  });
}

// Shards "a.safetensors" (a_ddr, a_g0) and "b.safetensors" (a_ddr again).
std::string WriteTwiceDirectory(SetsCase& k) {
  const std::string d = k.dir.File("twice");
  std::filesystem::create_directories(d);
  mf::write_sharded_checkpoint(
      d, {{"a.safetensors", mf::packed({k.entry("a_ddr", "a_ddr", 1), k.entry("a_g0", "a_g0", 3)})},
          {"b.safetensors", mf::packed({k.entry("a_ddr", "a_ddr", 2)})}});
  return d;
}

// Every shard is checked before the first byte is written: the second
// shard's refusal comes before the first shard's writes, and the load says
// that the old values were kept.
TEST(TensorSetCheckpointTest, AFailedLoadWritesNothing) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/false, /*swappable=*/false);
    const std::string dir = WriteTwiceDirectory(k);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    const SetLock a = Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    // The log starts after the checkpoint is built, so that the writes made during setup are not
    // counted against the load.
    StartCallLog();
    const qv::Result<void> loaded = a->write()->load(k.manager(), dir, false);
    const std::vector<std::string> log = CallLog();
    ASSERT_FALSE(loaded.is_ok());
    // The messages run from the outermost to the cause: the reload, the shard, then the repeated
    // tensor. The shard named is the second one, because "a_ddr" is still new when "a.safetensors"
    // is checked.
    EXPECT_EQ(loaded.error()->messages(),
              (std::vector<std::string>{
                  qv::format("Reloading tensor-set checkpoint \"{}\" failed before anything was written: the old "
                             "weights were kept",
                             dir),
                  "Failed to load checkpoint file \"b.safetensors\"!",
                  "Checkpoint contains multiple values for \"a_ddr\"!"}));
    // Counting device calls proves more than reading the bytes back, since a write of equal values
    // would not show in the bytes.
    EXPECT_EQ(CountCalls(log, "zunta_set_raw_data"), 0);
    // values_lost tells whether a load has damaged the old weights. It has to stay false here, in
    // line with the message that they were kept.
    EXPECT_FALSE(a->read()->get_const_impl()->values_lost->load());
  });
}

// A set whose load fails, by error or by the reader's exception, gives its
// memory back.
TEST(TensorSetCheckpointTest, AFailedCreationGivesTheMemoryBack) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/false, /*swappable=*/false);
    // One of the three tensors gives a load that returns an error, while the empty directory below
    // makes the reader throw. The two leave the creation by different ways, and both have to
    // release the new set.
    const std::string part = k.write_file("part", {k.entry("a_ddr", "a_ddr", 1)});
    const std::string empty = k.dir.File("empty");
    std::filesystem::create_directories(empty);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    // The totals are taken after the checkpoint is built, so they already include the two sets
    // that came with it.
    const uint64_t ddr = k.manager().total_ddr_bytes_allocated();
    const uint64_t hbm = k.manager().total_hbm_bytes_allocated();
    EXPECT_EQ(MessageOf(c->create_tensor_set_checkpoint(k.manager(), mx::kAdapterA, part)),
              qv::format("Checkpoint at \"{}\" was missing weight symbols: [\"a_g0\", \"a_g1\"]", part));
    EXPECT_THROW((void)c->create_tensor_set_checkpoint(k.manager(), mx::kAdapterA, empty), std::runtime_error);
    EXPECT_EQ(k.manager().total_ddr_bytes_allocated(), ddr);
    EXPECT_EQ(k.manager().total_hbm_bytes_allocated(), hbm);
    // Still the two sets built with the checkpoint, one per category; neither failed creation left
    // a record.
    EXPECT_EQ(c->tensor_set_checkpoints.size(), 2u);
    const SetLock kept = Take(c->create_dummy_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    EXPECT_GT(k.manager().total_ddr_bytes_allocated(), ddr);  // the measure sees a set's memory
    EXPECT_GT(k.manager().total_hbm_bytes_allocated(), hbm);
  });
}

struct LoadCase {
  const char* name;
  // Writes the directory; returns its path ("" for none).
  std::function<std::string(SetsCase&)> write;
  // "DIR" stands for the path returned by `write`, which is known only at run time.
  std::vector<std::string> want;  // messages below the load's own, outermost first
};

TEST(TensorSetCheckpointTest, LoadMessages) {
  const std::vector<LoadCase> cases = {
      {"empty path before any load", [](SetsCase&) { return std::string(); },
       {"no checkpoint directory given and none loaded before"}},
      {"missing targets",
       [](SetsCase& k) { return k.write_file("part", {k.entry("a_ddr", "a_ddr", 1)}); },
       {"Checkpoint at \"DIR\" was missing weight symbols: [\"a_g0\", \"a_g1\"]"}},
      {"tensor of another category",
       [](SetsCase& k) { return k.write_file("other", {k.entry("b_w", "b_t0", 1)}); },
       {"Failed to load checkpoint file \"model.safetensors\"!", "Tensor b_w is not in TensorSet"}},
      {"escaping shard name",
       [](SetsCase& k) {
         // The shard name "../x.safetensors" resolves to the parent of this directory, which is
         // still inside the temporary one. Such a name has to be refused before the file is read,
         // even though it could be found there.
         const std::string d = k.dir.File("escape");
         std::filesystem::create_directories(d);
         mf::write_sharded_checkpoint(d, {{"../x.safetensors", mf::packed({k.entry("a_ddr", "a_ddr", 1)})}});
         return d;
       },
       {"Failed to load checkpoint file \"../x.safetensors\"!",
        "Shard file name \"../x.safetensors\" of the checkpoint index is absolute or leaves the checkpoint "
        "directory!"}},
      {"one target twice", WriteTwiceDirectory,
       {"Failed to load checkpoint file \"b.safetensors\"!", "Checkpoint contains multiple values for \"a_ddr\"!"}},
      {"entry shorter than its shape",
       [](SetsCase& k) {
         mf::SafetensorsEntrySpec shorter = k.entry("a_ddr", "a_ddr", 1);
         // Halves the data but leaves the shape at [64], so the entry spans 128 bytes where its
         // type and shape take 256.
         shorter.bytes.resize(shorter.bytes.size() / 2);
         return k.write_file("shorter", {shorter});
       },
       {"Failed to load checkpoint file \"model.safetensors\"!",
        "Tensor \"a_ddr\" in safetensors file \"DIR/model.safetensors\" spans 128 bytes, but its dtype F32 and "
        "shape [64] take 256 bytes"}},
  };
  for (const LoadCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    // Each case gets its own child and checkpoint, so that "none loaded before" holds for the
    // empty path whatever the other cases do.
    ExpectPassesInChild([&] {
      SetsCase k(/*mock=*/false, /*swappable=*/false);
      const std::string dir = lc.write(k);
      runtime::WriteGuard<Checkpoint> c = k.lock->write();
      const SetLock a = Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
      const qv::Result<void> loaded = a->write()->load(k.manager(), dir, false);
      std::vector<std::string> got = loaded.is_ok() ? std::vector<std::string>{} : loaded.error()->messages();
      for (std::string& m : got) {
        // Replaces the first occurrence in each message. The check for an empty path is needed
        // because find("") succeeds at position 0 and would put "DIR" in front of the text.
        if (const size_t at = m.find(dir); !dir.empty() && at != std::string::npos) m.replace(at, dir.size(), "DIR");
      }
      std::vector<std::string> want = {"Reloading tensor-set checkpoint \"DIR\" failed before anything was written: "
                                       "the old weights were kept"};
      if (dir.empty()) want.front() = "Reloading tensor-set checkpoint \"\" failed before anything was written: "
                                      "the old weights were kept";
      want.insert(want.end(), lc.want.begin(), lc.want.end());
      // The whole chain is compared, so an additional or missing level of context fails the case
      // too.
      EXPECT_EQ(got, want);
      EXPECT_EQ(a->read()->path(), "");  // a failed load keeps the stored path
    });
  }
}

TEST(TensorSetCheckpointTest, UnusedTensorsAndTargetsOnlyWarn) {
  const qv::testing::ChildResult r = ExpectPassesInChild([] {
    SetsCase k(/*mock=*/false, /*swappable=*/false);
    // The first three entries fill the whole set. "zz" has the size of a_ddr but matches no
    // target, and it must not make the load fail.
    const std::string dir = k.write_file("extra", {k.entry("a_ddr", "a_ddr", 1), k.entry("a_g0", "a_g0", 2),
                                                   k.entry("a_g1", "a_g1", 3), k.entry("zz", "a_ddr", 4)});
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    const SetLock a = Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    // One write lock covers both loads and the direct call on the implementation below.
    runtime::WriteGuard<TensorSetCheckpoint> set = a->write();
    ASSERT_TRUE(set->load(k.manager(), dir, false).is_ok());
    // Empty path: the same directory again.
    ASSERT_TRUE(set->load(k.manager(), "", false).is_ok());
    EXPECT_EQ(set->path(), dir);
    // A target the caller does not expect is skipped.
    TensorSetCheckpointImpl& impl = const_cast<TensorSetCheckpointImpl&>(*set->get_const_impl());
    QueueBalancer balancer;
    // The map holds the targets the caller expects, each false until it is found. a_ddr is left
    // out on purpose: the shard has it, so it is skipped with a warning, and the map must not gain
    // an entry for it.
    std::map<std::string, bool> used = {{"a_g0", false}, {"a_g1", false}};
    ASSERT_TRUE(impl.load_safetensors_shard(dir + "/model.safetensors", balancer, false, used).is_ok());
    // Waits for the work handed to the balancer, so that nothing is still running when the test
    // goes on to release the set.
    balancer.wait();
    EXPECT_EQ(used, (std::map<std::string, bool>{{"a_g0", true}, {"a_g1", true}}));
  });
  // Two different warnings are expected: "Unused key" for a name the set does not know, and
  // "Unused checkpoint tensor" for a known target that the caller did not ask for.
  EXPECT_NE(r.err.find("[mox_api][warn]: Unused key zz\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[mox_api][warn]: Unused checkpoint tensor a_ddr\n"), std::string::npos) << r.err;
}

TEST(TensorSetCheckpointTest, FacadeRefusals) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/true, /*swappable=*/true);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    const SetLock a = Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    EXPECT_EQ(FirstMessage(a->read()->save(k.dir.path())), "Checkpoint saving unimplemented");
    // Copies of a swappable implementation are refused.
    TensorSetCheckpoint copy = TensorSetCheckpointCreationForTests::wrap(
        qv::indirect<TensorSetCheckpointImpl>(std::in_place, *a->read()->get_const_impl()));
    // `copy` wraps a copied implementation, and this overload takes the original to initialise
    // from. The refusal comes as an error result, after which the copy still has an id of its own
    // and no HBM copy.
    EXPECT_EQ(FirstMessage(copy.init(k.manager(), *a->read()->get_const_impl())),
              "Swappable TensorSetCheckpointImpl is not implemented yet");
    EXPECT_NE(copy.id(), a->read()->id());
    EXPECT_FALSE(copy.has_hbm_copy());
    // A swappable one needs the memory-copy program, which the facade's own
    // init does not pass.
    EXPECT_EQ(FirstMessage(copy.init(k.manager(), true)),
              "A swappable tensor-set checkpoint needs the session's memory-copy program");
  });
}

TEST(TensorSetCheckpointTest, EveryOperationIsRefusedInAMultiProcessRun) {
  ExpectPassesInChild([] {
    SetsCase k(/*mock=*/true, /*swappable=*/false);
    runtime::WriteGuard<Checkpoint> c = k.lock->write();
    const SetLock a = Take(c->get_tensor_set_checkpoint(k.manager(), mx::kAdapterA));
    // Switched on only after the checkpoint and `a` exist, because the calls that provide them are
    // themselves refused in a multi-process run.
    mpi_dispatcher.write()->enabled = true;
    ::setenv("PMI_SIZE", "2", 1);
    // Unlike an empty string, "no exception" shows plainly in a failure which call went through.
    auto text = [](const std::function<void()>& call) {
      try {
        call();
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
      return std::string("no exception");
    };
    MoxMemoryManager& m = k.manager();
    // The names double as expected text, since the refusal quotes the operation. The arguments are
    // ones the calls can take, apart from the directory "d", which does not exist; the refusal has
    // to come before it is looked at.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"create_dummy_tensor_set_checkpoint", [&] { (void)c->create_dummy_tensor_set_checkpoint(m, mx::kAdapterA); }},
        {"create_tensor_set_checkpoint", [&] { (void)c->create_tensor_set_checkpoint(m, mx::kAdapterA, "d"); }},
        {"get_tensor_set_checkpoint", [&] { (void)c->get_tensor_set_checkpoint(m, mx::kAdapterA); }},
        {"activate_tensor_set_checkpoint", [&] { (void)c->activate_tensor_set_checkpoint(m, a, mx::kAdapterA); }},
        {"deactivate_tensor_set_checkpoint", [&] { c->deactivate_tensor_set_checkpoint(m, mx::kAdapterA); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(text(call), "[mox_api][error]: " + name + ": not implemented");
    // The refused calls, the deactivation included, left the records of both categories in place.
    EXPECT_EQ(c->tensor_set_checkpoints.size(), 2u);
  });
}

}  // namespace
}  // namespace test
}  // namespace kivo::mox_api

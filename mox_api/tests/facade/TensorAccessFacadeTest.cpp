// The checkpoint facade's tensor copies, symbol and schedule queries: the
// single-process path forwards to the implementation; in scale-out mode a
// name that does not fit a request, a leader tensor without memory and a
// leader failure are refused before anything is sent to a follower.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/facade/FollowerTensors"
#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/facade/FacadeFixture.h"
#include "mox_api/tests/session/SessionFixture.h"

namespace kivo::mox_api::test {
namespace {

using Id = runtime::physical_tensor_id_t;

std::string Text(const qv::Result<void>& r) { return r.is_ok() ? "ok" : qv::format("{}", *r.error()); }

TEST(TensorAccessFacadeTest, SingleProcessForwardsToTheImplementation) {
  // PMI_SIZE unset, 1, without leading digits, or 4 without the flag: all
  // single-process.
  for (const auto& [pmi_size, flag] : SingleProcessModes()) {
    SCOPED_TRACE(pmi_size == nullptr ? "unset" : pmi_size);
    InAccessCase(false, [&](AccessCase& c) {
      EnterScaleOut(pmi_size, flag);
      const Id h_id{c.s.program.tensor("h").id};
      CheckpointLock lock = Wrap(c);
      runtime::ReadGuard<Checkpoint> ckpt = lock->read();

      HostFloats in(Pattern(40));
      ASSERT_EQ(Text(ckpt->set_tensors({{"x", in.user()}})), "ok");
      HostFloats out(Floats(16, -1.0f));
      ASSERT_EQ(Text(ckpt->get_tensors({{"x", out.user()}})), "ok");
      EXPECT_EQ(out.values, in.values);
      EXPECT_EQ(FirstMessage(ckpt->get_tensors({{"nope", out.user()}})), "Unknown tensor \"nope\"!");

      auto ids = ckpt->symbol_name_to_ids("w_hbm");
      ASSERT_TRUE(ids.is_ok());
      ASSERT_EQ(ids->size(), 1u);
      EXPECT_EQ(*ckpt->symbol_id_to_name((*ids)[0]), "w_hbm");
      EXPECT_EQ((*ckpt->symbol_id_to_ctl((*ids)[0]))->shape[0], 1024u);

      // Intermediates: written by name, read back by local id.
      HostFloats h(Pattern(3));
      ASSERT_EQ(Text(ckpt->set_intermediate_tensors("s0", CheckpointImpl::UserTensors{{"h", h.user()}})), "ok");
      HostFloats back(Floats(16, -1.0f));
      ASSERT_EQ(Text(ckpt->get_intermediate_tensors("s0", CheckpointImpl::UserTensorsById{{h_id, back.user()}})),
                "ok");
      EXPECT_EQ(back.values, h.values);
      EXPECT_NE(ckpt->intermediate_tensor_layout("s0", "h"), nullptr);
      EXPECT_EQ(ckpt->intermediate_tensor_layout("nope", h_id), nullptr);
      EXPECT_EQ(*ckpt->schedule_instruction_count("s0"), 1u);
      auto outputs = ckpt->schedule_intermediate_outputs("s1", 0);
      ASSERT_TRUE(outputs.is_ok());
      EXPECT_EQ(outputs->at("y"), (std::vector<Id>{{c.s.program.tensor("y").id}}));
    });
  }
}

TEST(TensorAccessFacadeTest, FollowerQueriesOutsideScaleOutThrow) {
  InAccessCase(true, [](AccessCase& c) {
    CheckpointLock lock = Wrap(c);
    runtime::ReadGuard<Checkpoint> ckpt = lock->read();
    EXPECT_EQ(thrown_text([&] { (void)ckpt->scale_out_get_kivo_tensors("x"); }),
              "[mox_api][error]: scale_out_get_kivo_tensors: can't be used in non scale out mode");
    const std::string intermediate =
        "[mox_api][error]: scale_out_get_intermediate_kivo_tensors: can't be used in non scale out mode";
    EXPECT_EQ(thrown_text([&] { (void)ckpt->scale_out_get_intermediate_kivo_tensors("s0", "h"); }), intermediate);
    EXPECT_EQ(thrown_text([&] { (void)ckpt->scale_out_get_intermediate_kivo_tensors("s0", Id{1}); }), intermediate);
  });
}

// Names over 255 bytes would arrive cut, naming another tensor: refused
// before the broadcast (which, without MPI, this process could not make).
TEST(TensorAccessFacadeTest, LongNamesAreRefusedBeforeAnythingIsSent) {
  InAccessCase(true, [](AccessCase& c) {
    EnterScaleOut("2", true);
    CheckpointLock lock = Wrap(c);
    runtime::ReadGuard<Checkpoint> ckpt = lock->read();
    const std::string longest(255, 'n');
    const std::string too_long(300, 'n');
    const std::string refused_name = "The tensor name of 300 bytes does not fit its field of 256 bytes";
    const std::string refused_schedule = "The schedule name of 300 bytes does not fit its field of 256 bytes";
    struct Case {
      const char* what;
      std::function<qv::Result<std::vector<runtime::KivoTensor::Serialized>>()> call;
      std::string message;
    };
    const std::vector<Case> cases = {
        {"tensor", [&] { return ckpt->scale_out_get_kivo_tensors(too_long); }, refused_name},
        {"intermediate name", [&] { return ckpt->scale_out_get_intermediate_kivo_tensors("s0", too_long); },
         refused_name},
        {"intermediate schedule", [&] { return ckpt->scale_out_get_intermediate_kivo_tensors(too_long, longest); },
         refused_schedule},
        {"schedule by id", [&] { return ckpt->scale_out_get_intermediate_kivo_tensors(too_long, Id{1}); },
         refused_schedule},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      auto r = k.call();
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error()->messages().front().rfind(k.message, 0), 0u) << r.error()->messages().front();
    }
  });
}

// Leader failures in scale-out mode end the call before any follower is
// asked; reads have zeroed every buffer by then.
TEST(TensorAccessFacadeTest, LeaderFailuresEndTheCallBeforeTheFollowers) {
  InAccessCase(true, [](AccessCase& c) {
    EnterScaleOut("2", true);
    const Id h_id{c.s.program.tensor("h").id};
    CheckpointLock lock = Wrap(c);
    runtime::ReadGuard<Checkpoint> ckpt = lock->read();
    HostFloats buffer(Pattern(9));
    EXPECT_EQ(FirstMessage(ckpt->set_tensors({{"nope", buffer.user()}})), "Unknown tensor \"nope\"!");
    // (One key each: a known one would go on to ask the followers.)
    EXPECT_FALSE(ckpt->get_intermediate_tensors("s0", CheckpointImpl::UserTensors{{"nope", buffer.user()}}).is_ok());
    EXPECT_EQ(buffer.values, Floats(16, 0.0f));

    // By id, an unknown schedule is remembered, the followers are not asked
    // for it and the call ends with it; the read still zeroed the buffer.
    HostFloats by_id(Pattern(5));
    EXPECT_EQ(FirstMessage(ckpt->get_intermediate_tensors("nope", CheckpointImpl::UserTensorsById{{h_id, by_id.user()}})),
              "Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".");
    EXPECT_EQ(by_id.values, Floats(16, 0.0f));
    EXPECT_EQ(FirstMessage(ckpt->set_intermediate_tensors("nope", CheckpointImpl::UserTensorsById{{h_id, by_id.user()}})),
              "Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".");
    // Empty maps: by name nothing at all; by id only the allocator lookup.
    EXPECT_EQ(Text(ckpt->set_tensors({})), "ok");
    EXPECT_EQ(Text(ckpt->set_intermediate_tensors("s0", CheckpointImpl::UserTensors{})), "ok");
    EXPECT_EQ(Text(ckpt->set_intermediate_tensors("s0", CheckpointImpl::UserTensorsById{})), "ok");
  });
}

// The runtime hands out no tensor without memory, so the refusal of a
// leader tensor without allocations is met on the helper every path takes
// its allocator from.
TEST(TensorAccessFacadeTest, LeaderTensorsWithoutMemoryAreRefused) {
  const runtime::KivoTensor bare;
  EXPECT_EQ(thrown_text([&] { (void)follower_tensors_internal::leader_allocator(bare, "w"); }),
            "[mox_api][error]: Leader KivoTensor has no allocations for tensor: w");
  runtime::KivoTensor null_first;
  null_first.allocations.push_back(nullptr);
  EXPECT_EQ(thrown_text([&] { (void)follower_tensors_internal::leader_allocator(null_first, "h"); }),
            "[mox_api][error]: Leader KivoTensor has no allocations for tensor: h");
  InAccessCase(true, [](AccessCase& c) {
    auto x = c.ckpt->kivo_tensor("x");
    ASSERT_TRUE(x.is_ok());
    EXPECT_EQ(&follower_tensors_internal::leader_allocator(*x, "x"), &x->allocations.front()->allocator());
  });
}

// A follower's description is one tensor's serial form, exactly.
TEST(TensorAccessFacadeTest, FollowerDescriptionsDecodeToExactlyTheirBytes) {
  InAccessCase(true, [](AccessCase& c) {
    auto x = c.ckpt->kivo_tensor("x");
    ASSERT_TRUE(x.is_ok());
    std::vector<std::byte> bytes;
    x->serialize(bytes);
    auto whole = follower_tensors_internal::decode_description(bytes);
    ASSERT_TRUE(whole.is_ok()) << Message(whole);
    EXPECT_EQ(whole->allocations.size(), x->allocations.size());

    std::vector<std::byte> trailing = bytes;
    trailing.push_back(std::byte{0});
    auto extra = follower_tensors_internal::decode_description(trailing);
    ASSERT_FALSE(extra.is_ok());
    EXPECT_EQ(Message(extra), qv::format("A follower's tensor description of {} bytes holds 1 bytes after the tensor",
                                         trailing.size()));
    std::vector<std::byte> cut(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(follower_tensors_internal::decode_description(cut).is_ok());
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

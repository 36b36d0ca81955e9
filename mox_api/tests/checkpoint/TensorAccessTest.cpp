// Checkpoint tensor access: names resolved through the metadata's targets,
// reads and writes of one runtime call, the two-map forms over given device
// tensors, the validity marks a write makes (only once the data is on the
// device), symbol queries and intermediate tensors.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/layout/TensorLayout"

namespace kivo::mox_api::test {
namespace {

// s0 takes {"x", ""}, s1 {"h", "x"}: input flags (s0: x; s1: h, x).
TEST(TensorAccessTest, WritesMarkTheirTargetsAndReadTheFirstSymbol) {
  InAccessCase(false, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    global_session.profiler().start_profile();

    // An empty map moves nothing and opens no scope.
    EXPECT_TRUE(ckpt.set_tensors({}).is_ok());
    EXPECT_TRUE(ckpt.get_tensors({}).is_ok());
    EXPECT_EQ(EventsNamed("checkpoint_set_tensors"), 0u);

    // Two symbol targets: both written from one buffer, both marked.
    HostFloats both(Pattern(100));
    ASSERT_EQ(FirstMessage(ckpt.set_tensors({{"both", both.user()}})), "ok");
    EXPECT_EQ(EventsNamed("checkpoint_set_tensors"), 2u);  // begin and end
    EXPECT_EQ(Read(ckpt, "x"), both.values);
    EXPECT_EQ(Read(ckpt, "h"), both.values);
    EXPECT_TRUE(Valid(ckpt, 0, 0));
    EXPECT_TRUE(Valid(ckpt, 1, 0));
    EXPECT_TRUE(Valid(ckpt, 1, 1));
    EXPECT_EQ(Invalid(ckpt, 0), 0);
    EXPECT_EQ(Invalid(ckpt, 1), 0);

    // A read of a name with several targets reads the first one.
    HostFloats x_only(Pattern(7));
    ASSERT_TRUE(ckpt.set_tensors({{"x", x_only.user()}}).is_ok());
    EXPECT_EQ(Read(ckpt, "both"), x_only.values);

    // More targets than entries: every target lands (the transfers keep
    // seeing their names while the list of names grows).
    HostFloats many(Pattern(300));
    ASSERT_EQ(FirstMessage(ckpt.set_tensors({{"many", many.user()}, {"w_ddr", HostFloats(Pattern(0, 64)).user()}})),
              "ok");
    for (const char* name : {"x", "h", "y", "t"}) EXPECT_EQ(Read(ckpt, name), many.values) << name;
    global_session.profiler().end_profile();
  });
}

TEST(TensorAccessTest, RefusedWritesMarkNothing) {
  struct Case {
    const char* what;
    const char* bad_name;
    size_t floats;  // of the bad entry's buffer
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown name", "nope", 16, "Unknown tensor \"nope\"!"},
      {"argin target", "lr", 1, "set_tensors() support for checkpoint tensors with an argin target support TBD"},
      {"argin after a symbol", "mixed", 16,
       "set_tensors() support for checkpoint tensors with an argin target support TBD"},
      // "both" writes x too: which value x kept would depend on the map's order.
      {"a name and one of its targets", "both", 16,
       "set_tensors() got multiple values for \"x\": from \"both\" and from \"x\"!"},
      // The runtime refuses the write itself: a buffer of the wrong shape.
      {"failed write", "h", 3, "Cannot assign"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    InAccessCase(false, [&](AccessCase& c) {
      const CheckpointImpl& ckpt = *c.ckpt;
      HostFloats x(Pattern(1));
      HostFloats bad(Pattern(50, k.floats));
      const Floats x_before = Read(ckpt, "x");
      auto r = ckpt.set_tensors({{"x", x.user()}, {k.bad_name, bad.user()}});
      ASSERT_FALSE(r.is_ok());
      EXPECT_NE(qv::format("{}", *r.error()).find(k.message), std::string::npos) << qv::format("{}", *r.error());
      // Whatever the order of the entries, x holds nothing new and stays
      // unmarked, so a run would not start on it.
      EXPECT_FALSE(Valid(ckpt, 0, 0));
      EXPECT_FALSE(Valid(ckpt, 1, 1));
      EXPECT_EQ(Invalid(ckpt, 0), 1);
      EXPECT_EQ(Invalid(ckpt, 1), 2);
      EXPECT_EQ(Read(ckpt, "x"), x_before);
      // A later good write still marks.
      ASSERT_TRUE(ckpt.set_tensors({{"x", x.user()}}).is_ok());
      EXPECT_EQ(Invalid(ckpt, 0), 0);
    });
  }
}

TEST(TensorAccessTest, ReadsAndLookups) {
  InAccessCase(true, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    HostFloats out(Pattern(5));
    // An argin-only name is looked up as itself.
    EXPECT_EQ(FirstMessage(ckpt.get_tensors({{"lr", out.user()}})), "Unknown tensor \"lr\"!");
    EXPECT_EQ(Message(ckpt.kivo_tensor("lr")), "Unknown tensor \"lr\"!");
    EXPECT_EQ(ckpt.kivo_tensor_layout("nope"), nullptr);
    EXPECT_EQ(Message(ckpt.kivo_tensor("nope")), "Unknown tensor \"nope\"!");
    ASSERT_NE(ckpt.kivo_tensor_layout("x"), nullptr);
    EXPECT_EQ(ckpt.kivo_tensor_layout("x")->logical_layout.shape[0], 16u);
    ASSERT_TRUE(ckpt.kivo_tensor("both").is_ok());  // the first symbol target, "x"
    EXPECT_EQ(ckpt.kivo_tensor("both")->layout, ckpt.kivo_tensor("x")->layout);
    const std::set<std::string> names = ckpt.kivo_tensors();
    EXPECT_EQ(names, (std::set<std::string>{"aux", "g_a", "g_b", "h", "t", "w_ddr", "w_hbm", "x", "y"}));

    // Symbol ids are the runtime's; names come back without the prefix.
    auto ids = ckpt.symbol_name_to_ids("w_hbm");
    ASSERT_TRUE(ids.is_ok());
    ASSERT_EQ(ids->size(), 1u);
    EXPECT_EQ((*ids)[0].id, c.s.program.tensor("w_hbm").id);
    EXPECT_EQ(*ckpt.symbol_id_to_name((*ids)[0]), "w_hbm");
    ASSERT_TRUE(ckpt.symbol_id_to_ctl((*ids)[0]).is_ok());
    EXPECT_EQ((*ckpt.symbol_id_to_ctl((*ids)[0]))->shape[0], 1024u);
    EXPECT_EQ(Message(ckpt.symbol_name_to_ids("nope")), "No symbol with name nope");
    // Caller-given ids beyond the program are refused, not fatal.
    EXPECT_FALSE(ckpt.symbol_id_to_name(runtime::physical_tensor_id_t{1u << 30}).is_ok());
    EXPECT_FALSE(ckpt.symbol_id_to_ctl(runtime::physical_tensor_id_t{1u << 30}).is_ok());
  });
}

TEST(TensorAccessTest, StripDbnPrefixNamesTheExpectedPrefix) {
  InAccessCase(true, [](AccessCase& c) {
    // The same program seen as another program's checkpoint: every runtime
    // name lacks that prefix.
    auto info = std::make_shared<MLAppImpl::DbnInfo>(*c.app->dbn_info);
    info->symbol_prefix = "dbn_1_";
    c.ckpt->dbn_info = info;
    EXPECT_EQ(Message(c.ckpt->symbol_id_to_name(runtime::physical_tensor_id_t{0})),
              "Name does not start with expected prefix: \"dbn_1_\"");
  });
}

TEST(TensorAccessTest, MarksAreOncePerNameAndTheCountMayGoNegative) {
  InAccessCase(true, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    ckpt.mark_input_valid("x");
    ckpt.mark_input_valid("x");
    ckpt.mark_input_valid("nope");
    EXPECT_EQ(Invalid(ckpt, 0), 0);
    EXPECT_EQ(Invalid(ckpt, 1), 1);
    ckpt.mark_schedule_inputs_valid(std::string("nope"));
    EXPECT_EQ(Invalid(ckpt, 1), 1);
    ckpt.mark_schedule_inputs_valid(std::string("s1"));
    EXPECT_EQ(Invalid(ckpt, 1), 0);
    EXPECT_FALSE(Valid(ckpt, 1, 0));  // flags untouched
    ckpt.mark_input_valid("h");
    EXPECT_EQ(Invalid(ckpt, 1), -1);
    EXPECT_TRUE(ckpt.run({}, {}, "s1").is_ok());  // -1 still runs
    ckpt.mark_schedule_inputs_valid(qv::nullopt);
    EXPECT_EQ(Invalid(ckpt, 0), 0);
    EXPECT_EQ(Invalid(ckpt, 1), 0);
  });
}

// A tensor over part of "x" (16 floats): one shard of 4 elements at element
// `offset`, over the first 16 bytes of x's own memory.
runtime::KivoTensor PartOfX(const runtime::KivoTensor& x, uint64_t offset) {
  static const uint64_t kShard[] = {4};
  const uint64_t shape[] = {16};
  const uint64_t offsets[] = {offset};
  const qv::span<const uint64_t> offset_list[] = {offsets};
  const runtime::TensorLayout::ShardSpec shards[] = {{kShard, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  auto layout = runtime::TensorLayout::sharded_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, shards,
                                                      offset_list, x.layout->shard_pools);
  if (!layout.is_ok()) throw std::runtime_error(qv::format("{}", *layout.error()));
  auto tensor = runtime::KivoTensor::make_tensor(*layout, x.allocations);
  if (!tensor.is_ok()) throw std::runtime_error(qv::format("{}", *tensor.error()));
  return *tensor;
}

// A read buffer keeps none of its old bytes: the device read writes all of
// it, and where no device data arrives (mock mode, a read the runtime
// refuses) it reads zero. Both the map read and the one-name read (a run's
// output) keep this.
TEST(TensorAccessTest, ReadBuffersKeepNoOldBytes) {
  struct Case {
    const char* what;
    bool mock;
    std::vector<uint64_t> shape;  // of the caller's buffer; "x" is [16]
    const char* message;
    Floats expected;
  };
  const std::vector<Case> cases = {
      {"device read", false, {16}, "ok", Pattern(1)},
      {"mock mode", true, {16}, "ok", Floats(16, 0.0f)},
      // As many elements as "x", which the runtime refuses to fill.
      {"refused read", false, {4, 4}, "Cannot assign", Floats(16, 0.0f)},
      {"fewer elements", false, {3}, "Cannot assign", Floats(3, 0.0f)},
  };
  for (const Case& k : cases) {
    for (const bool one_name : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (one_name ? ", one-name read" : ", map read"));
      InAccessCase(k.mock, [&](AccessCase& c) {
        const CheckpointImpl& ckpt = *c.ckpt;
        HostFloats x(Pattern(1));
        ASSERT_TRUE(ckpt.set_tensors({{"x", x.user()}}).is_ok());
        Floats out(k.expected.size(), -1.0f);
        const CheckpointImpl::UserTensor buffer{
            runtime::ContiguousTensorLayout::owned(k.shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM),
            reinterpret_cast<std::byte*>(out.data())};
        auto r = one_name ? ckpt.get_tensor("x", buffer) : ckpt.get_tensors({{"x", buffer}});
        EXPECT_NE(FirstMessage(r).find(k.message), std::string::npos) << FirstMessage(r);
        EXPECT_EQ(out, k.expected);
      });
    }
  }
}

TEST(TensorAccessTest, TwoMapFormsUseTheGivenTensorsAndZeroWhatNoneCovers) {
  InAccessCase(false, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    HostFloats x(Pattern(1));
    ASSERT_TRUE(ckpt.set_tensors({{"x", x.user()}}).is_ok());
    auto own = ckpt.kivo_tensor("x");
    ASSERT_TRUE(own.is_ok());
    const CheckpointImpl::RuntimeTensors given = {{"x", {PartOfX(*own, 0), PartOfX(*own, 8)}}, {"h", {}}};

    HostFloats out(Floats(16, -1.0f));
    ASSERT_EQ(FirstMessage(ckpt.get_tensors({{"x", out.user()}}, given)), "ok");
    const Floats expected = {1, 2, 3, 4, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(out.values, expected);
    // An empty list reads all zeros.
    HostFloats h(Floats(16, -1.0f));
    ASSERT_TRUE(ckpt.get_tensors({{"h", h.user()}}, given).is_ok());
    EXPECT_EQ(h.values, Floats(16, 0.0f));
    // A name the map lacks.
    EXPECT_EQ(FirstMessage(ckpt.get_tensors({{"y", h.user()}}, given)), "No KivoTensors provided for tensor \"y\"!");
    EXPECT_EQ(FirstMessage(ckpt.get_tensors({{"nope", h.user()}}, given)), "Unknown tensor \"nope\"!");

    // A write through the first part changes only the elements it covers,
    // and marks the input.
    const CheckpointImpl::RuntimeTensors first_part = {{"both", {PartOfX(*own, 0)}}};
    HostFloats in(Pattern(50));
    ASSERT_EQ(FirstMessage(ckpt.set_tensors({{"both", in.user()}}, first_part)), "ok");
    const Floats written = {50, 51, 52, 53, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(Read(ckpt, "x"), written);
    EXPECT_TRUE(Valid(ckpt, 1, 0));  // "h", a target of "both"
    EXPECT_EQ(FirstMessage(ckpt.set_tensors({{"x", in.user()}}, first_part)),
              "No KivoTensors provided for tensor \"x\"!");
  });
}

TEST(TensorAccessTest, IntermediateTensorsAndInstructionQueries) {
  InAccessCase(false, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    HostFloats buffer(Pattern(1));
    const CheckpointImpl::UserTensors by_name = {{"h", buffer.user()}};
    const uint32_t h_id = c.s.program.tensor("h").id;
    const CheckpointImpl::UserTensorsById by_id = {{runtime::physical_tensor_id_t{h_id}, buffer.user()}};

    // An unknown schedule: null layouts, errors everywhere else, even for
    // empty maps.
    const std::string unknown = "Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".";
    EXPECT_EQ(ckpt.intermediate_tensor_layout("nope", "h"), nullptr);
    EXPECT_EQ(ckpt.intermediate_tensor_layout("nope", runtime::physical_tensor_id_t{h_id}), nullptr);
    EXPECT_EQ(Message(ckpt.intermediate_kivo_tensor("nope", "h")), unknown);
    EXPECT_EQ(FirstMessage(ckpt.set_intermediate_tensors("nope", CheckpointImpl::UserTensors{})), unknown);
    EXPECT_EQ(FirstMessage(ckpt.get_intermediate_tensors("nope", by_id)), unknown);
    EXPECT_EQ(Message(ckpt.schedule_instruction_count("nope")), unknown);
    EXPECT_EQ(Message(ckpt.schedule_intermediate_outputs("nope", 0)), unknown);

    // A logical tensor reached by name and by local id is the same memory.
    ASSERT_NE(ckpt.intermediate_tensor_layout("s0", "h"), nullptr);
    EXPECT_EQ(ckpt.intermediate_tensor_layout("s0", runtime::physical_tensor_id_t{h_id})->logical_layout.shape[0], 16u);
    ASSERT_EQ(FirstMessage(ckpt.set_intermediate_tensors("s0", by_name)), "ok");
    HostFloats back(Floats(16, 0.0f));
    ASSERT_EQ(FirstMessage(ckpt.get_intermediate_tensors(
                  "s0", CheckpointImpl::UserTensorsById{{runtime::physical_tensor_id_t{h_id}, back.user()}})),
              "ok");
    EXPECT_EQ(back.values, buffer.values);
    EXPECT_EQ(Read(ckpt, "h"), buffer.values);
    EXPECT_EQ(Invalid(ckpt, 1), 2);  // intermediate writes mark nothing
    ASSERT_TRUE(ckpt.intermediate_kivo_tensor("s1", runtime::physical_tensor_id_t{h_id}).is_ok());

    // One instruction each; its outputs by local id, without the prefix.
    EXPECT_EQ(*ckpt.schedule_instruction_count("s0"), 1u);
    auto outputs = ckpt.schedule_intermediate_outputs("s1", 0);
    ASSERT_TRUE(outputs.is_ok()) << Message(outputs);
    for (const auto& [name, ids] : *outputs) {
      EXPECT_EQ(name.rfind("dbn_", 0), std::string::npos) << name;
      for (auto id : ids) EXPECT_NE(ckpt.intermediate_tensor_layout("s1", id), nullptr) << name;
    }
    EXPECT_TRUE(outputs->contains("y"));
    EXPECT_EQ(outputs->at("y"), (std::vector<runtime::physical_tensor_id_t>{{c.s.program.tensor("y").id}}));
    EXPECT_EQ(Message(ckpt.schedule_intermediate_outputs("s1", 1)),
              "Schedule \"s1\" does not have an instruction 1!");
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

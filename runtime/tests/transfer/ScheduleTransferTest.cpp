// A schedule's tensors by id and name, and its intermediate tensors in
// scratch memory, moved through the runtime.
#include "runtime/tests/transfer/TransferFixture.h"

namespace kivo::runtime::test {
namespace {

// These tests move a schedule's tensors by id or by name through the schedule's own calls. SetUp
// builds a program with two user tensors, x and y, and one intermediate tensor, t, then starts a
// real runtime and allocates only x and y. The tensor t lives in the runtime's scratch memory
// instead, and is reached through the intermediate calls, which accept ordinary tensors as well.
// Each call resolves its keys before it moves anything.
class ScheduleTransferTest : public TransferTest {
 protected:
  void SetUp() override {
    ProgramBuilder b;
    x_ = b.Symbol("x", {4}, 0);
    y_ = b.Symbol("y", {2, 2}, 64);
    t_ = b.Symbol("t", {8}, 0x1000, /*user=*/false);
    b.p.main_schedule.CallSection({0, {b.Arg(x_, 0), b.Arg(y_, 1), b.Arg(t_, 1)}});
    KivoRuntimeParameters params = Params();
    // The test by name writes fp64 host data to an fp32 tensor, which relies on this conversion.
    params.runtime_dtype_conversion = true;
    started_.emplace(Start(b.p, /*mock=*/false, params));
    schedule_ = runtime().schedule("");
    ASSERT_TRUE(schedule_->allocate_tensor(allocator(), physical_tensor_id_t{x_}).is_ok());
    ASSERT_TRUE(schedule_->allocate_tensor(allocator(), physical_tensor_id_t{y_}).is_ok());
  }

  uint32_t x_ = 0, y_ = 0, t_ = 0;
  // Borrowed from the runtime in started_, so it is valid only as long as that runtime is.
  KivoSchedule* schedule_ = nullptr;
};

TEST_F(ScheduleTransferTest, ByIdAndByNameInOneRuntimeCall) {
  std::vector<float> x = Iota(4, 1), y = Iota(4, 10);
  const std::vector<std::pair<physical_tensor_id_t, void*>> by_id = {{{x_}, x.data()}, {{y_}, y.data()}};
  ASSERT_EQ(Message(schedule_->set_tensors(by_id, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(Device<float>(*schedule_->tensor(physical_tensor_id_t{y_})->allocations[0], 4), y);

  // By name with an explicit host layout of another shape and element type.
  std::vector<double> wide = {1.5, 2.5, 3.5, 4.5};
  // The host side is [4, 1] in fp64 and the tensor [4] in fp32: both have four elements. Values
  // such as 1.5 are exact in both types, so the read-back can be compared for equality.
  auto fp64 = ContiguousTensorLayout::owned(std::vector<uint64_t>{4, 1}, TENSOR_DTYPE_FP64, TENSOR_MORDER_RM);
  const std::vector<std::pair<std::string, KivoSchedule::HostData>> by_name = {
      {"x", {fp64, reinterpret_cast<std::byte*>(wide.data())}}};
  ASSERT_EQ(Message(schedule_->set_tensors(by_name, 0, nullptr, nullptr)), "ok");
  std::vector<float> back(4);
  const std::vector<std::pair<std::string, void*>> read = {{"x", back.data()}};
  // Without a host layout the data arrives in the tensor's own element type, so four floats are
  // enough room.
  ASSERT_EQ(Message(schedule_->get_tensors(read, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(back, (std::vector<float>{1.5, 2.5, 3.5, 4.5}));

  // The intermediate forms reach ordinary tensors too.
  std::vector<float> again(4);
  const std::vector<std::pair<std::string, void*>> through = {{"x", again.data()}};
  ASSERT_EQ(Message(schedule_->get_intermediate_tensors(through, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(again, back);
}

TEST_F(ScheduleTransferTest, AnUnknownKeyMovesNothing) {
  std::vector<float> x = Iota(4), y = Iota(4);
  const std::vector<std::pair<physical_tensor_id_t, void*>> pairs = {
      {{x_}, x.data()}, {{y_}, y.data()}, {{99}, x.data()}};
  // Clearing comes first so that transfers made earlier do not count. The unknown id 99 is last in
  // the list, so an empty log shows that the two valid keys before it were not moved either.
  sim().zunta_sim_clear_call_log();
  sim().zunta_sim_enable_call_log(true);
  const std::string message = Message(schedule_->set_tensors(pairs, 0, nullptr, nullptr));
  sim().zunta_sim_enable_call_log(false);
  // A search that may match only at position 0 is a prefix test. It leaves the printed form of the
  // id open.
  EXPECT_EQ(message.rfind("Schedule \"\" does not have a physical tensor with id", 0), 0u) << message;
  EXPECT_EQ(call_log(), "");
  // An empty list still goes to the runtime: one batched call of nothing.
  sim().zunta_sim_enable_call_log(true);
  EXPECT_EQ(Message(schedule_->get_tensors(std::vector<std::pair<physical_tensor_id_t, void*>>{}, 0, nullptr,
                                           nullptr)),
            "ok");
  sim().zunta_sim_enable_call_log(false);
  // The log was empty before this call, so the whole text can be compared without clearing it
  // again.
  EXPECT_EQ(call_log(), "zunta_get_raw_data(entries=0, async=0, queue=0)\n");
}

TEST_F(ScheduleTransferTest, IntermediateTensorsLiveInScratch) {
  // An unknown id gives a null layout, not an error, so callers have to check the pointer.
  EXPECT_EQ(schedule_->intermediate_tensor_layout(physical_tensor_id_t{77}), nullptr);
  ASSERT_NE(schedule_->intermediate_tensor_layout(physical_tensor_id_t{t_}), nullptr);
  auto tensor = schedule_->intermediate_tensor(physical_tensor_id_t{t_});
  ASSERT_TRUE(tensor.is_ok()) << qv::format("{}", *tensor.error());
  const auto& scratch = runtime().scratch(ScratchAllocationKind::kNonHBM);
  ASSERT_NE(scratch, nullptr);
  // Scratch holds intermediates at planned offsets, so the tensor's address must be the scratch
  // base plus its own offset.
  const uint64_t offset = schedule_->scratch_allocations().begin()->second.offsets().at({t_});
  EXPECT_EQ(tensor->allocations[0]->address(), scratch->allocations[0]->address() + offset);

  std::vector<float> t = Iota(8, 3);
  const std::vector<std::pair<physical_tensor_id_t, void*>> write = {{{t_}, t.data()}};
  ASSERT_EQ(Message(schedule_->set_intermediate_tensors(write, 0, nullptr, nullptr)), "ok");
  // Reading device memory directly proves that the write reached scratch. The read by name after
  // it could otherwise agree with a write that went to the wrong place.
  EXPECT_EQ(Device<float>(*tensor->allocations[0], 8), t);
  std::vector<float> back(8);
  const std::vector<std::pair<std::string, void*>> read = {{"t", back.data()}};
  ASSERT_EQ(Message(schedule_->get_intermediate_tensors(read, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(back, t);
  // Not by the ordinary lookups.
  const std::vector<std::pair<std::string, void*>> plain = {{"t", back.data()}};
  // The name exists but belongs to an intermediate tensor, so the ordinary call fails even though
  // the one above succeeded.
  EXPECT_FALSE(schedule_->get_tensors(plain, 0, nullptr, nullptr).is_ok());
}

}  // namespace
}  // namespace kivo::runtime::test

// Views of user tensors without a device: validation's refusals that come
// before any schedule is read, and slicing.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxTensor"
#include "kivo/mox_api/ValidatedMoxTensorMetadata"

namespace kivo::mox_api {
namespace {

// The [3, 64, 32] stack of three [64, 32] experts.
MoxTensorMetadata ExpertStack() {
  // The unset map entry marks the dimension that picks a component; 0 and 1 name the component's
  // own dimensions. Element [2, r, c] of the stack is thus element [r, c] of "e2".
  return MoxTensorMetadata({3, 64, 32}, {"expert", "row", "col"}, {qv::nullopt, 0, 1},
                           {{{0}, "e0"}, {{1}, "e1"}, {{2}, "e2"}});
}

// A checkpoint of a program that knows no tensors; validation refuses before
// it would read a schedule.
struct BareCheckpoint {
  MLAppImpl app;
  // Declared after app because members are initialized in this order and the initializer uses app.
  qv::indirect<CheckpointImpl> checkpoint;
  // The comma operator sets the path before the checkpoint is constructed, so that a refusal can
  // name "m.dbn".
  BareCheckpoint() : checkpoint((app.dbn_info->path = "m.dbn", app.construct_checkpoint(""))) {}
};

// Needs at least one message, so callers use it on failed results only.
std::string FirstMessage(qv::Error const& e) { return e.messages().front(); }

// Each case gets past the checks whose messages stand above its own. The third also names tensors
// the program lacks, yet the gap at index [0] is reported first; the last is well formed and fails
// only on the lookup of "e0".
TEST(ValidatedMoxTensorMetadataTest, RefusalsInCheckOrder) {
  BareCheckpoint bare;
  struct Case {
    MoxTensorMetadata metadata;
    std::string message_start;
  };
  // Two such extents multiply to 2^66, which wraps to 0 in 64 bits. Without an overflow check the
  // metadata would look like one with no components, which validation accepts.
  const uint64_t big = uint64_t{1} << 33;
  std::vector<Case> cases = {
      {MoxTensorMetadata({3, 64, 32}, {}, {qv::nullopt, 0}, {}), "Metadata has 2 dimension map entries for 3"},
      {MoxTensorMetadata({big, big, 4}, {}, {qv::nullopt, qv::nullopt, 0}, {}),
       "Metadata component count overflows 64 bits!"},
      {MoxTensorMetadata({3, 64, 32}, {}, {qv::nullopt, 0, 1}, {{{1}, "e1"}, {{2}, "e2"}}),
       "Metadata is missing component for index [0]!\nMetadata: MoxTensorMetadata"},
      {ExpertStack(),
       "MoxTensor given incompatible Checkpoint/Metadata pair. The metadata calls for a tensor \"e0\" that is not in "
       "the DBN \"m.dbn\"!"},
  };
  for (const Case& c : cases) {
    auto r = ValidatedMoxTensorMetadata::validate_metadata(*bare.checkpoint, "t", c.metadata);
    ASSERT_FALSE(r.is_ok()) << c.message_start;
    // Searching backwards from position 0 can match only there, so this is a prefix test; the full
    // message may go on, for example with the printed metadata.
    EXPECT_EQ(FirstMessage(*r.error()).rfind(c.message_start, 0), 0u) << FirstMessage(*r.error());
  }
}

// Also when the other component extents multiply past 64 bits: the count is
// 0 all the same.
TEST(ValidatedMoxTensorMetadataTest, ZeroExtentComponentDimensionHasNoComponents) {
  BareCheckpoint bare;
  const uint64_t big = uint64_t{1} << 33;
  // In the second case the running product passes 64 bits before the zero extent is reached, so
  // multiplying from left to right would report an overflow instead of a count of 0.
  const std::vector<MoxTensorMetadata> cases = {
      MoxTensorMetadata({0, 4}, {}, {qv::nullopt, 0}, {}),
      MoxTensorMetadata({big, big, 0, 4}, {}, {qv::nullopt, qv::nullopt, qv::nullopt, 0}, {}),
  };
  for (const MoxTensorMetadata& empty : cases) {
    auto r = ValidatedMoxTensorMetadata::validate_metadata(*bare.checkpoint, "t", empty);
    ASSERT_TRUE(r.is_ok()) << FirstMessage(*r.error());
    EXPECT_TRUE(r->logical_tensors->empty());
    EXPECT_TRUE(r->allocation_plan->plan_indices.empty());
    // Validation accepts empty metadata, but making a view of it throws instead of returning an
    // error. Another exception type would escape this handler and fail the test.
    try {
      (void)r->mox_tensor(*bare.checkpoint, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "[mox_api][error]: No physical tensors found");
    }
  }
}

// The fourth field goes in as 0. In the slices a view reports, it holds the full extent of the
// dimension: S(1, 2, 1, true) on three experts comes back as {1, 2, 1, 3, true}.
Slice S(uint64_t start, uint64_t stop, uint64_t step = 1, bool squeeze = false) {
  return Slice{start, stop, step, 0, squeeze};
}

// The plan, the allocations and the component tensors are all empty: slicing works on shapes and
// slices alone and touches no memory. The tests keep the checkpoint and the metadata alive as long
// as the view.
MoxTensor View(const CheckpointImpl& checkpoint, const MoxTensorMetadata& metadata) {
  return MoxTensor("t", checkpoint, metadata, std::make_shared<AllocationPlan const>(),
                   std::make_shared<MoxTensor::Allocations>(), {}, TENSOR_MORDER_RM);
}

TEST(MoxTensorSliceTest, IndexSliceDropsDimensionAndReSliceCarriesIt) {
  BareCheckpoint bare;
  MoxTensorMetadata stack = ExpertStack();
  MoxTensor view = View(*bare.checkpoint, stack);
  // The squeezed slice selects expert 1 and removes its dimension from the shape, while the other
  // two keep their full extent.
  std::vector<Slice> u = {S(1, 2, 1, true), S(0, 64), S(0, 32)};
  auto expert = view.slice(u);
  ASSERT_TRUE(expert.is_ok());
  EXPECT_EQ(expert->shape(), (std::vector<uint64_t>{64, 32}));
  // Three slices remain behind a shape of two dimensions. The squeezed one has to stay, since it
  // records which expert the view shows.
  ASSERT_EQ(expert->slices().size(), 3u);
  EXPECT_EQ(expert->slices()[0], (Slice{1, 2, 1, 3, true}));

  // Slices are counted against the visible dimensions, so the view wants two here, not the three
  // it stores.
  std::vector<Slice> wrong = {S(0, 64)};
  auto refused = expert->slice(wrong);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(FirstMessage(*refused.error()),
            "Exactly one slice must be provided per dimension! slice() called with 1 slices on a MoxTensor with 2 "
            "dimensions.");

  // These apply to rows and columns, and land in stored slices 1 and 2 behind the squeezed one.
  // Columns 0 to 30 in steps of 2 give 16 elements.
  std::vector<Slice> rows = {S(8, 16), S(0, 32, 2)};
  auto again = expert->slice(rows);
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(again->shape(), (std::vector<uint64_t>{8, 16}));
  EXPECT_EQ(again->slices()[0], expert->slices()[0]);
  EXPECT_EQ(again->slices()[1], (Slice{8, 16, 1, 64, false}));
  EXPECT_EQ(again->slices()[2], (Slice{0, 32, 2, 32, false}));
}

TEST(MoxTensorSliceTest, StepsComposeAndBadSlicesAreRefused) {
  BareCheckpoint bare;
  MoxTensorMetadata plain("w", std::vector<uint64_t>{30});
  MoxTensor view = View(*bare.checkpoint, plain);
  std::vector<Slice> step3 = {S(2, 29, 3)};  // 2, 5, ..., 26: 9 elements
  auto parent = view.slice(step3);
  ASSERT_TRUE(parent.is_ok());
  EXPECT_EQ(parent->shape(), (std::vector<uint64_t>{9}));
  // Parent elements 1, 3, 5 and 7 are tensor elements 5, 11, 17 and 23. The start becomes 2 + 1 *
  // 3 = 5 and the step 3 * 2 = 6, both in coordinates of the tensor.
  std::vector<Slice> step2 = {S(1, 9, 2)};
  auto child = parent->slice(step2);
  ASSERT_TRUE(child.is_ok());
  EXPECT_EQ(child->slices()[0].step, 6u);
  EXPECT_EQ(child->slices()[0].start, 2u + 3u);
  EXPECT_EQ(child->shape(), (std::vector<uint64_t>{4}));

  struct Bad {
    Slice u;
    std::string message;
  };
  // Bounds are checked against the parent's 9 elements, not the tensor's 30, so a stop of 10 is
  // already too far.
  for (const Bad& bad : {Bad{S(0, 9, 0), "slice() given step 0 for dimension 0"},
                         Bad{S(0, 10), "slice() given [0, 10) for dimension 0, which has 9 elements"},
                         Bad{S(5, 4), "slice() given [5, 4) for dimension 0, which has 9 elements"}}) {
    std::vector<Slice> u = {bad.u};
    auto r = parent->slice(u);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(FirstMessage(*r.error()), bad.message);
  }
}

// Two large steps, as a caller may give them for a dimension that keeps one
// element, multiply past 64 bits; the product once wrapped to 0 and the
// element count divided by it.
TEST(MoxTensorSliceTest, StepsWhoseProductPassesSixtyFourBitsKeepOneElement) {
  BareCheckpoint bare;
  MoxTensorMetadata plain("w", std::vector<uint64_t>{30});
  MoxTensor view = View(*bare.checkpoint, plain);
  const uint64_t big = uint64_t{1} << 32;
  // The step jumps past the end at once, so only element 7 is selected.
  std::vector<Slice> first = {S(7, 30, big)};
  auto parent = view.slice(first);
  ASSERT_TRUE(parent.is_ok());
  EXPECT_EQ(parent->shape(), (std::vector<uint64_t>{1}));
  std::vector<Slice> second = {S(0, 1, big)};
  auto child = parent->slice(second);
  ASSERT_TRUE(child.is_ok());
  EXPECT_EQ(child->shape(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(child->slices()[0].start, 7u);
  // The stop closes in on the single element. With one element left the step selects nothing
  // further, so the test asks only that it is not zero.
  EXPECT_EQ(child->slices()[0].stop, 8u);
  EXPECT_NE(child->slices()[0].step, 0u);
  // Slicing once more composes with the stored step and counts elements by it, which a step of 0
  // would break.
  std::vector<Slice> again = {S(0, 1)};
  auto grandchild = child->slice(again);
  ASSERT_TRUE(grandchild.is_ok());
  EXPECT_EQ(grandchild->shape(), (std::vector<uint64_t>{1}));
  // A start equal to the extent is allowed when the stop equals it too; the result is an empty
  // view, not a refusal.
  std::vector<Slice> none = {S(1, 1, big)};
  auto empty = parent->slice(none);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ(empty->shape(), (std::vector<uint64_t>{0}));
}

}  // namespace
}  // namespace kivo::mox_api

// Validation and view creation over the checkpoint test model's schedules:
// plain tensors, rank mismatches, split symbol groups, and views over the
// schedules' memory or fresh memory from the memory manager.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mox_api/tests/tensors/TensorsFixture.h"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api::test {
namespace {

// Finds the schedule that holds the tensor and copies the logical shape out of its layout. The map
// of holders is keyed by the plain name, the schedule by the prefixed symbol; an unknown name
// throws from at().
std::vector<uint64_t> ShapeOf(const CheckpointImpl& ckpt, const std::string& name) {
  const uint8_t holder = ckpt.dbn_info->tensor_schedules.at(name);
  auto layout = ckpt.schedule_states.at(holder)->schedule->tensor_layout(ckpt.dbn_info->symbol_prefix + name);
  const auto shape = layout->logical_layout.shape;
  return {shape.begin(), shape.end()};
}

// Takes one plain tensor through validation to a view, then changes one thing at a time: a rank
// that does not fit, and a tensor that cannot be used without the rest of its group.
TEST(ValidationTest, PlainTensorsGroupsAndRanks) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartCheckpointSession(dir, Options(/*mock=*/true));
    auto app = MakeCheckpointApp(s, false);
    auto ckpt = InitializedCheckpoint(s, app);

    MoxTensorMetadata plain("w_ddr", ShapeOf(*ckpt, "w_ddr"));
    auto v = ValidatedMoxTensorMetadata::validate_metadata(*ckpt, "w_ddr", plain);
    ASSERT_TRUE(v.is_ok()) << Message(*v.error());
    ASSERT_EQ(v->logical_tensors->size(), 1u);
    // A plain tensor has no dimension that picks a component, so its single component sits at the
    // empty index.
    EXPECT_TRUE(v->logical_tensors->contains({}));
    EXPECT_EQ(v->allocation_plan->plan_indices, (std::vector<uint32_t>{RowOf(s, "w_ddr")}));
    // Without a memory manager the view lies over the memory the schedule already uses.
    auto view = v->mox_tensor(*ckpt, nullptr);
    ASSERT_TRUE(view.is_ok()) << Message(*view.error());
    EXPECT_EQ(view->shape(), plain.shape);
    // The view points at this very checkpoint and holds no copy, so the checkpoint has to outlive
    // it.
    EXPECT_EQ(view->checkpoint(), &*ckpt);
    ASSERT_EQ(view->allocations()->allocations.size(), 1u);

    std::vector<uint64_t> deeper = plain.shape;
    // An extra extent of 1 leaves the number of elements as it was, so only the rank can cause the
    // refusal.
    deeper.push_back(1);
    MoxTensorMetadata wrong_rank("w_ddr", deeper);
    auto refused = ValidatedMoxTensorMetadata::validate_metadata(*ckpt, "w_ddr", wrong_rank);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(Message(*refused.error()),
              qv::format("MoxTensor given incompatible Checkpoint/Metadata pair. The metadata expects tensor \"w_ddr\" "
                         "to have {} dimensions, but the DBN \"{}\" gives this tensor {} dimensions!",
                         deeper.size(), s.dbn_path, plain.shape.size()));

    // Half of the symbol group "g".
    MoxTensorMetadata half("g_a", ShapeOf(*ckpt, "g_a"));
    // The name and the shape are right; what is refused is moving "g_a" without "g_b", which is
    // grouped with it.
    auto split = ValidatedMoxTensorMetadata::validate_metadata(*ckpt, "g_a", half);
    ASSERT_FALSE(split.is_ok());
    // The message names tensors by id, so the ids are taken from the program instead of being
    // fixed in the test.
    const uint32_t a = s.program.tensor("g_a").id;
    const uint32_t b = s.program.tensor("g_b").id;
    EXPECT_EQ(Message(*split.error()),
              qv::format("MoxTensor contains tensor \"g_a\" which contains tensor id {} that is grouped with tensor id "
                         "{}. Tensor id {} is not part of a tensor in the MoxTensor. MoxTensor containing only part "
                         "of a tensor group is not allowed!",
                         a, b, b));
  });
}

// Stacks both halves of the group into one view and makes it twice from the same validated
// metadata: once over fresh memory, once over the schedule's own.
TEST(ValidationTest, WholeGroupGetsOneFreshAllocation) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartCheckpointSession(dir, Options(/*mock=*/true));
    auto app = MakeCheckpointApp(s, false);
    auto ckpt = InitializedCheckpoint(s, app);
    std::vector<uint64_t> shape = ShapeOf(*ckpt, "g_a");
    // A stack has one component shape, so both tensors must agree on it.
    ASSERT_EQ(shape, ShapeOf(*ckpt, "g_b"));
    shape.insert(shape.begin(), 2);
    std::vector<qv::optional<uint64_t>> map = {qv::nullopt};
    // The loop runs after the leading 2 was inserted, hence the + 1. A component shape of [64]
    // gives the stack [2, 64] and the map {unset, 0}.
    for (uint64_t j = 0; j + 1 < shape.size(); ++j) map.push_back(j);
    MoxTensorMetadata group(shape, {}, map, {{{0}, "g_a"}, {{1}, "g_b"}});
    auto v = ValidatedMoxTensorMetadata::validate_metadata(*ckpt, "g", group);
    ASSERT_TRUE(v.is_ok()) << Message(*v.error());
    EXPECT_EQ(v->allocation_plan->plan_indices, (std::vector<uint32_t>{RowOf(s, "g_a"), RowOf(s, "g_b")}));
    auto fresh = v->mox_tensor(*ckpt, s.manager);
    ASSERT_TRUE(fresh.is_ok()) << Message(*fresh.error());
    const auto& parts = fresh->allocations()->allocations;
    ASSERT_EQ(parts.size(), 2u);
    // Two parts without a parent would also compare equal below, so a null parent is ruled out
    // first.
    ASSERT_NE(parts[0]->parent(), nullptr);
    // A shared parent shows that the group was allocated as one block and then divided, with "g_a"
    // placed before "g_b".
    EXPECT_EQ(parts[0]->parent(), parts[1]->parent());
    EXPECT_LT(parts[0]->address(), parts[1]->address());
    auto current = v->mox_tensor(*ckpt, nullptr);
    ASSERT_TRUE(current.is_ok()) << Message(*current.error());
    // The fresh view must not alias the schedule's memory. `fresh` is still alive here, which
    // keeps the reference `parts` valid.
    EXPECT_NE(current->allocations()->allocations[0]->address(), parts[0]->address());
  });
}

// A 2 x 2 grid of components naming four different tensors of two
// schedules: each index gets its own tensor's layout, physical tensors and
// memory, in index order.
TEST(ValidationTest, EachComponentIndexResolvesItsOwnTensor) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartCheckpointSession(dir, Options(/*mock=*/true));
    auto app = MakeCheckpointApp(s, false);
    auto ckpt = InitializedCheckpoint(s, app);
    // The map iterates in index order, [0, 0], [0, 1], [1, 0], [1, 1]. In that order the names are
    // not alphabetical, so code that sorted by name would pair indices with the wrong tensors.
    const std::map<std::vector<uint64_t>, std::string> grid = {
        {{0, 0}, "w_hbm"}, {{0, 1}, "g_b"}, {{1, 0}, "w_ddr"}, {{1, 1}, "g_a"}};
    // Two unset entries make both leading dimensions pick the component; only the last one, of 64
    // elements, belongs to the component itself.
    MoxTensorMetadata metadata({2, 2, 64}, {}, {qv::nullopt, qv::nullopt, 0}, grid);
    auto v = ValidatedMoxTensorMetadata::validate_metadata(*ckpt, "grid", metadata);
    ASSERT_TRUE(v.is_ok()) << Message(*v.error());
    EXPECT_EQ(v->allocation_plan->plan_indices,
              (std::vector<uint32_t>{RowOf(s, "w_hbm"), RowOf(s, "g_b"), RowOf(s, "w_ddr"), RowOf(s, "g_a")}));
    auto view = v->mox_tensor(*ckpt, nullptr);
    ASSERT_TRUE(view.is_ok()) << Message(*view.error());
    // Both sizes are asserted before the walk, since the loop advances two iterators by the length
    // of the grid and would otherwise run past an end.
    ASSERT_EQ(v->logical_tensors->size(), grid.size());
    ASSERT_EQ(view->component_tensors().size(), grid.size());
    auto entry = v->logical_tensors->begin();
    auto tensor = view->component_tensors().begin();
    for (const auto& [index, name] : grid) {
      SCOPED_TRACE(name);
      // The expected values come straight from the schedule that holds this tensor, looked up
      // separately for each name because the grid spans two schedules.
      const runtime::KivoSchedule& schedule =
          *ckpt->schedule_states.at(ckpt->dbn_info->tensor_schedules.at(name))->schedule;
      const std::string symbol = ckpt->dbn_info->symbol_prefix + name;
      EXPECT_EQ(entry->first, index);
      EXPECT_EQ(entry->second.layout, schedule.tensor_layout(symbol));
      EXPECT_EQ(entry->second.physical_tensors, schedule.component_physical_tensors(symbol));
      EXPECT_EQ(tensor->first, index);
      auto own = schedule.tensor(symbol);
      ASSERT_TRUE(own.is_ok()) << Message(*own.error());
      // Equal counts come first, as the loop indexes both lists with the same i.
      ASSERT_EQ(tensor->second.allocations.size(), own->allocations.size());
      for (size_t i = 0; i < own->allocations.size(); ++i) {
        // Equal addresses and pools show that the view uses the schedule's memory in place.
        EXPECT_EQ(tensor->second.allocations[i]->address(), own->allocations[i]->address());
        EXPECT_EQ(tensor->second.allocations[i]->pool(), own->allocations[i]->pool());
      }
      // Lookup by index must reach the same entry as iteration, not an equal one elsewhere.
      EXPECT_EQ(&view->component_tensors().at(index), &tensor->second);
      ++entry;
      ++tensor;
    }
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

// The metadata's read-only queries and the names of target types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox_api/tests/metadata/MetadataTestSupport.h"

namespace kivo::mox_api::test {
namespace {

using Type = MoxDbnTarget::Type;

TEST(MetadataQueriesTest, TargetsPartsAndTheWholeTable) {
  ScratchDir dir;
  MetadataBuilder b(3);
  b.graph("g", {}, {});
  b.parameter("w", {{"dbn_w"}, {"lr", "argin"}});
  b.parameter("empty", {});
  b.set("mox_metadata_version", 4);
  // Added in the order u1, u0, both naming "w" as their component; the parent list checked below
  // must still come out as u0, u1, so it follows name order and not the order of these calls.
  b.user_tensor("u1", {1}, {"d"}, {0}, {{{}, "w"}});
  b.user_tensor("u0", {1}, {"d"}, {0}, {{{}, "w"}});
  Attempt a = WriteAndRead(b, dir.File("m.dbn"));
  // Stops here on a failed read, since metadata stays null when the constructor throws and the
  // next line dereferences it.
  ASSERT_EQ(a.outcome, "ok");
  const MoxMetadata& m = *a.metadata;

  const std::vector<MoxDbnTarget> expected = {{"dbn_w", Type::kSymbol}, {"lr", Type::kArgin}};
  std::vector<MoxDbnTarget> targets = m.safetensor_to_dbn_targets("w");
  EXPECT_EQ(targets, expected);
  targets.clear();  // the caller's own copy
  EXPECT_EQ(m.safetensor_to_dbn_targets("w"), expected);
  EXPECT_TRUE(m.safetensor_to_dbn_targets("empty").empty());
  EXPECT_TRUE(m.safetensor_to_dbn_targets("no_such_tensor").empty());

  // Equal addresses show that the accessor hands out the member itself, not a copy.
  EXPECT_EQ(&m.all_checkpoint_symbols(), &m.checkpoint_targets);
  // Counts parameters, not targets: "w" with its two targets is one entry, and "empty" with none
  // is the other.
  EXPECT_EQ(m.all_checkpoint_symbols().size(), 2u);
  EXPECT_EQ(&m.tensors(), &m.user_tensors);

  std::vector<std::string> parents;
  for (const auto& parent : m.parent_tensor_names("w")) parents.push_back(*parent);
  EXPECT_EQ(parents, (std::vector<std::string>{"u0", "u1"}));
  // Names without parents share one empty list, and asking adds no entry.
  const auto& none = m.parent_tensor_names("no_such_tensor");
  EXPECT_TRUE(none.empty());
  // "dbn_w" is a target of "w", not a component of a user tensor, so it has no parents either.
  EXPECT_EQ(&none, &m.parent_tensor_names("dbn_w"));
  EXPECT_EQ(m.parent_tensors.count("no_such_tensor"), 0u);
}

TEST(MetadataQueriesTest, TargetTypesPrintByName) {
  // 7 matches no named enumerator, so it prints as the type's name with the number.
  EXPECT_EQ(qv::format("{} {} {}", Type::kSymbol, Type::kArgin, static_cast<Type>(7)),
            "kSymbol kArgin MoxDbnTarget::Type(7)");
}

}  // namespace
}  // namespace kivo::mox_api::test

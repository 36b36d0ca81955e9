// The merged symbols' name set: the same name refused a second time, names
// that differ only in length or in one byte kept apart, every name found again
// after the table grows and after copies and moves, and the names' bytes owned
// by the set rather than borrowed from the caller.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbn/MergeState"

namespace dbn_merge {
namespace {

using namespace std::string_view_literals;

std::vector<std::string> many_names(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("symbol_with_a_long_common_prefix_" + std::to_string(i));
  return names;
}

void expect_holds_exactly(const SymbolNameSet& set, const std::vector<std::string>& names) {
  EXPECT_EQ(set.size(), names.size());
  for (const std::string& name : names) EXPECT_TRUE(set.contains(name)) << name;
  EXPECT_FALSE(set.contains("symbol_with_a_long_common_prefix_"));
  EXPECT_FALSE(set.contains("not_there"));
}

TEST(SymbolNameSetTest, NamesThatDifferInLengthOrOneByteAreDistinct) {
  const std::vector<std::string_view> names = {""sv, "a"sv, "a\0"sv, "ab"sv, "b"sv, "\0"sv};
  SymbolNameSet set;
  for (std::string_view name : names) EXPECT_TRUE(set.insert(name)) << name.size();
  for (std::string_view name : names) EXPECT_FALSE(set.insert(name)) << name.size();
  for (std::string_view name : names) EXPECT_TRUE(set.contains(name)) << name.size();
  EXPECT_EQ(set.size(), names.size());
  EXPECT_FALSE(set.contains("ba"));
}

TEST(SymbolNameSetTest, EveryNameIsFoundAfterGrowthReserveCopyAndMove) {
  const std::vector<std::string> names = many_names(100000);
  SymbolNameSet grown;  // from empty, through every growth step
  for (const std::string& name : names) ASSERT_TRUE(grown.insert(name));
  expect_holds_exactly(grown, names);
  for (const std::string& name : names) ASSERT_FALSE(grown.insert(name));

  SymbolNameSet reserved;
  reserved.reserve(10);
  for (const std::string& name : names) ASSERT_TRUE(reserved.insert(name));
  reserved.reserve(names.size() * 4);  // rehashed while full
  expect_holds_exactly(reserved, names);

  SymbolNameSet copy(grown);
  expect_holds_exactly(copy, names);
  SymbolNameSet moved(std::move(grown));
  expect_holds_exactly(moved, names);
  EXPECT_TRUE(grown.empty());  // NOLINT(bugprone-use-after-move): left empty, usable
  EXPECT_TRUE(grown.insert(names[0]));
  EXPECT_TRUE(moved.contains(names[0]));
}

TEST(SymbolNameSetTest, TheSetOwnsItsNames) {
  SymbolNameSet set;
  {
    std::string name(300000, 'n');  // larger than one block of names
    std::string small = "transient";
    ASSERT_TRUE(set.insert(name));
    ASSERT_TRUE(set.insert(small));
    name.assign(name.size(), 'x');
    small = "overwrite";
  }
  EXPECT_TRUE(set.contains(std::string(300000, 'n')));
  EXPECT_TRUE(set.contains("transient"));
  EXPECT_FALSE(set.contains("overwrite"));
}

}  // namespace
}  // namespace dbn_merge

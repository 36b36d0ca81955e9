// The plan's id -> row table against a map given the same calls: ids set in
// any order, below, inside and above the range it was told to cover, and
// set again; ids never set have no row.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/PlanRowTable"

namespace kivo::mox_api::test {
namespace {

using runtime::physical_tensor_id_t;

struct Case {
  std::string what;
  std::pair<uint32_t, uint32_t> cover;              // [first, bound); empty: none
  std::vector<std::pair<uint32_t, uint32_t>> sets;  // id, row, in order
};

TEST(PlanRowTable, AnswersAsAMapGivenTheSameRows) {
  const std::vector<Case> cases = {
      {"nothing set", {10, 20}, {}},
      {"inside the cover", {10, 20}, {{10, 0}, {19, 1}, {14, 2}}},
      {"no cover, ascending", {0, 0}, {{5, 0}, {6, 1}, {9, 2}}},
      {"no cover, descending", {0, 0}, {{900, 0}, {400, 1}, {3, 2}, {0, 3}}},
      {"below and above the cover", {100, 110}, {{99, 0}, {110, 1}, {2, 2}, {5000, 3}, {100, 4}}},
      {"set again keeps the last row", {0, 8}, {{3, 0}, {4, 1}, {3, 2}, {3, 5}}},
      {"large ids", {4000000000u, 4000000004u}, {{4000000001u, 7}, {3999999990u, 8}}},
      // One past the largest id does not fit the id type.
      {"the largest id after others", {0, 0}, {{UINT32_MAX - 2, 0}, {UINT32_MAX, 1}, {UINT32_MAX - 1, 2}}},
      {"the largest id first", {0, 0}, {{UINT32_MAX, 0}, {UINT32_MAX - 3, 1}, {UINT32_MAX, 2}}},
  };
  for (const Case& c : cases) {
    PlanRowTable table;
    if (c.cover.second > c.cover.first) table.cover(physical_tensor_id_t{c.cover.first}, c.cover.second);
    std::map<uint32_t, uint32_t> expected;
    for (const auto& [id, row] : c.sets) {
      table.set(physical_tensor_id_t{id}, row);
      expected[id] = row;
    }
    EXPECT_EQ(table.size(), expected.size()) << c.what;
    EXPECT_EQ(table.empty(), expected.empty()) << c.what;
    // Every id near anything the case named: set or not, inside or outside.
    std::vector<uint32_t> probes = {0, 1, c.cover.first, c.cover.second};
    for (const auto& [id, row] : c.sets) probes.insert(probes.end(), {id - 1, id, id + 1});
    for (uint32_t id : probes) {
      const auto found = expected.find(id);
      const physical_tensor_id_t key{id};
      if (found == expected.end()) {
        EXPECT_FALSE(table.find(key).has_value()) << c.what << " id " << id;
        EXPECT_FALSE(table.contains(key)) << c.what << " id " << id;
        EXPECT_THROW((void)table.at(key), std::out_of_range) << c.what << " id " << id;
      } else {
        ASSERT_TRUE(table.find(key).has_value()) << c.what << " id " << id;
        EXPECT_EQ(*table.find(key), found->second) << c.what << " id " << id;
        EXPECT_EQ(table.at(key), found->second) << c.what << " id " << id;
      }
    }
  }
}

}  // namespace
}  // namespace kivo::mox_api::test

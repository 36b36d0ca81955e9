// The component-index map behind validations and views: whatever order keys
// arrive in, entries stay in index order, one per key, and lookups find
// exactly the keys added.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/mox_api/ComponentIndexMap"

namespace kivo::mox_api {
namespace {

using Key = std::vector<uint64_t>;

// Each key list goes into a fresh map, with `added` as the model beside it: the distinct keys in
// order of first arrival, which decide whether an insertion should succeed and which value must
// survive.
TEST(ComponentIndexMapTest, KeepsIndexOrderWhateverTheInsertionOrder) {
  struct Case {
    const char* what;
    std::vector<Key> keys;  // in insertion order; a repeat must be refused
    std::vector<Key> sorted;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"the scalar index", {{}}, {{}}},
      {"ascending", {{0}, {1}, {2}, {10}}, {{0}, {1}, {2}, {10}}},
      {"descending", {{3}, {2}, {1}, {0}}, {{0}, {1}, {2}, {3}}},
      {"mixed, with repeats", {{5}, {1}, {5}, {3}, {1}, {9}, {0}}, {{0}, {1}, {3}, {5}, {9}}},
      {"two dimensions, row-major", {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {"two dimensions, shuffled", {{1, 1}, {0, 1}, {1, 0}, {0, 0}, {0, 1}}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {"large after small indices", {{2, 0}, {10, 0}, {9, 99}}, {{2, 0}, {9, 99}, {10, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ComponentIndexMap<std::string> map;
    std::vector<Key> added;
    for (const Key& key : k.keys) {
      const bool fresh = std::find(added.begin(), added.end(), key) == added.end();
      // Numbered by the distinct keys so far, so a repeat offers a value unlike the stored one: in
      // "mixed, with repeats" the second {5} brings "v2" while the map holds "v0".
      const std::string value = "v" + std::to_string(added.size());
      auto [at, inserted] = map.emplace(key, value);
      EXPECT_EQ(inserted, fresh);
      // Checked for a refused repeat too, where the iterator must point at the entry already
      // there.
      EXPECT_EQ(at->first, key);
      if (fresh) {
        EXPECT_EQ(at->second, value);
        added.push_back(key);
      }
    }
    // Fatal on mismatch, because the loop over the map indexes `sorted` without a bound of its
    // own.
    ASSERT_EQ(map.size(), k.sorted.size());
    EXPECT_EQ(map.empty(), k.sorted.empty());
    size_t i = 0;
    for (const auto& [key, value] : map) EXPECT_EQ(key, k.sorted[i++]);
    // Each key keeps the value of its first insertion.
    for (size_t j = 0; j < added.size(); ++j) {
      ASSERT_TRUE(map.contains(added[j]));
      EXPECT_EQ(map.at(added[j]), "v" + std::to_string(j));
      EXPECT_EQ(map.find(added[j])->first, added[j]);
    }
  }
}

TEST(ComponentIndexMapTest, MissingKeysAreNotFound) {
  ComponentIndexMap<int> map;
  EXPECT_EQ(map.find({0}), map.end());
  EXPECT_THROW((void)map.at({}), std::out_of_range);
  map.emplace({1, 2}, 12);
  map.emplace({3}, 3);
  // In lexicographic order {}, {1} and {1, 1} fall before {1, 2}, {1, 3} and {2} between the two
  // entries, {3, 0} and {4} after {3}; a prefix or an extension of a stored key must not match it.
  for (const Key& missing : std::vector<Key>{{}, {1}, {1, 1}, {1, 3}, {2}, {3, 0}, {4}}) {
    EXPECT_FALSE(map.contains(missing));
    EXPECT_EQ(map.find(missing), map.end());
    EXPECT_THROW((void)map.at(missing), std::out_of_range);
  }
  EXPECT_EQ(map.at({1, 2}), 12);
  EXPECT_EQ(map.at({3}), 3);
}

}  // namespace
}  // namespace kivo::mox_api

// The flat index map that carries list positions from the inputs into the
// merged program, held against the hash map it replaced: the same entries,
// lookups and misses over keys with holes, and the same exception text for a
// missing key, which the merge's message repeats.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbn/IndexMap"

namespace dbn_merge {
namespace {

// What `at` of the old map said for a missing key, so the message is kept.
std::string missing_key_text(const std::unordered_map<uint32_t, uint32_t>& map, uint32_t key) {
  try {
    (void)map.at(key);
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

TEST(IndexMap, AgreesWithAHashMapOverKeysWithHoles) {
  std::mt19937 random(7);
  IndexMap flat;
  std::unordered_map<uint32_t, uint32_t> hashed;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t key = random() % 3000;  // about half the positions stay empty
    const uint32_t value = random();
    flat[key] = value;
    hashed[key] = value;
  }
  ASSERT_EQ(flat.size(), hashed.size());
  uint32_t last = 0;
  size_t visited = 0;
  for (const auto& [key, value] : flat) {
    EXPECT_EQ(hashed.at(key), value);
    if (visited++ > 0) {
      EXPECT_LT(last, key);  // ascending, each key once
    }
    last = key;
  }
  EXPECT_EQ(visited, hashed.size());
  for (uint32_t key : {0u, 1u, 2999u, 3000u, 100000u, ~0u}) {
    SCOPED_TRACE(key);
    auto found = flat.find(key);
    ASSERT_EQ(found != flat.end(), hashed.contains(key));
    if (found == flat.end()) {
      EXPECT_EQ(flat.count(key), 0u);
      try {
        (void)flat.at(key);
        ADD_FAILURE() << "no exception";
      } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), missing_key_text(hashed, key));
      }
    } else {
      EXPECT_EQ(found->first, key);
      EXPECT_EQ(found->second, hashed.at(key));
      EXPECT_EQ(flat.at(key), hashed.at(key));
    }
  }
}

TEST(IndexMap, EqualityLooksAtEntriesNotAtHowFarTheArrayReaches) {
  IndexMap grown;
  grown.reserve(64);
  grown[1] = 1;
  grown[40] = 7;
  IndexMap listed{{40, 7}, {1, 1}};
  EXPECT_EQ(grown, listed);
  EXPECT_FALSE(IndexMap{} == (IndexMap{{0, 0}}));  // a new entry is 0, but it is an entry
  IndexMap fresh;
  EXPECT_EQ(fresh[5], 0u);
  EXPECT_EQ(fresh, (IndexMap{{5, 0}}));
  EXPECT_FALSE(grown == (IndexMap{{1, 1}, {40, 8}}));
  EXPECT_FALSE(grown == (IndexMap{{1, 1}, {41, 7}}));
}

}  // namespace
}  // namespace dbn_merge

// The registry and the LRU cache of a memory manager: orders, ties, and
// checkpoints destroyed while still known by weak reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "mox_api/tests/facade/FacadeFixture.h"

namespace kivo::mox_api::test {
namespace {

std::vector<uint64_t> CacheOrder(const CheckpointLruCache& cache) {
  std::vector<uint64_t> ids;
  for (const auto& [id, weak] : cache.entries) ids.push_back(id);
  return ids;
}

std::vector<uint64_t> RegistryOrder(const CheckpointRegistry& registry) {
  std::vector<uint64_t> ids;
  for (const CheckpointRegistry::Entry* entry : registry.order) ids.push_back(entry->id);
  return ids;
}

void Add(CheckpointLruCache& cache, const CheckpointLock& lock) { cache.add_or_update_checkpoint(*lock->write()); }

TEST(CheckpointLruCacheTest, OrderAndLeastRecentlyUsed) {
  const std::vector<CheckpointLock> c = {BareCheckpoint(), BareCheckpoint(), BareCheckpoint()};
  const uint64_t a = IdOf(c[0]), b = IdOf(c[1]), cc = IdOf(c[2]);
  struct Case {
    std::string name;
    std::vector<int> adds;
    std::vector<uint64_t> order;
    int least_recently_used;
  };
  const Case cases[] = {
      {"A,B,C,A", {0, 1, 2, 0}, {a, cc, b}, 1},
      {"A twice", {0, 0}, {a}, 0},
      {"C,B,A", {2, 1, 0}, {a, b, cc}, 2},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    CheckpointLruCache cache;
    for (int i : t.adds) Add(cache, c[i]);
    EXPECT_EQ(CacheOrder(cache), t.order);
    EXPECT_EQ(cache.lookup.size(), cache.size());
    EXPECT_EQ(cache.least_recently_used(), c[t.least_recently_used]);
    EXPECT_EQ(cache.size(), t.order.size());  // asking evicts nothing
  }
}

TEST(CheckpointLruCacheTest, DisabledRemovedAndAbsent) {
  const CheckpointLock a = BareCheckpoint(), b = BareCheckpoint();
  CheckpointLruCache cache;
  cache.set_enabled(false);
  Add(cache, a);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.least_recently_used(), nullptr);

  cache.set_enabled(true);
  Add(cache, a);
  Add(cache, b);
  cache.remove_checkpoint(IdOf(b) + 1000);  // never added
  EXPECT_EQ(CacheOrder(cache), (std::vector<uint64_t>{IdOf(b), IdOf(a)}));
  cache.remove_checkpoint(IdOf(a));
  EXPECT_EQ(cache.least_recently_used(), b);
  EXPECT_EQ(cache.lookup.count(IdOf(a)), 0u);

  cache.set_enabled(false);
  cache.set_enabled(true);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.lookup.empty());
}

TEST(CheckpointLruCacheTest, DestroyedEntriesAreSkippedAndDropped) {
  CheckpointLock a = BareCheckpoint(), b = BareCheckpoint();
  CheckpointLock orphan = BareCheckpoint(/*set_self_lock=*/false);
  CheckpointLruCache cache;
  Add(cache, b);
  Add(cache, orphan);  // its entry's reference is empty from the start
  Add(cache, a);
  const uint64_t b_id = IdOf(b);
  b.reset();
  // Back to front: b (destroyed), orphan (never reachable), then a.
  EXPECT_EQ(cache.least_recently_used(), a);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.lookup.count(b_id), 0u);
  a.reset();
  EXPECT_EQ(cache.least_recently_used(), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.lookup.empty());
}

TEST(CheckpointRegistryTest, SortOrders) {
  // Ids relative to the first of four fresh checkpoints.
  std::vector<CheckpointLock> c;
  for (int i = 0; i < 4; ++i) c.push_back(BareCheckpoint());
  const uint64_t base = IdOf(c[0]);
  struct Registration {
    int index;
    bool pinned;
    int priority;
  };
  struct Case {
    std::string name;
    std::vector<Registration> registrations;
    std::vector<uint64_t> sorted;  // relative ids
  };
  const Case cases[] = {
      {"3(5),1(7),2(5)", {{3, false, 5}, {1, false, 7}, {2, false, 5}}, {1, 2, 3}},
      {"pinned ties the largest int", {{2, true, 0}, {1, false, 2147483647}}, {1, 2}},
      {"negative after 0", {{0, false, -1}, {1, false, 0}}, {1, 0}},
      {"registration order kept until sorted", {{0, false, 0}}, {0}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    CheckpointRegistry registry;
    for (const Registration& r : t.registrations) registry.add_checkpoint(*c[r.index]->write(), r.pinned, r.priority);
    registry.sort_in_priority_order();
    std::vector<uint64_t> expected;
    for (uint64_t relative : t.sorted) expected.push_back(base + relative);
    EXPECT_EQ(RegistryOrder(registry), expected);
  }
}

TEST(CheckpointRegistryTest, PriorityChangesAndRegistrationsAfterASort) {
  const CheckpointLock a = BareCheckpoint(), b = BareCheckpoint(), c = BareCheckpoint();
  CheckpointRegistry registry;
  registry.add_checkpoint(*a->write(), /*pinned=*/true, 0);
  registry.add_checkpoint(*b->write(), false, 0);
  EXPECT_EQ(registry.entries.at(IdOf(a)).priority, 2147483647);
  registry.set_priority(IdOf(a), 0);  // pinned replaced: now ties with b by id
  registry.sort_in_priority_order();
  EXPECT_EQ(RegistryOrder(registry), (std::vector<uint64_t>{IdOf(a), IdOf(b)}));
  registry.set_priority(IdOf(b), 9);  // not re-sorted until asked
  EXPECT_EQ(RegistryOrder(registry), (std::vector<uint64_t>{IdOf(a), IdOf(b)}));
  registry.add_checkpoint(*c->write(), true, 0);  // appended, though the highest
  EXPECT_EQ(RegistryOrder(registry), (std::vector<uint64_t>{IdOf(a), IdOf(b), IdOf(c)}));
  registry.sort_in_priority_order();
  EXPECT_EQ(RegistryOrder(registry), (std::vector<uint64_t>{IdOf(c), IdOf(b), IdOf(a)}));

  EXPECT_THROW(registry.set_priority(IdOf(c) + 1000, 1), std::out_of_range);
  try {
    registry.add_checkpoint(*a->write(), false, 3);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "[mox_api][error]: Same checkpoint id added twice");
  }
  EXPECT_EQ(registry.entries.at(IdOf(a)).priority, 0);
  EXPECT_EQ(registry.order.size(), 3u);

  registry.remove_checkpoint(IdOf(c) + 1000);
  registry.remove_checkpoint(IdOf(b));  // the middle one
  EXPECT_EQ(RegistryOrder(registry), (std::vector<uint64_t>{IdOf(c), IdOf(a)}));
  EXPECT_EQ(registry.entries.size(), 2u);
}

TEST(CheckpointRegistryTest, VisitsAndLocksSkipDestroyedCheckpoints) {
  CheckpointLock a = BareCheckpoint(), b = BareCheckpoint(), c = BareCheckpoint();
  runtime::KivoAllocator allocator(std::unordered_map<dbn_api::MemoryPool, unsigned long>{});
  MoxMemoryManager manager(allocator);  // the registry never reads it
  CheckpointRegistry registry;
  for (const CheckpointLock& lock : {c, a, b}) registry.add_checkpoint(*lock->write(), false, 0);
  const uint64_t a_id = IdOf(a), b_id = IdOf(b), c_id = IdOf(c);
  a.reset();

  std::vector<uint64_t> visited;
  registry.for_all(manager, [&](Checkpoint& checkpoint) { visited.push_back(checkpoint.id()); });
  EXPECT_EQ(visited, (std::vector<uint64_t>{c_id, b_id}));

  EXPECT_FALSE(registry.write_lock(manager, a_id).has_value());
  EXPECT_FALSE(registry.write_lock(manager, c_id + 1000).has_value());
  {
    auto guard = registry.write_lock(manager, b_id);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((*guard)->id(), b_id);
  }
  // The guard was released: the lock can be taken again.
  EXPECT_EQ(b->write()->id(), b_id);

  EXPECT_THROW(registry.for_all(manager, {}), std::bad_function_call);
  EXPECT_EQ(c->write()->id(), c_id);  // released while the exception left
}

// A checkpoint reached by id may lose its last other owner while it is
// locked (another thread drops it): the lock the registry hands out keeps
// it alive until released, instead of leaving the caller with a destroyed
// checkpoint and lock.
TEST(CheckpointRegistryTest, ALockedCheckpointOutlivesItsOtherOwners) {
  ExpectPassesInChild([] {
    runtime::KivoAllocator allocator(std::unordered_map<dbn_api::MemoryPool, unsigned long>{});
    MoxMemoryManager manager(allocator);
    CheckpointRegistry registry;
    CheckpointLock b = BareCheckpoint();
    registry.add_checkpoint(*b->write(), false, 0);
    const uint64_t b_id = IdOf(b);
    const std::weak_ptr<runtime::RwLock<Checkpoint>> weak = b;
    {
      auto guard = registry.write_lock(manager, b_id);
      ASSERT_TRUE(guard.has_value());
      b.reset();  // the last owner but the lock
      ASSERT_FALSE(weak.expired());
      EXPECT_EQ((*guard)->id(), b_id);
    }
    EXPECT_TRUE(weak.expired());  // gone with the lock
    EXPECT_FALSE(registry.write_lock(manager, b_id).has_value());
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

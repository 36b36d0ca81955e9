// The registry of a memory manager's checkpoints.
#include "kivo/mox_api/CheckpointRegistry"

#include <algorithm>
#include <utility>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api {

namespace {

// Entries of destroyed checkpoints: nothing can reach their checkpoints
// again (ids are never reused), yet every visit and sort would walk them,
// and each would keep its checkpoint's control block, for the life of the
// process.
void drop_destroyed_registry_entries(CheckpointRegistry& registry) {
  std::erase_if(registry.order, [&](const CheckpointRegistry::Entry* entry) {
    if (!entry->checkpoint.expired()) return false;
    // Erasing from the map inside the predicate leaves this element of `order` dangling, but it is
    // only discarded afterwards, not dereferenced.
    registry.entries.erase(entry->id);
    return true;
  });
}

}  // namespace

// New entries go to the back of `order`, whatever their priority, until the next
// `sort_in_priority_order`. A pinned checkpoint ignores the `priority` passed.
void CheckpointRegistry::add_checkpoint(Checkpoint& checkpoint, bool pinned, int priority) {
  drop_destroyed_registry_entries(*this);
  const uint64_t id = checkpoint.id();
  Entry entry{id, pinned ? kPinnedPriority : int64_t{priority}, checkpoint.self_lock};
  auto [it, inserted] = entries.emplace(id, std::move(entry));
  // Throwing before the push keeps `order` at one pointer per map entry.
  if (!inserted) log_internal::throw_error("Same checkpoint id added twice");
  order.push_back(&it->second);
}

void CheckpointRegistry::remove_checkpoint(uint64_t id) {
  auto found = entries.find(id);
  if (found == entries.end()) return;
  // `order` points into the map's values, so the pointer has to go while the entry still exists.
  std::erase(order, &found->second);
  entries.erase(found);
}

// Throws `std::out_of_range` for an unknown id. `order` is not rearranged until the next sort.
void CheckpointRegistry::set_priority(uint64_t id, int priority) { entries.at(id).priority = priority; }

void CheckpointRegistry::for_all(MoxMemoryManager& /*memory_manager*/,
                                 const std::function<void(Checkpoint&)>& function) {
  for (Entry* entry : order) {
    // The shared pointer keeps the checkpoint alive during the callback. Each write lock is
    // released before the next is taken.
    std::shared_ptr<runtime::RwLock<Checkpoint>> live = entry->checkpoint.lock();
    if (live == nullptr) continue;
    runtime::WriteGuard<Checkpoint> guard = live->write();
    function(*guard);
  }
}

qv::optional<LockedCheckpoint> CheckpointRegistry::write_lock(MoxMemoryManager& /*memory_manager*/, uint64_t id) {
  auto found = entries.find(id);
  if (found == entries.end()) return qv::nullopt;
  std::shared_ptr<runtime::RwLock<Checkpoint>> live = found->second.checkpoint.lock();
  if (live == nullptr) return qv::nullopt;
  runtime::WriteGuard<Checkpoint> guard = live->write();
  // The shared pointer is handed over with the guard because the guard's lock lives in the object
  // it owns.
  return LockedCheckpoint{std::move(live), std::move(guard)};
}

qv::optional<uint64_t> CheckpointRegistry::held_by_this_thread() const {
  qv::optional<uint64_t> held;
  for (const auto& [id, entry] : entries) {
    std::shared_ptr<runtime::RwLock<Checkpoint>> live = entry.checkpoint.lock();
    if (live == nullptr || !live->held_by_this_thread()) continue;
    // The smallest id wins, so map order does not matter: holding 7 and 3 gives 3.
    if (!held || id < *held) held = id;
  }
  return held;
}

void CheckpointRegistry::sort_in_priority_order() {
  drop_destroyed_registry_entries(*this);
  // Highest priority first, ties by lower id: (priority 5, id 9), (1, 1), (5, 2) become ids 2, 9,
  // 1.
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->id < b->id;
  });
}

}  // namespace kivo::mox_api

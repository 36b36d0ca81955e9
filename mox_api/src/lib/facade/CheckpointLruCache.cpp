// The LRU cache of activated checkpoints.
#include "kivo/mox_api/CheckpointLruCache"

#include "kivo/mox_api/Checkpoint"

namespace kivo::mox_api {

namespace {

// Entries of destroyed checkpoints. Waiting for them to reach the back
// keeps them for ever where eviction is never needed (a destroyed
// checkpoint's schedules leave the device with it), one more for each
// checkpoint activated and dropped.
void drop_destroyed_cache_entries(CheckpointLruCache& cache) {
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    if (!it->second.expired()) {
      ++it;
      continue;
    }
    cache.lookup.erase(it->first);
    it = cache.entries.erase(it);
  }
}

}  // namespace

void CheckpointLruCache::set_enabled(bool on) {
  enabled = on;
  if (!on) {
    entries.clear();
    lookup.clear();
  }
}

void CheckpointLruCache::add_or_update_checkpoint(Checkpoint& checkpoint) {
  if (!enabled) return;
  const uint64_t id = checkpoint.id();
  if (auto found = lookup.find(id); found != lookup.end()) {
    entries.splice(entries.begin(), entries, found->second);
    return;
  }
  drop_destroyed_cache_entries(*this);
  entries.emplace_front(id, checkpoint.self_lock);
  lookup.emplace(id, entries.begin());
}

void CheckpointLruCache::remove_checkpoint(uint64_t id) {
  auto found = lookup.find(id);
  if (found == lookup.end()) return;
  entries.erase(found->second);
  lookup.erase(found);
}

std::shared_ptr<runtime::RwLock<Checkpoint>> CheckpointLruCache::least_recently_used() {
  while (!entries.empty()) {
    auto& [id, weak] = entries.back();
    if (auto live = weak.lock()) return live;
    lookup.erase(id);
    entries.pop_back();
  }
  return nullptr;
}

}  // namespace kivo::mox_api

/*
 * Maps source file paths to named logging components. Registering adds a record to a process-wide
 * registry and raises a counter; a path lookup that its thread's cache cannot answer compares that
 * counter with the one the sorted fragment list was built from, and rebuilds the list when they
 * differ. Each thread keeps a reference to its last list and its two latest answers, so repeated
 * lookups take no lock. Registering and rebuilding both take the registry mutex, so neither may be
 * called with it held.
 */
#include "qvbase/log/Component"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "qvbase/log/internal/ComponentRegistry"

namespace qv {

struct SoftwareComponent::Record {
  // Only a view: the text passed at registration must outlive the record, whereas the paths are
  // copied.
  std::string_view name;
  SourceLocation location;
  std::vector<std::string> paths;
};

namespace {

// Matches anywhere in the path, so "qvbase/" also fits "src/qvbase/log/x.cpp". An empty fragment
// matches every path.
bool fragment_matches(std::string_view fragment, std::string_view path) {
  return fragment.empty() || path.find(fragment) != std::string_view::npos;
}

std::string_view file_of(SourceLocation location) {
  return location.has_value() ? std::string_view(location.file_name()) : "<unknown>";
}

// The calling thread's reference to the last lookup list it obtained, and the
// registration count that list was built from.
thread_local std::shared_ptr<SoftwareComponent::Registry::OrderedPaths const> t_paths;
thread_local std::uint64_t t_paths_generation = SoftwareComponent::Registry::kNoList;

// Two most recent (path pointer, owner) answers of this thread, newest first.
// Starts as two null paths, which no lookup of a real path can hit.
struct CacheEntry {
  char const* path;
  SoftwareComponent::Record const* owner;
};
// Hits compare pointers, not text, so an address must keep naming the same path.
thread_local CacheEntry t_cache[2] = {{nullptr, nullptr}, {nullptr, nullptr}};

}  // namespace

SoftwareComponent SoftwareComponent::register_component(
    SourceTracked<std::string_view> name, std::initializer_list<std::string_view> paths) {
  // Nothing here deletes the record, so copies of the component can hold the bare pointer.
  auto* record = new Record{name.value, name.location, {}};
  record->paths.assign(paths.begin(), paths.end());
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.components.push_back(SoftwareComponent(record));
  // Raised under the same lock as the append, so a count read under the mutex agrees with the
  // vector's contents.
  reg.registrations.fetch_add(1, std::memory_order_release);
  return SoftwareComponent(record);
}

SoftwareComponent::Registry& SoftwareComponent::registry() {
  // Never destroyed: components are looked up by log statements issued from
  // static destructors and exiting threads.
  static Registry* const instance = new Registry;
  return *instance;
}

SoftwareComponent SoftwareComponent::unknown() {
  // Registered without paths, so no path search ever yields it; find_by_path returns it for a null
  // path.
  static SoftwareComponent const component = register_component("unknown", {});
  return component;
}

SoftwareComponent SoftwareComponent::qvbase() {
  static SoftwareComponent const component = register_component("base", {"qvbase/"});
  return component;
}

std::string_view SoftwareComponent::name() const {
  if (record_ == nullptr) component_internal::uninitialized_component_used();
  return record_->name;
}

bool SoftwareComponent::matches(SourceLocation location) const {
  if (record_ == nullptr) component_internal::uninitialized_component_used();
  std::string_view file = file_of(location);
  // Looks at this component's own fragments only, so one file can match several components, while
  // find_by_path settles on one.
  return std::any_of(record_->paths.begin(), record_->paths.end(),
                     [&](std::string const& fragment) { return fragment_matches(fragment, file); });
}

optional<SoftwareComponent> SoftwareComponent::find_by_path(char const* path) {
  if (path == nullptr) return unknown();
  if (t_cache[1].path == path) {
    // Moves the hit to the front, so the next miss evicts the other entry: with B, A cached, a hit
    // on A gives A, B, and a miss on C then gives C, A.
    std::swap(t_cache[0], t_cache[1]);
    return SoftwareComponent(t_cache[0].owner);
  }
  if (t_cache[0].path == path) return SoftwareComponent(t_cache[0].owner);
  std::string_view text(path);
  for (auto const& [fragment, owner] : registry().ordered_paths()) {
    if (fragment_matches(fragment, text)) {
      t_cache[1] = t_cache[0];
      t_cache[0] = {path, owner.record_};
      return owner;
    }
  }
  // Misses are not cached; an unmatched path is searched again each time.
  return nullopt;
}

std::vector<SoftwareComponent> SoftwareComponent::all() {
  Registry& reg = registry();
  // Ensures the built-in components are registered before the copy. It must precede the lock
  // because a rebuild takes the mutex.
  reg.ordered_paths();
  std::lock_guard lock(reg.mutex);
  return reg.components;
}

// The returned reference points into the list held by t_paths, so it lasts until this thread's
// next call replaces that list.
SoftwareComponent::Registry::OrderedPaths const& SoftwareComponent::Registry::ordered_paths() const {
  auto* self = const_cast<Registry*>(this);
  std::uint64_t const published = published_generation.load(std::memory_order_acquire);
  // With a list built from 3 registrations and a count of 4, the list is stale and is rebuilt.
  if (published == kNoList || published != registrations.load(std::memory_order_acquire)) {
    self->rebuild();
  } else if (t_paths_generation != published) {
    std::lock_guard lock(self->mutex);
    t_paths = current;
    // Read again under the lock, since a newer list may have been published after the first load;
    // list and generation must belong together.
    t_paths_generation = published_generation.load(std::memory_order_relaxed);
  }
  return *t_paths;
}

void SoftwareComponent::Registry::rebuild() {
  // These calls may register the two built-ins, which takes the mutex, so they come before the
  // lock below.
  if (unknown() == qvbase()) {
    qvbase_internal::crash("Software components for logging not set up correctly",
                           SourceLocation::current());
  }
  OrderedPaths collected;
  std::string duplicate;
  std::uint64_t snapshot;
  {
    std::lock_guard lock(mutex);
    snapshot = registrations.load(std::memory_order_relaxed);
    for (SoftwareComponent component : components) {
      for (std::string const& fragment : component.record_->paths) {
        auto earlier = std::find_if(collected.begin(), collected.end(),
                                    [&](auto const& pair) { return pair.first == fragment; });
        if (earlier != collected.end()) {
          // Also reached when one component lists the same path twice. The crash itself waits
          // until the lock is released.
          duplicate = "Same software component path registered more than once, in ";
          duplicate += earlier->second.name();
          duplicate += " and ";
          duplicate += component.name();
          break;
        }
        collected.emplace_back(fragment, component);
      }
    }
  }
  if (!duplicate.empty()) qvbase_internal::crash(duplicate, SourceLocation::current());

  // Descending byte order puts every fragment before the fragments that are
  // its prefixes, so the more specific of two nested fragments wins.
  std::sort(collected.begin(), collected.end(),
            [](auto const& a, auto const& b) { return a.first > b.first; });

  auto list = std::make_shared<OrderedPaths const>(std::move(collected));
  std::lock_guard lock(mutex);
  std::uint64_t const published = published_generation.load(std::memory_order_relaxed);
  // Another thread may have published while this one sorted unlocked. A list built from 4
  // registrations must not replace one built from 5.
  if (published == kNoList || snapshot >= published) {
    current = std::move(list);
    published_generation.store(snapshot, std::memory_order_release);
  }
  // Takes the published list, which may be the other thread's newer one.
  t_paths = current;
  t_paths_generation = published_generation.load(std::memory_order_relaxed);
}

namespace component_internal {
void uninitialized_component_used() {
  qvbase_internal::crash("Uninitialized SoftwareComponent used", SourceLocation::current());
}
}  // namespace component_internal

}  // namespace qv

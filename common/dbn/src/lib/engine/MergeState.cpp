/*
 * Holds the state shared across a merge and finds the merger, if any, that overrides a given path.
 * SymbolNameSet is an open-addressed hash set whose slots hold a hash and a position in one packed
 * buffer of names, so a rehash moves slots but no text. An override is looked up by exact path,
 * then with indices turned into `*` one by one from the right. The may-have-override tests rule
 * out lookups that cannot succeed, so they have to follow that same order.
 */
#include "dbn/MergeState"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dbn/src/lib/engine/internal/OverridePaths"

namespace dbn_merge {

std::ostream& operator<<(std::ostream& out, const Version& version) {
  return out << version.major << '.' << version.minor << '.' << version.patch;
}

// Totals start at kUnknownTotal rather than 0, so a merger that depends on one can tell that it
// has not been set yet.
GlobalState::GlobalState(unsigned long n)
    : argin_remap(n),
      dimension_name_remap(n),
      host_attr_remap(n),
      symbol_remap(n),
      preface_func_remap(n),
      cumulative_dbn_section_counts(n, kUnknownTotal),
      cumulative_dbn_argin_function_count(n, kUnknownTotal),
      cumulative_dbn_symbol_function_count(n, kUnknownTotal),
      cumulative_dbn_host_function_count(n, kUnknownTotal),
      cumulative_dbn_preface_function_count(n, kUnknownTotal),
      num_inputs(n) {}

namespace {

uint32_t name_hash(std::string_view name) {
  const std::size_t h = std::hash<std::string_view>{}(name);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Slots for `n` names at most three quarters full.
std::size_t slots_for(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(16, n + n / 3 + 1)); }

}  // namespace

SymbolNameSet::SymbolNameSet(const SymbolNameSet& other) { *this = other; }

SymbolNameSet::SymbolNameSet(SymbolNameSet&& other) noexcept { *this = std::move(other); }

// The moved-from set is left empty.
SymbolNameSet& SymbolNameSet::operator=(SymbolNameSet&& other) noexcept {
  if (this == &other) return *this;
  slots_ = std::exchange(other.slots_, {});
  size_ = std::exchange(other.size_, 0);
  names_ = std::exchange(other.names_, {});
  return *this;
}

SymbolNameSet& SymbolNameSet::operator=(const SymbolNameSet& other) {
  if (this == &other) return *this;
  *this = SymbolNameSet();
  // Making room for all names first means that no insert below has to rehash.
  reserve(other.size_);
  for (const Slot& slot : other.slots_) {
    if (slot.at != 0) insert(other.name_at(slot.at));
  }
  return *this;
}

void SymbolNameSet::reserve(std::size_t n) {
  const std::size_t wanted = slots_for(n);
  if (wanted > slots_.size()) rehash(wanted);
}

// `at` is one more than the record's offset in 4-byte units, so 3 means byte 8. The view points
// into names_, and an insert that grows names_ can invalidate it.
std::string_view SymbolNameSet::name_at(uint32_t at) const {
  const std::size_t record = (std::size_t{at} - 1) * 4;
  uint32_t length = 0;
  std::memcpy(&length, names_.data() + record, sizeof length);
  return std::string_view(names_.data() + record + sizeof length, length);
}

// Returns the slot holding the name or, if it is absent, the empty slot where it belongs. The mask
// needs a power-of-two table, and the probe ends only because insert's load limit keeps some slots
// empty.
std::size_t SymbolNameSet::find_index(std::string_view name, uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.at == 0) return i;
    if (slot.hash == hash && name_at(slot.at) == name) return i;
  }
}

bool SymbolNameSet::contains(std::string_view name) const {
  if (slots_.empty()) return false;
  return slots_[find_index(name, name_hash(name))].at != 0;
}

void SymbolNameSet::prefetch(std::string_view name) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[name_hash(name) & (slots_.size() - 1)]);
}

bool SymbolNameSet::insert(std::string_view name) {
  // Grows before probing, so find_index meets an empty slot even on the first insert. With 16
  // slots 12 names fit; the 13th gives 52 > 48, and slots_for(16) rounds 22 up to 32.
  if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_for(std::max<std::size_t>(size_ + 1, slots_.size())));
  const uint32_t hash = name_hash(name);
  const std::size_t i = find_index(name, hash);
  if (slots_[i].at != 0) return false;
  slots_[i] = Slot{keep(name), hash};
  ++size_;
  return true;
}

// The stored names are distinct and their hashes are kept, so each slot goes to the first free
// place without comparing text, and every `at` stays valid. slot_count must be a power of two
// larger than size_.
void SymbolNameSet::rehash(std::size_t slot_count) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slot_count));
  const std::size_t mask = slot_count - 1;
  for (const Slot& slot : old) {
    if (slot.at == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].at != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

uint32_t SymbolNameSet::keep(std::string_view name) {
  constexpr std::size_t kMaxUnits = 0xFFFFFFFEu;  // `at` counts 4-byte units, plus one
  const std::size_t record = names_.size();
  // Records are padded to whole 4-byte units: "abc" takes 4 + 3 bytes, rounded up to 8. Stored
  // first it returns 1, and the next name returns 3; 0 is left to mark an empty slot.
  const std::size_t bytes = (sizeof(uint32_t) + name.size() + 3) & ~std::size_t{3};
  if (name.size() > 0xFFFFFFFFu || (record + bytes) / 4 > kMaxUnits) {
    throw std::length_error("merged symbol names exceed 16 GiB");
  }
  names_.resize(record + bytes);
  const auto length = static_cast<uint32_t>(name.size());
  std::memcpy(names_.data() + record, &length, sizeof length);
  if (!name.empty()) std::memcpy(names_.data() + record + sizeof length, name.data(), name.size());
  return static_cast<uint32_t>(record / 4 + 1);
}

SegmentData& GlobalState::segment_data_get(unsigned vsnode) {
  auto [it, inserted] = segment_data.try_emplace(vsnode);
  if (inserted) it->second.init(num_inputs);
  return it->second;
}

namespace merge_internal {

// Turns the rightmost index before `end` into `*` and moves `end` to its "[", so the next call
// takes the index further left. "a[0].b[12]" with end 10 becomes "a[0].b[*]" with end 6, then
// "a[*].b[*]" with end 1, and then the result is false.
bool widen_path(std::string& w, std::size_t& end) {
  if (w.empty() || end == 0) return false;
  const std::size_t close = w.rfind(']', end - 1);
  if (close == std::string::npos) return false;
  const std::size_t open = close == 0 ? std::string::npos : w.rfind('[', close - 1);
  if (open == std::string::npos) {
    // No "[" before the "]": everything before it stands for the index.
    w.replace(0, close, "*");
    end = 0;
    return true;
  }
  w.replace(open + 1, close - open - 1, "*");
  end = open;
  return true;
}

bool elements_may_have_override(const std::unordered_map<std::string, Merger>& overrides,
                                const std::string& list_path) {
  // An element's path is list_path + "[i]"; its lookups are that path, then
  // list_path + "[*]" with list_path widened step by step. So only keys that
  // end in an index can match.
  for (const auto& [key, merger] : overrides) {
    if (key.empty() || key.back() != ']') continue;
    const std::size_t open = key.rfind('[');
    if (open == std::string::npos) return true;  // cannot reason about it: look up
    const std::string_view prefix(key.data(), open);
    const std::string_view index(key.data() + open + 1, key.size() - open - 2);
    // The element's own index is widened first, so a key with a literal last index can match only
    // the unwidened list path. For "a[3].b" the key "a[*].b[*]" can match, but "a[*].b[2]" cannot.
    if (index != "*") {
      if (prefix == list_path) return true;
      continue;
    }
    std::string w = list_path;
    std::size_t end = w.size();
    do {
      if (prefix == w) return true;
    } while (widen_path(w, end));
  }
  return false;
}

bool subtree_may_have_override(const std::unordered_map<std::string, Merger>& overrides,
                               const std::string& list_path) {
  // A slot inside element i has the path list_path + "[i]" + rest; its
  // lookups widen indices from the right, so a matching key starts with
  // list_path, or list_path widened, followed by "[".
  std::vector<std::string> forms{list_path};
  std::string w = list_path;
  std::size_t end = w.size();
  while (widen_path(w, end)) forms.push_back(w);
  // The key's text after the "[" is not compared, so true only means that lookups are needed,
  // while false rules them out.
  for (const auto& [key, merger] : overrides) {
    for (const std::string& form : forms) {
      if (key.size() > form.size() && key[form.size()] == '[' && key.compare(0, form.size(), form) == 0) return true;
    }
  }
  return false;
}

}  // namespace merge_internal

namespace {

std::string_view last_part(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

}  // namespace

namespace merge_internal {

bool field_may_have_override(GlobalState& g, std::string_view path) {
  // The number of overrides serves as the cache's stamp: swapping one key for another at the same
  // count would not rebuild the tails.
  if (g.override_field_tails_of != g.overrides.size()) {
    g.override_field_tails.clear();
    for (const auto& [key, merger] : g.overrides) {
      if (!key.empty() && key.back() != ']') g.override_field_tails.insert(last_part(key));
    }
    g.override_field_tails_of = g.overrides.size();
  }
  return g.override_field_tails.count(last_part(path)) != 0;
}

}  // namespace merge_internal

std::optional<Merger> get_override(const LocalState& context) {
  const auto& overrides = context.global->overrides;
  if (overrides.empty()) return std::nullopt;
  const std::string& path = context.path;
  // Widening changes indices, not the field name after the last dot, so a name that ends no key
  // rules out the widened forms too.
  if (!path.empty() && path.back() != ']' && !merge_internal::field_may_have_override(*context.global, path)) {
    return std::nullopt;
  }
  if (auto it = overrides.find(context.path); it != overrides.end()) return it->second;
  if (context.path.find(']') == std::string::npos) return std::nullopt;
  std::string w = context.path;
  std::size_t end = w.size();
  while (true) {
    if (auto it = overrides.find(w); it != overrides.end()) return it->second;
    if (!merge_internal::widen_path(w, end)) return std::nullopt;
  }
}

}  // namespace dbn_merge

/*
 * Holds the state that the field mergers share during one merge, and finds the custom merger
 * registered for a field path. The state has one slot per input for remaps and running counts, and
 * segment data per vsnode that is created on first use. A lookup tries the exact path first and
 * then replaces its list indices by "*" from right to left, so the most specific key wins. The
 * other helpers answer beforehand whether any key could match a list's elements, its subtree or a
 * field, which saves the string work of lookups that must fail.
 */
#include "dbn/MergeState"

#include <string_view>
#include <vector>

#include "common/dbn/src/lib/internal/OverridePaths"

namespace dbn_merge {

std::ostream& operator<<(std::ostream& out, const Version& version) {
  return out << version.major << '.' << version.minor << '.' << version.patch;
}

// The counts start as unknown rather than 0, so a merger that needs one can tell that it has not
// been filled in yet and report it.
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

// Only the first call for a vsnode runs `init`; later calls return the same data with what earlier
// passes stored.
SegmentData& GlobalState::segment_data_get(unsigned vsnode) {
  auto [it, inserted] = segment_data.try_emplace(vsnode);
  if (inserted) it->second.init(num_inputs);
  return it->second;
}

namespace detail {

// Replaces the last index left of `end` by "*" and moves `end` to its "[", so repeated calls walk
// leftwards: "a[3].b[7]" becomes "a[3].b[*]", then "a[*].b[*]", then the call returns false. Start
// with `end` at the size of the string.
bool widen_path(std::string& w, std::size_t& end) {
  if (w.empty() || end == 0) return false;
  const std::size_t close = w.rfind(']', end - 1);
  if (close == std::string::npos) return false;
  const std::size_t open = close == 0 ? std::string::npos : w.rfind('[', close - 1);
  if (open == std::string::npos) {
    // No "[" before the "]": everything before it stands for the index.
    w.replace(0, close, "*");
    // Nothing is left to widen, so the next call returns false.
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
    // The last index is widened first, so a key with a concrete last index can match only the
    // unwidened list path. From "a[0].b[3]" come "a[0].b[*]" and "a[*].b[*]", but never
    // "a[*].b[3]".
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
  for (const auto& [key, merger] : overrides) {
    for (const std::string& form : forms) {
      // The "[" right after the form keeps a list "a.b" from matching a key such as "a.bc[0]". A
      // hit only says that a lookup is worthwhile.
      if (key.size() > form.size() && key[form.size()] == '[' && key.compare(0, form.size(), form) == 0) return true;
    }
  }
  return false;
}

}  // namespace detail

namespace {

std::string_view last_part(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

}  // namespace

namespace detail {

bool field_may_have_override(GlobalState& g, std::string_view path) {
  // The number of overrides tells whether the set of last parts is current: it is rebuilt after
  // keys are added or removed, not when one key takes another's place.
  if (g.override_field_tails_of != g.overrides.size()) {
    g.override_field_tails.clear();
    for (const auto& [key, merger] : g.overrides) {
      // Keys that end in an index are left out, because `get_override` asks this filter only about
      // paths that do not.
      if (!key.empty() && key.back() != ']') g.override_field_tails.insert(last_part(key));
    }
    g.override_field_tails_of = g.overrides.size();
  }
  return g.override_field_tails.count(last_part(path)) != 0;
}

}  // namespace detail

std::optional<Merger> get_override(const LocalState& context) {
  const auto& overrides = context.global->overrides;
  if (overrides.empty()) return std::nullopt;
  const std::string& path = context.path;
  if (!path.empty() && path.back() != ']' && !detail::field_may_have_override(*context.global, path)) {
    return std::nullopt;
  }
  if (auto it = overrides.find(context.path); it != overrides.end()) return it->second;
  // Without an index there is nothing to widen, so the exact lookup was the last chance.
  if (context.path.find(']') == std::string::npos) return std::nullopt;
  std::string w = context.path;
  std::size_t end = w.size();
  while (true) {
    if (auto it = overrides.find(w); it != overrides.end()) return it->second;
    if (!detail::widen_path(w, end)) return std::nullopt;
  }
}

}  // namespace dbn_merge

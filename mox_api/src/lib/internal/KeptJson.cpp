#include "mox_api/src/lib/internal/KeptJson"

#include <utility>
#include <vector>

namespace kivo::mox_api::json_internal {
namespace {

using json = nlohmann::json;

// The first pass: nothing is built; a malformed text throws the exception the
// library's own parse would throw for it.
struct SyntaxCheck {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, json::string_t const&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }

  template <class Exception>
  bool parse_error(size_t, std::string const&, Exception const& ex) {
    throw ex;
  }
};

// The second pass: the document as the rule keeps it. Containers the rule
// asks about carry a step of the path; a container kept whole is built as the
// library builds it; a skipped value, and everything inside a container kept
// for its type, only moves a depth count.
class KeptBuilder {
 public:
  KeptBuilder(json& root, KeepRule const& rule) : root_(root), rule_(rule) {}

  bool null() { return scalar(ValueKind::kScalar, [] { return json(nullptr); }); }
  bool boolean(bool value) { return scalar(ValueKind::kScalar, [&] { return json(value); }); }
  bool number_integer(json::number_integer_t value) {
    return scalar(ValueKind::kScalar, [&] { return json(value); });
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return scalar(ValueKind::kScalar, [&] { return json(value); });
  }
  bool number_float(json::number_float_t value, json::string_t const&) {
    return scalar(ValueKind::kScalar, [&] { return json(value); });
  }
  bool binary(json::binary_t&) { return true; }  // never in JSON text

  bool string(json::string_t& value) {
    const Keep keep = decide(ValueKind::kString);
    if (keep == Keep::kSkip) return true;
    place(keep == Keep::kType ? json(json::string_t()) : json(value));
    return true;
  }

  bool start_object(size_t) { return start(ValueKind::kObject); }
  bool start_array(size_t) { return start(ValueKind::kArray); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(json::string_t& name) {
    if (skipped_ > 0) return true;
    if (in_whole()) {
      member_ = &(*open_.back())[name];
    } else {
      path_.back().key = name;
    }
    return true;
  }

  template <class Exception>
  bool parse_error(size_t, std::string const&, Exception const& ex) {
    throw ex;
  }

 private:
  // Inside a container kept whole: the open containers outnumber the steps.
  bool in_whole() const { return open_.size() > path_.size(); }

  Keep decide(ValueKind kind) {
    if (skipped_ > 0) return Keep::kSkip;
    if (in_whole()) return Keep::kAll;
    const Keep keep = rule_(path_, kind);
    if (!path_.empty() && path_.back().in_array) ++path_.back().index;
    return keep;
  }

  template <typename Make>
  bool scalar(ValueKind kind, Make make) {
    if (decide(kind) != Keep::kSkip) place(make());
    return true;
  }

  // Puts `value` where the text has it: as the document, at the end of the
  // open array, or under the current member name of the open object.
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    json& slot = in_whole() ? *member_ : parent[path_.back().key];
    slot = std::move(value);
    return &slot;
  }

  bool start(ValueKind kind) {
    const Keep keep = decide(kind);
    if (keep == Keep::kSkip) {
      ++skipped_;
      return true;
    }
    const bool whole = keep == Keep::kAll || in_whole();
    const bool document = open_.empty();
    json* const at = place(kind == ValueKind::kObject ? json::object() : json::array());
    if (keep == Keep::kType) {
      ++skipped_;
      return !document;  // a document kept for its type is read: the text is known to be well-formed
    }
    open_.push_back(at);
    if (!whole) path_.push_back(Step{.key = {}, .index = 0, .in_array = kind == ValueKind::kArray});
    return true;
  }

  bool end() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    if (!in_whole()) path_.pop_back();
    open_.pop_back();
    return true;
  }

  json& root_;
  KeepRule const& rule_;
  std::vector<json*> open_;  // the kept containers still open, outermost first
  std::vector<Step> path_;   // one per open container the rule is asked about
  json* member_ = nullptr;   // the member being read in an object kept whole
  uint64_t skipped_ = 0;     // containers open inside a value not kept
};

}  // namespace

json parse_kept(std::string_view text, KeepRule const& rule) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  SyntaxCheck check;
  (void)json::sax_parse(begin, end, &check, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  json document;
  KeptBuilder builder(document, rule);
  (void)json::sax_parse(begin, end, &builder, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  return document;
}

}  // namespace kivo::mox_api::json_internal

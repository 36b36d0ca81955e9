#include "dbn_api/src/lib/MessageBounds"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qvbase/strings/FormatAdapters"

namespace kivo::dbn_api::reader_internal {
namespace {

// The stream format's own limit on the number of segments.
constexpr uint32_t kMaxSegments = 512;

bool read_exactly(int fd, void* data, size_t size, off_t offset) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    ssize_t const n = ::pread(fd, out, size, offset);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

uint32_t little_endian(unsigned char const* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::optional<std::string> segment_table_problem(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char head[4];
  if (!read_exactly(fd, head, sizeof head, 0)) return std::nullopt;
  uint64_t const count = uint64_t{little_endian(head)} + 1;
  if (count > kMaxSegments) return std::nullopt;
  std::vector<unsigned char> sizes(count * 4);
  if (!read_exactly(fd, sizes.data(), sizes.size(), 4)) return std::nullopt;
  // The table is one word for the count and the first size, then padded to
  // whole words.
  uint64_t const table_bytes = (count / 2 + 1) * 8;
  uint64_t words = 0;
  for (uint64_t i = 0; i < count; ++i) words += little_endian(&sizes[i * 4]);
  uint64_t const file_bytes = static_cast<uint64_t>(st.st_size);
  if (file_bytes < table_bytes || words > (file_bytes - table_bytes) / 8) {
    return qv::format("the segment table announces {} bytes of segments but the file holds {} bytes", words * 8,
                      file_bytes);
  }
  return std::nullopt;
}

namespace {

// One message word read as a pointer. The layout is the message format's: the
// low two bits give the kind, the rest depends on it.
struct WirePointer {
  enum Kind : uint32_t { kStruct = 0, kList = 1, kFar = 2, kOther = 3 };

  uint64_t word;

  Kind kind() const { return static_cast<Kind>(word & 3); }
  // Words from the end of the pointer to its target (signed, 30 bits).
  int64_t offset() const { return static_cast<int32_t>(static_cast<uint32_t>(word)) >> 2; }
  uint64_t data_words() const { return (word >> 32) & 0xffff; }
  uint64_t pointer_count() const { return word >> 48; }
  uint32_t element_size() const { return static_cast<uint32_t>(word >> 32) & 7; }
  // Elements of a list, or words of a list of structs.
  uint64_t list_count() const { return word >> 35; }
  // The element count that the tag word of a list of structs holds (29 bits,
  // like every count).
  uint64_t tag_count() const { return (static_cast<uint32_t>(word) >> 2) & 0x1fffffff; }
  bool far_is_double() const { return (word >> 2) & 1; }
  uint64_t far_position() const { return static_cast<uint32_t>(word) >> 3; }
  uint32_t far_segment() const { return static_cast<uint32_t>(word >> 32); }
};

// List element sizes: below 6 a primitive of kElementBits bits.
constexpr uint32_t kPointerElements = 6;
constexpr uint32_t kStructElements = 7;
constexpr uint64_t kElementBits[6] = {0, 1, 8, 16, 32, 64};

// Where an object starts and the pointer that describes it (for a far pointer,
// the landing pad's or its tag's).
struct Target {
  uint32_t segment;
  uint64_t at;
  WirePointer ref;
};

// Pointers still to read: the rest of the current group at `at`, then
// `groups` more groups of `pointers` pointers, each after `gap` data words.
struct PendingPointers {
  uint32_t segment;
  uint32_t pointers;
  uint64_t at;
  uint64_t left;
  uint64_t groups;
  uint64_t gap;
};

// The walk of walk_whole_message over the raw words. It reads pointers as the
// message library does (the same bounds, far pointers and damaged pointers
// skipped) and charges each reference what the library reads for it, but
// keeps only one entry per open struct or list on its stack.
class MessageWalk {
 public:
  MessageWalk(kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const> segments, uint64_t limit)
      : segments_(segments), limit_(limit) {}

  uint64_t run() {
    // Without a root pointer there is nothing to walk; opening the message
    // reports it.
    if (segments_.size() == 0 || segments_[0].size() == 0) return 0;
    stack_.reserve(64);
    visit(0, 0);
    while (read_ <= limit_ && !stack_.empty()) {
      PendingPointers& p = stack_.back();
      if (p.left == 0) {
        --p.groups;
        p.at += p.gap;
        p.left = p.pointers;
      }
      uint32_t const segment = p.segment;
      uint64_t const at = p.at++;
      // A finished entry makes room for what its last pointer leads to, so
      // a chain of structs keeps the stack flat.
      if (--p.left == 0 && p.groups == 0) stack_.pop_back();
      visit(segment, at);
    }
    return read_;
  }

 private:
  // The message library counts an empty segment after the first as missing.
  bool has_segment(uint32_t id) const {
    return id < segments_.size() && (id == 0 || segments_[id].size() > 0);
  }

  bool in_bounds(uint32_t segment, uint64_t at, uint64_t words) const {
    uint64_t const size = segments_[segment].size();
    return at <= size && words <= size - at;
  }

  WirePointer word_at(uint32_t segment, uint64_t at) const {
    WirePointer p;
    std::memcpy(&p.word, segments_[segment].begin() + at, sizeof p.word);
    return p;
  }

  // The target of a pointer within its own segment. The message library puts
  // an offset that leaves the segment at the segment's end, where only an
  // object without words fits.
  uint64_t near_target(uint32_t segment, uint64_t at, WirePointer ref) const {
    int64_t const target = static_cast<int64_t>(at) + 1 + ref.offset();
    uint64_t const size = segments_[segment].size();
    return target < 0 || static_cast<uint64_t>(target) > size ? size : static_cast<uint64_t>(target);
  }

  // Follows a far pointer to its landing pad. False for one that leads
  // nowhere or to a further far pointer.
  bool land(WirePointer far, Target& t) const {
    uint32_t const pad_segment = far.far_segment();
    uint64_t const pad = far.far_position();
    if (!has_segment(pad_segment) || !in_bounds(pad_segment, pad, far.far_is_double() ? 2 : 1)) return false;
    WirePointer const landing = word_at(pad_segment, pad);
    if (!far.far_is_double()) {
      t = Target{pad_segment, near_target(pad_segment, pad, landing), landing};
    } else {
      if (!has_segment(landing.far_segment()) || landing.kind() != WirePointer::kFar) return false;
      t = Target{landing.far_segment(), landing.far_position(), word_at(pad_segment, pad + 1)};
    }
    return t.ref.kind() != WirePointer::kFar;
  }

  void charge(uint64_t words) { read_ += words; }

  void push(uint32_t segment, uint64_t at, uint64_t pointers, uint64_t groups, uint64_t gap) {
    if (pointers == 0 || groups == 0) return;
    stack_.push_back({segment, static_cast<uint32_t>(pointers), at, pointers, groups - 1, gap});
  }

  void visit(uint32_t segment, uint64_t at) {
    WirePointer const ref = word_at(segment, at);
    if (ref.word == 0) return;
    Target t{segment, 0, ref};
    if (ref.kind() == WirePointer::kFar) {
      if (!land(ref, t)) return;
    } else {
      t.at = near_target(segment, at, ref);
    }
    if (t.ref.kind() == WirePointer::kStruct) visit_struct(t);
    if (t.ref.kind() == WirePointer::kList) visit_list(t);
  }

  void visit_struct(Target const& t) {
    uint64_t const data = t.ref.data_words();
    uint64_t const pointers = t.ref.pointer_count();
    if (!in_bounds(t.segment, t.at, data + pointers)) return;
    charge(data + pointers);
    push(t.segment, t.at + data, pointers, 1, 0);
  }

  void visit_list(Target const& t) {
    uint32_t const size = t.ref.element_size();
    uint64_t const count = t.ref.list_count();
    if (size == kStructElements) return visit_structs(t.segment, t.at, count);
    if (size == kPointerElements) {
      if (!in_bounds(t.segment, t.at, count)) return;
      charge(count);
      return push(t.segment, t.at, count, 1, 0);
    }
    uint64_t const words = (count * kElementBits[size] + 63) / 64;
    if (!in_bounds(t.segment, t.at, words)) return;
    // Zero-size elements cost a word each: their number is what a query
    // pays for.
    charge(size == 0 ? count : words);
  }

  void visit_structs(uint32_t segment, uint64_t at, uint64_t words) {
    if (!in_bounds(segment, at, words + 1)) return;
    WirePointer const tag = word_at(segment, at);
    if (tag.kind() != WirePointer::kStruct) return;
    uint64_t const count = tag.tag_count();
    uint64_t const data = tag.data_words();
    uint64_t const pointers = tag.pointer_count();
    if (count * (data + pointers) > words) return;
    charge(count * std::max<uint64_t>(1, data + pointers));
    push(segment, at + 1 + data, pointers, count, data);
  }

  kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const> segments_;
  uint64_t const limit_;
  uint64_t read_ = 0;
  std::vector<PendingPointers> stack_;
};

}  // namespace

uint64_t words_walked(kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const> segments, uint64_t limit) {
  return MessageWalk(segments, limit).run();
}

std::optional<std::string> walk_whole_message(kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const> segments) {
  uint64_t words = 0;
  for (auto const& segment : segments) words += segment.size();
  uint64_t const limit = std::max(kMinWalkWords, words * kWalkWordsPerMessageWord);
  if (words_walked(segments, limit) <= limit) return std::nullopt;
  // A small message is held to the floor, which its own multiple is below.
  if (limit == kMinWalkWords) {
    return qv::format(
        "reading the message whole takes more than {} words, the floor of its bound ({} times the {} words it holds "
        "is {})",
        limit, kWalkWordsPerMessageWord, words, words * kWalkWordsPerMessageWord);
  }
  return qv::format("reading the message whole takes more than {} words, {} times the {} words it holds", limit,
                    kWalkWordsPerMessageWord, words);
}

}  // namespace kivo::dbn_api::reader_internal

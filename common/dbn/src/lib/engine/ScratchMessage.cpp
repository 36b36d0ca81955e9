#include "common/dbn/src/lib/engine/internal/ScratchMessage"

#include <kj/debug.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace dbn_merge::merge_internal {

namespace {

using capnp::word;

// A message's segment sizes are 29-bit word counts.
constexpr std::size_t kMaxSegmentWords = (std::size_t{1} << 29) - 1;
// From this size up a segment is mapped, in whole huge pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

// `bytes` (a multiple of the page size) zeroed, or null when the system has
// no room. Huge pages are only asked for: where the system gives none the
// mapping works all the same.
void* map_zeroed(std::size_t bytes) {
  void* start = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  (void)::madvise(start, bytes, MADV_HUGEPAGE);
#endif
  return start;
}

}  // namespace

ScratchMessage::~ScratchMessage() noexcept(false) {
  for (const Segment& s : segments_) {
    if (s.mapped) {
      (void)::munmap(s.start, mapped_length(s.bytes));
    } else {
      std::free(s.start);
    }
  }
}

kj::ArrayPtr<word> ScratchMessage::allocateSegment(unsigned minimum_words) {
  KJ_REQUIRE(minimum_words <= kMaxSegmentWords, "merge scratch message asked for a segment above the maximum size");
  const std::size_t words =
      std::max({std::size_t{minimum_words}, next_words_, std::size_t{capnp::SUGGESTED_FIRST_SEGMENT_WORDS}});
  segments_.reserve(segments_.size() + 1);  // the push below cannot fail once the memory is taken

  // Small segments (all of a small merge's) come from the heap, as they would
  // for a malloc-backed message. A mapped segment offers all of its pages.
  Segment segment{nullptr, words * sizeof(word), false};
  if (segment.bytes >= kHugePageBytes) {
    const std::size_t length = mapped_length(segment.bytes);
    if (void* start = map_zeroed(length)) {
      segment = Segment{start, std::min(length, kMaxSegmentWords * sizeof(word)), true};
    }
  }
  if (segment.start == nullptr) {
    segment.start = std::calloc(words, sizeof(word));
    if (segment.start == nullptr) KJ_FAIL_SYSCALL("calloc(words, sizeof(word))", ENOMEM, words);
  }
  segments_.push_back(segment);

  const std::size_t got = segment.bytes / sizeof(word);
  next_words_ = std::min(next_words_ + got, kMaxSegmentWords);
  return kj::arrayPtr(static_cast<word*>(segment.start), got);
}

}  // namespace dbn_merge::merge_internal

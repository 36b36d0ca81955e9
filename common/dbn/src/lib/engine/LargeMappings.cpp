#include "common/dbn/src/lib/engine/internal/LargeMappings"

#include <sys/mman.h>

namespace dbn_merge::merge_internal {

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

}  // namespace

std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

void* map_zeroed_pages(std::size_t bytes) {
  const std::size_t length = mapped_length(bytes);
  void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  // Only a hint: where the system gives no huge pages the mapping works all
  // the same.
#ifdef MADV_HUGEPAGE
  (void)::madvise(start, length, MADV_HUGEPAGE);
#endif
  return start;
}

void unmap_pages(void* start, std::size_t bytes) { (void)::munmap(start, mapped_length(bytes)); }

}  // namespace dbn_merge::merge_internal

#include "mox_api/src/lib/files/internal/MappingArena"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "qvbase/math/Ints"

namespace kivo::mox_api::safetensors_internal {
namespace {

constexpr uint64_t kHugePage = uint64_t{2} << 20;

uint64_t round_up(uint64_t value, uint64_t to) { return qv::ceildiv(value, to) * to; }

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// A fresh reservation with room for `length` bytes on a 2 MiB boundary;
// null when the address space cannot be had.
std::shared_ptr<MappingRegion> reserve(uint64_t length) {
  const uint64_t usable = std::max(kMappingRegionBytes, round_up(length, kHugePage));
  const uint64_t total = usable + kHugePage;
  void* base = ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto region = std::make_shared<MappingRegion>();
  region->base = static_cast<std::byte*>(base);
  region->length = total;
  const auto at = reinterpret_cast<uintptr_t>(base);
  region->start = region->base + (round_up(at, kHugePage) - at);
  region->usable = total - static_cast<uint64_t>(region->start - region->base);
  return region;
}

}  // namespace

MappingRegion::~MappingRegion() {
  if (base != nullptr) (void)::munmap(base, length);
}

std::shared_ptr<std::byte[]> map_in_arena(MappingArena& arena, int fd, uint64_t length, bool populate) {
  if (length == 0) return nullptr;
  const uint64_t alignment = length >= kHugePage ? kHugePage : page_size();
  uint64_t offset = round_up(arena.used, alignment);
  if (arena.region == nullptr || offset > arena.region->usable || length > arena.region->usable - offset) {
    arena.region = reserve(length);
    arena.used = 0;
    offset = 0;
    if (arena.region == nullptr) return nullptr;
  }
  std::byte* at = arena.region->start + offset;
  const int flags = MAP_PRIVATE | MAP_FIXED | (populate ? MAP_POPULATE : 0);
  if (::mmap(at, length, PROT_READ, flags, fd, 0) == MAP_FAILED) {
    // When the file's own mapping step fails (a proc or sysfs file, an I/O
    // error), the kernel has already taken the reservation's pages there
    // away and leaves a hole, which the system may hand to other memory that
    // the region's final unmap would then take away too. Reserve the place
    // again; if even that fails, the region is never unmapped. Later mappings
    // go into a fresh reservation.
    if (::mmap(at, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
      arena.region->base = nullptr;
    }
    arena.region = nullptr;
    return nullptr;
  }
  arena.used = offset + round_up(length, page_size());
  return std::shared_ptr<std::byte[]>(arena.region, at);
}

}  // namespace kivo::mox_api::safetensors_internal

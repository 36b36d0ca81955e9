/*
 * Obtains the memory of one machine, privately or from a file, and gives it back together with the
 * membership descriptor when the object ends. Both reserve_private and map_shared go through map
 * and the private constructor, which builds the page table over the new base. Ownership moves with
 * the object: a moved-from mapping has a null base and descriptor -1, which unmap skips.
 */
#include "platform/zunta_runtime/src/MachineMapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zunta_sim {
namespace {

// A mapping of hundreds of gigabytes, mostly never touched: kept out of core
// dumps, which would otherwise walk all of it, and out of huge pages, which
// would take 2 MiB of memory for each 64 KiB page written.
void advise_sparse(std::byte* base, uint64_t bytes) {
  (void)::madvise(base, bytes, MADV_DONTDUMP);
  (void)::madvise(base, bytes, MADV_NOHUGEPAGE);
}

std::byte* map(uint64_t bytes, int flags, int fd) {
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags | MAP_NORESERVE, fd, 0);
  return base == MAP_FAILED ? nullptr : static_cast<std::byte*>(base);
}

}  // namespace

// Rounds down to a power of two: 100 MiB holds 50 chunks and gives 32 entries, 64 MiB. Less than
// one chunk gives 0.
uint64_t entries_for(uint64_t data_bytes) {
  const uint64_t chunks = std::min(data_bytes / kChunkBytes, uint64_t{1} << kMaxEntriesShift);
  return chunks == 0 ? 0 : std::bit_floor(chunks);
}

MachineMapping::MachineMapping(std::byte* base, const MachineLayout& layout, bool shared, int membership)
    : base_(base), membership_(membership), layout_(layout), shared_(shared), table_(base, layout) {
  advise_sparse(base_, layout_.total_bytes);
}

MachineMapping::MachineMapping(MachineMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      membership_(std::exchange(other.membership_, -1)),
      layout_(std::exchange(other.layout_, MachineLayout{})),
      shared_(std::exchange(other.shared_, false)),
      table_(std::exchange(other.table_, PageTable{})) {}

MachineMapping& MachineMapping::operator=(MachineMapping&& other) noexcept {
  if (this != &other) {
    // Has to run before layout_ is replaced, since the length of the old mapping comes from it.
    unmap();
    base_ = std::exchange(other.base_, nullptr);
    membership_ = std::exchange(other.membership_, -1);
    layout_ = std::exchange(other.layout_, MachineLayout{});
    shared_ = std::exchange(other.shared_, false);
    table_ = std::exchange(other.table_, PageTable{});
  }
  return *this;
}

MachineMapping::~MachineMapping() { unmap(); }

void MachineMapping::unmap() {
  if (base_ != nullptr) ::munmap(base_, layout_.total_bytes);
  if (membership_ >= 0) ::close(membership_);
  base_ = nullptr;
  membership_ = -1;
}

MachineMapping MachineMapping::reserve_private(uint64_t data_bytes) {
  // A 1 TiB request tries 524288 entries, then 262144, and so on down to 32. A request under 64
  // MiB starts below that floor, so nothing is tried and the mapping returned is empty.
  for (uint64_t entries = entries_for(data_bytes); entries >= entries_for(kSmallestDataBytes) && entries != 0;
       entries /= 2) {
    const MachineLayout layout = MachineLayout::of_entries(entries);
    if (std::byte* base = map(layout.total_bytes, MAP_PRIVATE | MAP_ANONYMOUS, -1)) {
      return MachineMapping(base, layout, /*shared=*/false, -1);
    }
  }
  return MachineMapping();
}

std::optional<MachineMapping> MachineMapping::map_shared(int fd, const MachineLayout& layout, int membership,
                                                         std::string* why) {
  std::byte* base = map(layout.total_bytes, MAP_SHARED, fd);
  if (base == nullptr) {
    // errno is read before close, which may change it. The membership is closed on failure too, as
    // it was taken over with the call; `fd` stays the caller's.
    if (why != nullptr) *why = std::string("cannot map it: ") + std::strerror(errno);
    if (membership >= 0) ::close(membership);
    return std::nullopt;
  }
  return MachineMapping(base, layout, /*shared=*/true, membership);
}

bool MachineMapping::wipe() {
  if (base_ == nullptr || layout_.entries == 0) return true;
  // Starts past the header, which processes joining a shared machine later still have to read.
  std::byte* from = base_ + kSummaryOffset;
  const uint64_t bytes = layout_.total_bytes - kSummaryOffset;
  // A shared machine's pages go from its file, for every process mapping
  // it; a private mapping's pages go back to zero-fill.
  return ::madvise(from, bytes, shared_ ? MADV_REMOVE : MADV_DONTNEED) == 0;
}

}  // namespace zunta_sim

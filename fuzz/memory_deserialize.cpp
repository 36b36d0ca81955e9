// The serial forms of runtime memory, as another process sends them. The
// first byte picks the reader (0: allocation records, 1: memory pools, 2: a
// whole tensor with its allocations, rebuilt over remote allocations as the
// leader rebuilds a follower's); accepted records are printed.
#include <cstddef>
#include <cstdint>

#include "kivo/dbn_api/MemoryPool"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/FuzzEscape"
#include "runtime/src/lib/allocation/MemoryAllocation"
#include "runtime/src/lib/layout/KivoTensor"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace {

using kivo::runtime::KivoAllocator;
using kivo::runtime::KivoTensor;
using kivo::runtime::memory_management::BlockAllocatorType;
using kivo::runtime::memory_management::MemoryAllocation;

// The serial form of a pool is six bytes, read without a bound.
constexpr size_t kPoolBytes = 6;

void read_allocations(qv::span<const std::byte> bytes) {
  size_t cursor = 0;
  for (;;) {
    auto record = MemoryAllocation::deserialize(bytes, cursor);
    if (!record.is_ok()) return;
    (void)record->pool.to_string();
  }
}

void read_pools(qv::span<const std::byte> bytes) {
  for (size_t offset = 0; bytes.size() - offset >= kPoolBytes;) {
    const kivo::dbn_api::MemoryPool pool = kivo::dbn_api::MemoryPool::deserialize(bytes.data(), offset);
    (void)pool.to_string();
    (void)qv::format("{}", pool);
  }
}

void read_tensor(qv::span<const std::byte> bytes) {
  size_t offset = 0;
  auto tensor = KivoTensor::deserialize(bytes, offset);
  if (!tensor.is_ok()) return;
  (void)qv::format("{}", *tensor->layout);
  for (const MemoryAllocation::Metadata& record : tensor->allocations) (void)record.pool.to_string();
  // Remote allocations take no block of the receiver's.
  static KivoAllocator receiver(BlockAllocatorType::kNoAllocator, {});
  auto remote = KivoTensor::make_remote(*tensor, receiver);
  if (!remote.is_ok()) return;
  // A transfer reaches each shard's bytes through its allocation, whose last
  // byte lies below the top of the address space; the logical size is a
  // number of bytes, not the saturated "too many".
  if (remote->layout->logical_layout.byte_size() == ~uint64_t{0}) __builtin_trap();
  for (size_t i = 0; i < remote->allocations.size(); ++i) {
    const MemoryAllocation& allocation = *remote->allocations[i];
    if (allocation.size() < remote->layout->shard_layouts[i].byte_size()) __builtin_trap();
    uint64_t last = 0;
    if (allocation.size() != 0 && __builtin_add_overflow(allocation.address(), allocation.size() - 1, &last)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qv::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  qv::fuzz::run_escapable([&] {
    switch (data[0] % 3) {
      case 0: read_allocations(bytes); break;
      case 1: read_pools(bytes); break;
      default: read_tensor(bytes); break;
    }
  });
  return 0;
}

// Tensor transfers into and out of device memory objects (zunta_mem pools):
// synchronous, shard by shard, no conversion; and the request list a pair
// list stands for.
#include <optional>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "runtime/src/lib/transfer/internal/TransferEngine"
#include "runtime/src/lib/utils/TensorUtils"

namespace kivo::runtime::transfer {
namespace {

// The tensor must hold a non-null allocation at this index: `at` throws past the end, and the
// pointer is dereferenced before the pool is looked up. The returned reference points into the
// tensor's own list, so the tensor has to outlive its use. `operation` only names the calling
// transfer in the message.
const memory_management::MemoryAllocation& zunta_mem_shard(const KivoTensor& tensor, size_t shard,
                                                           const char* operation) {
  const memory_management::MemoryAllocation& allocation = *tensor.allocations.at(shard);
  KIVO_ASSERT_AS(allocation.allocator().get_pool_zunta_mem(allocation.pool()) != nullptr,
                 "allocation.allocator().get_pool_zunta_mem(allocation.pool()) != nullptr",
                 "{}: allocation at {} is not from a zunta_mem pool", operation, allocation.address());
  return allocation;
}

// Shard j of a tensor in a device memory object: its allocation, and where
// its bytes lie in the host buffer when they form one run there (else null).
struct ZuntaMemShard {
  // Borrowed from the tensor's allocation list, not owned here.
  const memory_management::MemoryAllocation* allocation;
  std::byte* trivial;
  // Bytes to move, equal on the device and in the host buffer once the shard has been located.
  uint64_t size;
};

// Shared by the write and the read, so both accept and refuse the same shards before any byte
// moves. The pool is checked first, then the place in the host buffer, then the stored size.
qv::Result<ZuntaMemShard> locate_zunta_mem_shard(const KivoTensor& tensor, std::byte* data, size_t j,
                                                 const char* operation) {
  const TensorLayout& layout = *tensor.layout;
  const memory_management::MemoryAllocation& allocation = zunta_mem_shard(tensor, j, operation);
  const ContiguousTensorLayout& shard = layout.shard_layouts[j];
  // An error here ends the transfer, while a null pointer inside a good result only means that the
  // shard's bytes are scattered in the host buffer and have to pass through a staging buffer.
  auto trivial = utils::is_trivial_shard(layout.logical_layout, data, shard, layout.shard_offsets[j], false);
  if (!trivial.is_ok()) return std::move(trivial).take_error();
  // Nothing is converted: the device bytes are the host's bytes of the shard.
  // A shard stored otherwise on the device (another element type, rows
  // padded to whole vectors) would move past the end of the host's part.
  const uint64_t host_bytes =
      ContiguousTensorLayout(shard.shape, layout.logical_layout.dtype, layout.logical_layout.layout).byte_size();
  // For example, 10 elements of 4 bytes take 40 bytes in the host buffer; padded to 16 elements on
  // the device they take 64, and a direct copy would run 24 bytes too far. Such a shard is
  // refused, not converted.
  if (shard.byte_size() != host_bytes) {
    return qv::Error(
        "{}: shard {} is stored in {} bytes on the device as {}, but in {} bytes in the host buffer; transfers of "
        "device memory objects do not convert!",
        operation, j, shard.byte_size(), qv::CompactFormat::Adapter(shard), host_bytes);
  }
  return ZuntaMemShard{&allocation, *trivial, shard.byte_size()};
}

// A shard that forms one run in the host buffer is handed over directly; otherwise its pieces are
// first gathered into a temporary buffer.
qv::Result<void> write_zunta_mem_shard(const KivoTensor& tensor, std::byte* data, size_t j) {
  auto located = locate_zunta_mem_shard(tensor, data, j, "set_tensors_zunta_mem");
  if (!located.is_ok()) return std::move(located).take_error();
  const memory_management::MemoryAllocation& allocation = *located->allocation;
  auto& allocator = allocation.allocator();
  if (located->trivial != nullptr) {
    return allocator.set_zunta_mem_from_host(allocation.pool(), allocation.address(), located->trivial,
                                             located->size);
  }
  const TensorLayout& layout = *tensor.layout;
  // Freed when this function returns, so the device call below has to be done with the bytes by
  // then.
  std::vector<std::byte> buffer(located->size);
  // The first flag is the direction: true gathers from the host tensor into the buffer, false, as
  // in the read, scatters the buffer into the host tensor.
  auto copied = utils::copy_shard(layout.logical_layout, data, layout.shard_layouts[j], buffer.data(),
                                  layout.shard_offsets[j], true, false);
  if (!copied.is_ok()) return copied;
  return allocator.set_zunta_mem_from_host(allocation.pool(), allocation.address(), buffer.data(), located->size);
}

// Mirrors the write with the two steps swapped: the device bytes are fetched first and then spread
// over the host tensor.
qv::Result<void> read_zunta_mem_shard(const KivoTensor& tensor, std::byte* data, size_t j) {
  auto located = locate_zunta_mem_shard(tensor, data, j, "get_tensors_zunta_mem");
  if (!located.is_ok()) return std::move(located).take_error();
  const memory_management::MemoryAllocation& allocation = *located->allocation;
  auto& allocator = allocation.allocator();
  if (located->trivial != nullptr) {
    return allocator.get_zunta_mem_to_host(allocation.pool(), allocation.address(), located->trivial, located->size);
  }
  const TensorLayout& layout = *tensor.layout;
  std::vector<std::byte> buffer(located->size);
  // A failed fetch returns here, before the scattered host bytes are touched.
  QV_TRY(allocator.get_zunta_mem_to_host(allocation.pool(), allocation.address(), buffer.data(), located->size));
  return utils::copy_shard(layout.logical_layout, data, layout.shard_layouts[j], buffer.data(),
                           layout.shard_offsets[j], false, false);
}

}  // namespace

// Gives one request per pair, in the same order. The requests carry the raw host pointers, so the
// host buffers must stay alive until the requests have been carried out.
std::vector<TensorTransfer> pair_requests(qv::span<const HostTensorPair> tensors) {
  std::vector<TensorTransfer> transfers;
  transfers.reserve(tensors.size());
  for (const auto& [tensor, data] : tensors) {
    transfers.push_back(TensorTransfer{static_cast<std::byte*>(data), tensor.get(), {}, false, nullptr});
  }
  return transfers;
}

// Judges the list by the first shard of its first tensor; null means an empty list, no allocation
// there, or another kind of pool. The remaining shards are not looked at, so a mixed list is only
// caught by the assertion in zunta_mem_shard.
const memory_management::MemoryAllocation* zunta_mem_allocation(qv::span<const HostTensorPair> tensors) {
  if (tensors.empty()) return nullptr;
  const KivoTensor& first = tensors[0].first.get();
  if (first.allocations.empty() || first.allocations[0] == nullptr) return nullptr;
  const memory_management::MemoryAllocation& allocation = *first.allocations[0];
  return allocation.allocator().get_pool_zunta_mem(allocation.pool()) != nullptr ? &allocation : nullptr;
}

// Stops at the first error, leaving the shards before it written. Replicas are not skipped, since
// each has device memory of its own to fill.
qv::Result<void> write_zunta_mem(qv::span<const HostTensorPair> tensors) {
  for (const auto& [tensor, host] : tensors) {
    for (size_t j = 0; j < tensor.get().layout->shard_count(); ++j) {
      if (shard_holds_no_elements(*tensor.get().layout, j)) continue;  // no bytes, no device call
      QV_TRY(write_zunta_mem_shard(tensor.get(), static_cast<std::byte*>(host), j));
    }
  }
  return {};
}

// Replicas of a shard would fill the same host bytes again, so a shard equal to the last one read
// is skipped. Only neighbours are compared: A A B B takes two reads, A B A B takes four.
qv::Result<void> read_zunta_mem(qv::span<const HostTensorPair> tensors) {
  for (const auto& [tensor, host] : tensors) {
    const TensorLayout& layout = *tensor.get().layout;
    // Starts afresh for each tensor, because shard indices only have meaning within one layout.
    std::optional<size_t> previous;
    for (size_t j = 0; j < layout.shard_count(); ++j) {
      if (shard_holds_no_elements(layout, j)) continue;  // no bytes, no device call
      if (previous.has_value() && same_shard(layout, j, *previous)) continue;
      previous = j;
      QV_TRY(read_zunta_mem_shard(tensor.get(), static_cast<std::byte*>(host), j));
    }
  }
  return {};
}

}  // namespace kivo::runtime::transfer

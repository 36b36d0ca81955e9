/*
 * Pairs shared layouts with device allocations to form tensors and groups, and refuses a pairing
 * that does not fit before handing out an object. A tensor holds one allocation per shard, in
 * shard order; a group holds one allocation in which its members sit at fixed offsets. To describe
 * a tensor to a peer, serialize writes the layout and the allocation records, deserialize reads
 * them back as plain records, and make_remote checks those records and wraps them as a tensor. The
 * factories report misfits as error results, while the group accessors rely on what make_group has
 * checked.
 */
#include "runtime/src/lib/layout/KivoTensor"

#include "runtime/src/lib/support/ByteIO"

namespace kivo::runtime {

using memory_management::MemoryAllocation;

qv::Result<KivoTensor> KivoTensor::make_tensor(std::shared_ptr<const TensorLayout> layout,
                                               std::vector<std::shared_ptr<MemoryAllocation>> allocations) {
  if (layout == nullptr) return qv::Error("Cannot create KivoTensor with null layout!");
  // Must hold before the loop, which uses one index for allocations, shard_pools and shard_layouts
  // alike.
  if (allocations.size() != layout->shard_count()) {
    return qv::Error("KivoTensor must have one allocation for each shard. Given {} shards and {} layouts!",
                     layout->shard_count(), allocations.size());
  }
  for (size_t i = 0; i < allocations.size(); ++i) {
    const MemoryAllocation* allocation = allocations[i].get();
    if (allocation == nullptr) {
      return qv::Error("Cannot create KivoTensor with null allocation! Received null allocation for shard {}.", i);
    }
    const dbn_api::MemoryPool& pool = layout->shard_pools[i];
    if (allocation->pool() != pool) {
      return qv::Error(
          "Cannot create KivoTensor with an allocation in the wrong MemoryPool. Shard {} is in {}, but was given an "
          "allocation in {}!",
          i, pool.to_string(), allocation->pool().to_string());
    }
    const ContiguousTensorLayout& shard = layout->shard_layouts[i];
    const uint64_t required = shard.byte_size();
    // Slack is allowed, a shortfall is not: a shard of 1000 bytes accepts an allocation of 1024
    // and refuses one of 999.
    if (allocation->size() < required) {
      return qv::Error(
          "Cannot create KivoTensor with allocation smaller than layout. Shard {} has layout {} requiring {} bytes, "
          "but was given an allocation of size {}!",
          i, shard, required, allocation->size());
    }
  }
  // The error texts above still read from both arguments, so they are moved only once nothing can
  // fail.
  return KivoTensor{std::move(layout), std::move(allocations)};
}

// Byte order is the layout, a 32-bit allocation count, then one record per allocation. deserialize
// reads exactly this sequence, so the two change together. The layout and each allocation are
// dereferenced untested and must not be null.
void KivoTensor::serialize(std::vector<std::byte>& out) const {
  layout->serialize(out);
  byte_io::put_u32(out, static_cast<uint32_t>(allocations.size()));
  for (const auto& allocation : allocations) allocation->serialize(out);
}

// Parses on a copy of `offset` and stores it back only at the end, so a failed parse leaves the
// caller's position where it was. The allocation count is not compared with the shard count here;
// make_remote does that.
qv::Result<KivoTensor::Serialized> KivoTensor::deserialize(qv::span<const std::byte> data, size_t& offset) {
  size_t cursor = offset;
  auto layout = TensorLayout::deserialize(data, cursor);
  if (!layout.is_ok()) return std::move(layout).take_error();
  if (auto ok = byte_io::need(data, cursor, 4, "KivoTensor"); !ok.is_ok()) return std::move(ok).take_error();
  // The count is widened to 64 bits before the multiplication below, so a large count cannot wrap
  // round to a small byte total and pass the length check.
  const uint32_t count = byte_io::get_u32(data, cursor);
  // Checked before anything is reserved, so a forged count cannot ask for
  // more memory than the buffer could describe.
  if (auto ok = byte_io::need(data, cursor, uint64_t{count} * MemoryAllocation::kSerializedSize, "KivoTensor");
      !ok.is_ok()) {
    return std::move(ok).take_error();
  }
  Serialized serialized;
  serialized.layout = std::move(*layout);
  serialized.allocations.reserve(count);
  // Each result is unwrapped without a test; the length check above has already shown room for
  // `count` records.
  for (uint32_t i = 0; i < count; ++i) serialized.allocations.push_back(*MemoryAllocation::deserialize(data, cursor));
  offset = cursor;
  return serialized;
}

qv::Result<KivoTensor> KivoTensor::make_remote(const Serialized& serialized, KivoAllocator& allocator) {
  if (serialized.layout == nullptr) return qv::Error("Cannot create remote KivoTensor with null layout!");
  // A transfer walks shards and allocations side by side; a count mismatch
  // would quietly move only part of the tensor.
  if (serialized.allocations.size() != serialized.layout->shard_count()) {
    return qv::Error("Cannot create remote KivoTensor with {} allocations for {} shards!",
                     serialized.allocations.size(), serialized.layout->shard_count());
  }
  // A size that saturates stands for no number of bytes: neither a host
  // buffer nor the offsets of a transfer could be measured against it.
  if (serialized.layout->logical_layout.byte_size() == ~uint64_t{0}) {
    return qv::Error("Cannot create remote KivoTensor with a logical layout of 2^64 - 1 bytes or more: {}",
                     qv::CompactFormat::Adapter(serialized.layout->logical_layout));
  }
  // Shares the layout with `serialized` and starts without allocations. An error return from the
  // loop drops this partial tensor together with the remote allocations added so far.
  KivoTensor tensor{serialized.layout, {}};
  tensor.allocations.reserve(serialized.allocations.size());
  for (size_t i = 0; i < serialized.allocations.size(); ++i) {
    const MemoryAllocation::Metadata& record = serialized.allocations[i];
    // The sender's blocks are reached through the shard layouts: an
    // allocation smaller than its shard would let a transfer run past it
    // into whatever the sender keeps next to it.
    const uint64_t required = serialized.layout->shard_layouts[i].byte_size();
    if (record.size < required) {
      return qv::Error("Cannot create remote KivoTensor with an allocation of {} bytes for shard {} of {} bytes!",
                       record.size, i, required);
    }
    // Offsets within the allocation become addresses from its start: past the
    // top of the address space they would wrap onto whatever lies at 0.
    if (record.size != 0 && record.address > ~uint64_t{0} - (record.size - 1)) {
      return qv::Error("Cannot create remote KivoTensor with an allocation of {} bytes at address {} for shard {}, "
                       "which runs past the end of the address space!",
                       record.size, record.address, i);
    }
    tensor.allocations.push_back(MemoryAllocation::make_remote(record, allocator));
  }
  return tensor;
}

qv::Result<KivoGroup> KivoGroup::make_group(std::shared_ptr<const GroupLayout> layout,
                                            std::shared_ptr<MemoryAllocation> allocation) {
  if (layout == nullptr) return qv::Error("Cannot create KivoGroup with null layout!");
  if (allocation == nullptr) return qv::Error("Cannot create KivoGroup with null allocation!");
  if (allocation->size() < layout->size) {
    return qv::Error("Cannot create a KivoGroup of size {} from a MemoryAllocation of size {}!", layout->size,
                     allocation->size());
  }
  // Asking the layout for its pool can itself fail, and that error is passed on unchanged.
  auto pool = layout->pool();
  if (!pool.is_ok()) return std::move(pool).take_error();
  if (allocation->pool() != *pool) {
    return qv::Error("Cannot create a KivoGroup in pool {} from a MemoryAllocation in pool {}!", pool->to_string(),
                     allocation->pool().to_string());
  }
  return KivoGroup{std::move(layout), std::move(allocation)};
}

// Returns the part of the group's allocation that backs one member, made anew on each call.
std::shared_ptr<MemoryAllocation> KivoGroup::sub_allocation(size_t index) const {
  const GroupLayout::SubTensor& member = layout->sub_tensors.at(index);
  // Only shard 0 is measured, and sub_tensor supplies a single allocation, so a member's layout
  // has to have exactly one shard.
  const uint64_t bytes = member.layout->shard_layouts[0].byte_size();
  // Unwrapped without a test: offset plus bytes must stay inside the allocation. make_group
  // compared the allocation with layout->size only, not with each member's range.
  return *allocation->create_suballocation(member.offset, bytes);
}

// Builds the tensor directly, without the count, pool and size checks of make_tensor.
KivoTensor KivoGroup::sub_tensor(size_t index) const {
  const GroupLayout::SubTensor& member = layout->sub_tensors.at(index);
  return KivoTensor{member.layout, {sub_allocation(index)}};
}

void QvDebugFmt(qv::Formatter<>& f, const KivoTensor& tensor) {
  qv::Formatter<>::Block block(f, qv::FormatBlockConfig::record("KivoTensor"));
  // Prints only whether a layout is present, not its contents, so a tensor without one can still
  // be printed.
  block.field("layout", tensor.layout != nullptr)
      .field("allocations", qv::format_container(tensor.allocations, [](auto& ff, const auto& allocation) {
               if (allocation == nullptr) {
                 ff.write_plain("nullptr");
               } else {
                 ff.write_plain("&");
                 memory_management::print_allocation(ff.plain(), *allocation);
               }
             }));
}

}  // namespace kivo::runtime

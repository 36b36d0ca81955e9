/*
 * Describes ranges of device memory: splits them into suballocations, writes them to bytes and
 * reads them back, and prints them. An allocation's parent pointer sets its kind: null for a
 * top-level range, another allocation for a suballocation, itself for a remote one. Children share
 * ownership of their parent, so a range outlives the pieces cut from it. The byte form carries
 * only plain metadata, which make_remote turns back into an allocation.
 */
#include "runtime/src/lib/allocation/MemoryAllocation"

#include "runtime/src/lib/support/ByteIO"

namespace kivo::runtime::memory_management {

MemoryAllocation::MemoryAllocation(uint64_t address, uint64_t size, dbn_api::MemoryPool pool, uint64_t segment_id,
                                   KivoAllocator& allocator, std::string name)
    : address_(address),
      size_(size),
      pool_(pool),
      allocator_segment_id_(segment_id),
      allocator_(&allocator),
      creation_stacktrace_(std::move(name)) {}

// The destructor, which gives a top-level range back, is defined beside
// KivoAllocator::release (memory_management/KivoAllocator.cpp): allocators sit
// above allocations and layouts, so this file never sees the allocator's class.

qv::Result<std::shared_ptr<MemoryAllocation>> MemoryAllocation::create_suballocation(uint64_t offset,
                                                                                     size_t size) const {
  // Comparing against size_ - offset avoids the overflow that offset + size could have. With size_
  // 100, offset 90 and size 20 fail because 20 > 10, while offset 100 with size 0 passes.
  if (offset > size_ || size > size_ - offset) {
    return qv::Error(
        "MemoryAllocation: Can't create a suballocation at offset {} and size {} in an allocation of size {}!",
        offset, static_cast<uint64_t>(size), size_);
  }
  auto child = std::make_shared<MemoryAllocation>(address_ + offset, size, pool_, allocator_segment_id_,
                                                  *allocator_);
  // The child holds its parent alive. shared_from_this needs this allocation to be owned by a
  // shared_ptr already, and the cast is needed because the method is const.
  child->parent_ = std::const_pointer_cast<MemoryAllocation>(shared_from_this());
  return child;
}

// The field order must match deserialize. Parent, allocator and creation text are left out.
void MemoryAllocation::serialize(std::vector<std::byte>& out) const {
  byte_io::put_u64(out, address_);
  byte_io::put_u64(out, size_);
  pool_.serialize(out);
  byte_io::put_u64(out, allocator_segment_id_);
}

qv::Result<MemoryAllocation::Metadata> MemoryAllocation::deserialize(qv::span<const std::byte> data,
                                                                     size_t& cursor) {
  // One check covers the whole record before the cursor moves, so kSerializedSize must match what
  // serialize writes.
  if (auto ok = byte_io::need(data, cursor, kSerializedSize, "MemoryAllocation"); !ok.is_ok()) {
    return std::move(ok).take_error();
  }
  Metadata m;
  m.address = byte_io::get_u64(data, cursor);
  m.size = byte_io::get_u64(data, cursor);
  m.pool = dbn_api::MemoryPool::deserialize(data.data(), cursor);
  m.segment_id = byte_io::get_u64(data, cursor);
  return m;
}

std::shared_ptr<MemoryAllocation> MemoryAllocation::make_remote(const Metadata& metadata, KivoAllocator& allocator) {
  auto remote = std::make_shared<MemoryAllocation>(metadata.address, metadata.size, metadata.pool,
                                                   metadata.segment_id, allocator);
  // A parent that owns nothing: the destructor sees a parent and so never
  // hands the range to this process's allocator.
  remote->parent_ = std::shared_ptr<MemoryAllocation>(remote.get(), [](MemoryAllocation*) {});
  return remote;
}

namespace {

void print_parent(qv::Formatter<>& f, const MemoryAllocation& allocation) {
  const MemoryAllocation* parent = allocation.parent().get();
  if (parent == nullptr) {
    f.write_plain("nullptr");
  } else if (parent == &allocation) {
    // A remote allocation is its own parent, so following the pointer here would recurse forever.
    f.write_plain("remote");
  } else {
    f.write_plain("&");
    print_allocation(f, *parent);
  }
}

}  // namespace

void print_allocation(qv::Formatter<>& plain, const MemoryAllocation& allocation) {
  auto f = plain.compact();
  using F = decltype(f);
  typename F::Block block(f, qv::FormatBlockConfig::record("MemoryAllocation"));
  block.field("address", allocation.address())
      .field("size", allocation.size())
      .field("pool", allocation.pool())
      .field("parent", [&](auto&) { print_parent(plain, allocation); })
      .field("allocator", static_cast<const void*>(&allocation.allocator()))
      .field("allocator_segment_id", allocation.allocator_segment_id());
  if (!allocation.creation_stacktrace().empty()) {
    block.field("creation_stacktrace", allocation.creation_stacktrace());
  }
}

}  // namespace kivo::runtime::memory_management

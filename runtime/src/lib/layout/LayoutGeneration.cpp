/*
 * Keeps a whole set of tensor layouts in one heap block: a header, then areas for the layouts, the
 * shape and offset values, the pools, the shard layouts and the offset spans. A spec sizes and
 * allocates the block, the caller fills in values and pools, and finalize builds the layouts as
 * views into those slots before passing the same block on as a shared, read-only generation.
 * Because the views point into their own block, its contents cannot simply be copied elsewhere:
 * mutable_copy takes over the slots alone, and its result has to go through finalize again.
 */
#include "runtime/src/lib/layout/LayoutGeneration"

#include <cstring>
#include <new>
#include <type_traits>

#include "qvbase/math/Ints"

namespace kivo::runtime {

using dbn_api::MemoryPool;

namespace {

// Freeing a block runs no destructor for what it holds.
static_assert(std::is_trivially_destructible_v<TensorLayout>);
static_assert(std::is_trivially_destructible_v<ContiguousTensorLayout>);
static_assert(std::is_trivially_destructible_v<qv::span<const uint64_t>>);
static_assert(std::is_trivially_destructible_v<MemoryPool>);

// Rounds up to the next multiple: 13 with alignment 8 gives ceildiv 2, hence 16, while 16 stays
// 16.
size_t align_up(size_t offset, size_t alignment) { return qv::ceildiv(offset, alignment) * alignment; }

// The first area of every block. The counts and positions are those of the
// spec when the block was made, so the areas stay where they are even for a
// spec edited afterwards; finalize checks every entry against them.
struct Header {
  // Keeps the spec alive as long as the block. This is the member that makes the header need a
  // destructor call before the block is freed.
  std::shared_ptr<const LayoutGenerationSpec> spec;
  size_t block_size = 0;
  size_t tensor_count = 0, value_count = 0, pool_count = 0, contiguous_count = 0, span_count = 0;
  // Byte distances from the start of the block rather than pointers, so a copied header describes
  // a new block equally well.
  size_t tensors_at = 0, values_at = 0, pools_at = 0, contiguous_at = 0, spans_at = 0;
};

// Places the areas one after another, rounding each start up to its element type's alignment.
// `spec` stays null here; instantiate fills it in before the header is copied into a block.
Header measure(const LayoutGenerationSpec& spec) {
  Header h;
  h.tensor_count = spec.tensor_layouts.size();
  h.value_count = spec.value_count;
  h.pool_count = spec.pool_slot_count;
  h.contiguous_count = spec.contiguous_layouts.size();
  h.span_count = spec.offset_span_count;
  size_t at = sizeof(Header);
  h.tensors_at = at = align_up(at, alignof(TensorLayout));
  at += h.tensor_count * sizeof(TensorLayout);
  h.values_at = at = align_up(at, alignof(uint64_t));
  at += h.value_count * sizeof(uint64_t);
  h.pools_at = at = align_up(at, alignof(MemoryPool));
  at += h.pool_count * sizeof(MemoryPool);
  h.contiguous_at = at = align_up(at, alignof(ContiguousTensorLayout));
  at += h.contiguous_count * sizeof(ContiguousTensorLayout);
  h.spans_at = at = align_up(at, alignof(qv::span<const uint64_t>));
  at += h.span_count * sizeof(qv::span<const uint64_t>);
  h.block_size = at;
  return h;
}

// The header sits at offset 0. The block is held as raw bytes, so launder is needed to reach the
// object constructed there.
Header& header(std::byte* block) { return *std::launder(reinterpret_cast<Header*>(block)); }

// Views `count` objects starting `at` bytes into the block. It constructs nothing, so elements may
// be read only after placement new or a byte copy has filled them.
template <typename T>
qv::span<T> area(std::byte* block, size_t at, size_t count) {
  return qv::span<T>(std::launder(reinterpret_cast<T*>(block + at)), count);
}

// A new block with `source`'s header facts and a new share of its spec.
std::byte* allocate_block(const Header& source) {
  auto* block = static_cast<std::byte*>(::operator new(source.block_size));
  // Only the header is constructed; the areas behind it remain raw memory for the caller to fill.
  new (block) Header(source);
  return block;
}

}  // namespace

void generation_deleter_t::operator()(void* block) const {
  if (block == nullptr) return;
  // Drops the block's share of the spec, which freeing the memory alone would leak.
  header(static_cast<std::byte*>(block)).~Header();
  ::operator delete(block);
}

MutableLayoutGeneration LayoutGenerationSpec::instantiate() const {
  Header facts = measure(*this);
  // Requires the spec to be owned by a shared_ptr already; otherwise shared_from_this throws.
  facts.spec = shared_from_this();
  MutableLayoutGeneration generation(allocate_block(facts));
  std::byte* block = generation.block_.get();
  // Slots begin as zeros and default pools, so one the caller never sets has a defined value. The
  // other three areas stay unconstructed until finalize.
  for (uint64_t& value : area<uint64_t>(block, facts.values_at, facts.value_count)) new (&value) uint64_t(0);
  for (MemoryPool& pool : area<MemoryPool>(block, facts.pools_at, facts.pool_count)) new (&pool) MemoryPool();
  return generation;
}

qv::span<uint64_t> MutableLayoutGeneration::values() {
  const Header& h = header(block_.get());
  return area<uint64_t>(block_.get(), h.values_at, h.value_count);
}

qv::span<MemoryPool> MutableLayoutGeneration::pools() {
  const Header& h = header(block_.get());
  return area<MemoryPool>(block_.get(), h.pools_at, h.pool_count);
}

const LayoutGenerationSpec& MutableLayoutGeneration::spec() const { return *header(block_.get()).spec; }

// Works in dependency order: shard layouts and offset spans first, then the tensor layouts that
// view both. The generation is taken by value, so on failure its block is freed on return and the
// caller has nothing left to retry with.
qv::Result<LayoutGeneration> MutableLayoutGeneration::finalize(MutableLayoutGeneration generation) {
  std::byte* block = generation.block_.get();
  const Header& h = header(block);
  const LayoutGenerationSpec& spec = *h.spec;
  const qv::span<const uint64_t> values = area<const uint64_t>(block, h.values_at, h.value_count);
  const qv::span<const MemoryPool> pools = area<const MemoryPool>(block, h.pools_at, h.pool_count);
  const qv::span<ContiguousTensorLayout> contiguous = area<ContiguousTensorLayout>(block, h.contiguous_at,
                                                                                   h.contiguous_count);
  const qv::span<qv::span<const uint64_t>> spans = area<qv::span<const uint64_t>>(block, h.spans_at, h.span_count);
  const qv::span<TensorLayout> tensors = area<TensorLayout>(block, h.tensors_at, h.tensor_count);

  // The bounds checks below are the views' own: an entry outside its area
  // ends the process, as a broken spec must.
  const qv::span<const ContiguousTensorLayoutSpec> contiguous_specs(spec.contiguous_layouts);
  for (size_t i = 0; i < contiguous_specs.size(); ++i) {
    const ContiguousTensorLayoutSpec& entry = contiguous_specs[i];
    // The shape is a view, not a copy: shape_slot 4 with rank 3 makes the layout read value slots
    // 4, 5 and 6.
    new (&contiguous.at(i)) ContiguousTensorLayout(values.subspan(entry.shape_slot, entry.rank), entry.dtype,
                                                   entry.layout);
  }

  const qv::span<const TensorLayoutSpec> tensor_specs(spec.tensor_layouts);
  for (const TensorLayoutSpec& entry : tensor_specs) {
    // One span per offset slot. With first_offset_span 6, offset_slots {10, 13} and rank 3, span 6
    // views values 10 to 12 and span 7 views values 13 to 15.
    for (size_t j = 0; j < entry.offset_slots.size(); ++j) {
      new (&spans.at(uint64_t{entry.first_offset_span} + j)) qv::span<const uint64_t>(
          values.subspan(entry.offset_slots[j], entry.rank));
    }
  }

  for (size_t t = 0; t < tensor_specs.size(); ++t) {
    const TensorLayoutSpec& entry = tensor_specs[t];
    const ContiguousTensorLayout logical(values.subspan(entry.shape_slot, entry.rank), entry.dtype, entry.layout);
    const qv::span<const ContiguousTensorLayout> shards = contiguous.subspan(entry.first_shard_layout,
                                                                             entry.shard_count);
    const qv::span<const qv::span<const uint64_t>> offsets = spans.subspan(entry.first_offset_span,
                                                                           entry.offset_slots.size());
    const qv::span<const MemoryPool> shard_pools = pools.subspan(entry.first_pool_slot, entry.shard_count);
    // The layout is constructed in its final place, so create_tensor_layout has a live object to
    // fill.
    TensorLayout* slot = new (&tensors.at(t)) TensorLayout();
    auto made = TensorLayout::create_tensor_layout(slot, logical, shards, offsets, shard_pools, entry.name);
    // Leaves the block partly built, which is harmless to free because the views need no
    // destructor.
    if (!made.is_ok()) return std::move(made).take_error();
  }

  // Ownership changes hands but the address does not, so the views just built stay valid. The
  // deleter is passed along so that the header is still destroyed.
  return LayoutGeneration(std::shared_ptr<std::byte>(generation.block_.release(), generation_deleter_t()));
}

size_t LayoutGeneration::tensor_layout_count() const { return header(block_.get()).tensor_count; }

const TensorLayout& LayoutGeneration::tensor_layout(size_t index) const {
  const Header& h = header(block_.get());
  return area<const TensorLayout>(block_.get(), h.tensors_at, h.tensor_count).at(index);
}

std::shared_ptr<const TensorLayout> LayoutGeneration::layout(size_t index) const {
  // Points at one layout but shares ownership of the whole block, so holding a single layout keeps
  // the values, pools and sibling layouts alive too.
  return std::shared_ptr<const TensorLayout>(block_, &tensor_layout(index));
}

qv::span<const uint64_t> LayoutGeneration::values() const {
  const Header& h = header(block_.get());
  return area<const uint64_t>(block_.get(), h.values_at, h.value_count);
}

qv::span<const MemoryPool> LayoutGeneration::pools() const {
  const Header& h = header(block_.get());
  return area<const MemoryPool>(block_.get(), h.pools_at, h.pool_count);
}

const LayoutGenerationSpec& LayoutGeneration::spec() const { return *header(block_.get()).spec; }

MutableLayoutGeneration LayoutGeneration::mutable_copy() const {
  const Header& source = header(block_.get());
  // Reuses the source's header instead of measuring the spec again, so both blocks have the same
  // arrangement and an area can be copied at the same offset.
  MutableLayoutGeneration copy(allocate_block(source));
  std::byte* block = copy.block_.get();
  // Only the slots mean anything before finalize rebuilds the views.
  std::memcpy(block + source.values_at, block_.get() + source.values_at, source.value_count * sizeof(uint64_t));
  std::memcpy(block + source.pools_at, block_.get() + source.pools_at, source.pool_count * sizeof(MemoryPool));
  return copy;
}

}  // namespace kivo::runtime

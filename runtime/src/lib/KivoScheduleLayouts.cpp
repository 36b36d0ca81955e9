// The schedule's logical tensor layouts and dynamic dimensions: turning the
// specs gathered while a schedule is constructed into its tables and first
// layout generation.
#include <algorithm>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/internal/LayoutInitializer"

namespace kivo::runtime {
namespace {

using Spec = KivoSchedule::LayoutInitializer::PhysicalTensorSpec;
// Sentinel id of a static dimension; entries equal to it are skipped wherever dynamic dimensions
// are collected below.
constexpr uint64_t kNotDynamic = dbn_api::KivoDbnApi::DBN_NOT_DYNAMIC_DIM;

// The result has exactly rank entries: dims {7} with rank 3 gives {7, kNotDynamic, kNotDynamic},
// and entries of dims beyond rank are ignored. Callers can therefore index it in step with the
// shape or offsets it describes.
std::vector<uint64_t> to_dim_ids(const std::vector<int64_t>& dims, size_t rank) {
  // A dimension the DBN does not mark (including a missing list) is static.
  std::vector<uint64_t> ids(rank, kNotDynamic);
  for (size_t d = 0; d < rank && d < dims.size(); ++d) ids[d] = static_cast<uint64_t>(dims[d]);
  return ids;
}

// Copies the values, so the result does not depend on the lifetime of the layout behind the span.
std::vector<uint64_t> to_vector(qv::span<const uint64_t> values) { return {values.begin(), values.end()}; }

// Compares element by element, and a list that is a prefix of the other sorts first: {0, 8} comes
// before {0, 16}, and {0} before {0, 0}.
template <typename T>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// --- PhysicalTensorSpec ---------------------------------------------------------

std::vector<uint64_t> Spec::offsets() const {
  // A symbol without shard info yields an empty list rather than zeros; add_shard_dims and
  // build_generation read each absent offset as 0.
  if (from_dbn()) return symbol->shard_info.has_value() ? symbol->shard_info->host_offset : std::vector<uint64_t>{};
  return to_vector(layout->shard_offsets[shard]);
}

std::vector<uint64_t> Spec::shape() const {
  if (from_dbn()) return symbol->tensor_property.shape;
  return to_vector(layout->shard_layouts[shard].shape);
}

std::vector<uint64_t> Spec::logical_shape() const {
  // Without shard info the symbol is the whole tensor, so its own shape doubles as the logical
  // shape.
  if (from_dbn()) return symbol->shard_info.has_value() ? symbol->shard_info->host_shape : symbol->tensor_property.shape;
  return to_vector(layout->logical_layout.shape);
}

tensor_dtype_t Spec::dtype() const {
  return from_dbn() ? symbol->tensor_property.dtype : layout->shard_layouts[shard].dtype;
}

tensor_morder_t Spec::morder() const {
  return from_dbn() ? symbol->tensor_property.layout : layout->shard_layouts[shard].layout;
}

dbn_api::MemoryPool Spec::pool() const { return from_dbn() ? symbol->memory_pool : layout->shard_pools[shard]; }

uint64_t Spec::address() const { return from_dbn() ? symbol->address : layout_aux.address; }

uint64_t Spec::size_in_bytes() const {
  return from_dbn() ? symbol->size : layout->shard_layouts[shard].byte_size();
}

std::vector<uint64_t> Spec::shape_dynamic_dims() const {
  if (from_dbn()) return to_dim_ids(symbol->dynamic_dims, symbol->tensor_property.shape.size());
  return layout_aux.shape_dynamic_dims;
}

std::vector<uint64_t> Spec::offset_dynamic_dims() const {
  if (from_dbn()) {
    // Empty here matches the empty list from offsets(), so such a symbol contributes no dynamic
    // offsets.
    if (!symbol->shard_info.has_value()) return {};
    return to_dim_ids(symbol->shard_info->dynamic_host_offset, symbol->shard_info->host_offset.size());
  }
  return layout_aux.offset_dynamic_dims;
}

std::vector<uint64_t> Spec::dynamic_logical_dims() const {
  if (from_dbn()) {
    if (symbol->shard_info.has_value()) {
      // The ids are sized by the host shape's rank, which may differ from the rank of the shard's
      // own shape.
      return to_dim_ids(symbol->shard_info->host_dynamic_dims, symbol->shard_info->host_shape.size());
    }
    return to_dim_ids(symbol->dynamic_dims, symbol->tensor_property.shape.size());
  }
  return layout_logical_dynamic_dims;
}

// Offsets are compared first, so sorting puts the shards of a logical tensor in order of position.
// The id is not part of the comparison: two specs with different ids can compare equal, and
// initialize() breaks that tie itself.
std::strong_ordering Spec::operator<=>(const Spec& other) const {
  if (auto c = compare_lists(offsets(), other.offsets()); c != 0) return c;
  if (auto c = compare_lists(shape(), other.shape()); c != 0) return c;
  if (auto c = static_cast<uint8_t>(dtype()) <=> static_cast<uint8_t>(other.dtype()); c != 0) return c;
  if (auto c = static_cast<uint8_t>(morder()) <=> static_cast<uint8_t>(other.morder()); c != 0) return c;
  return pool() <=> other.pool();
}

// --- LayoutInitializer ------------------------------------------------------------

KivoSchedule::LayoutInitializer::LayoutInitializer(KivoSchedule& schedule)
    : schedule_(schedule), spec_(std::make_shared<LayoutGenerationSpec>()) {}

Spec* KivoSchedule::LayoutInitializer::find(physical_tensor_id_t id) {
  auto found = physical_.find(id);
  return found == physical_.end() ? nullptr : found->second.get();
}

Spec& KivoSchedule::LayoutInitializer::add(Spec spec) {
  // The first spec added for an id wins: on a duplicate the new one is dropped and the stored one
  // returned. Specs sit behind unique_ptr, so pointers to them, such as those in a logical
  // tensor's components, survive changes to the map.
  auto [it, inserted] = physical_.try_emplace(spec.id, nullptr);
  if (inserted) it->second = std::make_unique<Spec>(std::move(spec));
  return *it->second;
}

KivoSchedule::LayoutInitializer::LogicalTensorSpec* KivoSchedule::LayoutInitializer::find_logical(
    const std::string& name) {
  // The index maps a name to a position in logical_, not to a pointer, so it stays valid as
  // logical_ grows.
  auto found = logical_index_.find(name);
  return found == logical_index_.end() ? nullptr : &logical_[found->second];
}

KivoSchedule::LayoutInitializer::LogicalTensorSpec& KivoSchedule::LayoutInitializer::add_logical(
    LogicalTensorSpec spec) {
  // Must run before the push, since the current size is the position the spec will get, and the
  // name is read before the spec is moved. A repeated name keeps its first index entry although
  // the second spec is still appended; store_ltensor asserts if both are of the same kind,
  // intermediate or not.
  logical_index_.emplace(spec.name, logical_.size());
  logical_.push_back(std::move(spec));
  return logical_.back();
}

// Hands out consecutive value slots: with value_count at 10, a request for 3 returns 10 and leaves
// 13, so the caller owns slots 10 to 12. A count of 0 returns the current end and reserves
// nothing.
uint32_t KivoSchedule::LayoutInitializer::reserve_values(uint32_t count) {
  const uint32_t base = spec_->value_count;
  spec_->value_count += count;
  return base;
}

// Finds or creates the entry for a dynamic dimension. Uses by different tensors share one entry,
// which is how a single dimension collects slots from many layouts. On an error no entry is added.
qv::Result<KivoSchedule::LayoutInitializer::DynamicDimSpec*> KivoSchedule::LayoutInitializer::ddim_spec(
    const Spec& spec, uint64_t id, uint64_t value) {
  auto found = ddims_.find(id);
  if (found != ddims_.end()) {
    // One dimension has one value across the schedule: if id 2 was first seen as 16, a later use
    // with 32 fails.
    if (found->second.value != value) {
      return qv::Error("Inconsistent inital value for dynamic dim. TODO: better error message");
    }
    return &found->second;
  }
  DynamicDimSpec created;
  created.value = value;
  if (spec.from_dbn()) {
    // In a DBN the id is an index into the name list, so it is bounds checked; specs built from a
    // layout look the id up in a map instead.
    if (id >= spec.dimension_names->size()) return qv::Error("Dynamic dimension {} has no name in the DBN!", id);
    created.name = (*spec.dimension_names)[id];
  } else {
    auto named = spec.layout_dim_names->find(id);
    if (named == spec.layout_dim_names->end()) return qv::Error("Dynamic dimension {} has no name!", id);
    created.name = named->second.name;
  }
  return &ddims_.emplace(id, std::move(created)).first->second;
}

// Reserves what the shards of one logical tensor share before any shard is added: n consecutive
// pool slots, a block of zero offsets, and 1 + n offset spans. With offset_span_count at 4 and n =
// 3, zero_span is 4, the shard spans start at 5 and the count becomes 8.
KivoSchedule::LayoutInitializer::LogicalBuild KivoSchedule::LayoutInitializer::begin_ltensor(
    const LogicalTensorSpec& l) {
  const auto n = static_cast<uint32_t>(l.components.size());
  LogicalBuild b;
  b.slots.pools = spec_->pool_slot_count;
  spec_->pool_slot_count += n;
  // The zero block is used by every one-shard layout of this tensor, so it must cover the largest
  // rank among them: logical rank 2 with a component of rank 3 reserves 3 slots.
  auto zero_rank = static_cast<uint32_t>(l.logical_shape.size());
  for (const Spec* c : l.components) zero_rank = std::max<uint32_t>(zero_rank, static_cast<uint32_t>(c->shape().size()));
  b.slots.zero_offsets = reserve_values(zero_rank);
  b.zero_span = spec_->offset_span_count;
  b.shard_spans = b.zero_span + 1;
  spec_->offset_span_count += 1 + n;
  b.first_contiguous = static_cast<uint32_t>(spec_->contiguous_layouts.size());
  // Component 0 supplies the reference that add_shard_dims compares the other shards with. Without
  // components the list stays empty, which also keeps add_logical_dims from touching
  // components[0].
  if (n > 0) b.logical_dims = l.components[0]->dynamic_logical_dims();
  return b;
}

// Adds the storage layout of shard k and a one-shard tensor layout around it, and returns the
// index of the latter. Calls must run k = 0 to n - 1 with no other tensor in between, because the
// shard is addressed as first_contiguous + k.
uint32_t KivoSchedule::LayoutInitializer::add_shard_layout(const LogicalTensorSpec& l, uint32_t k,
                                                           const std::vector<uint64_t>& shape, LogicalBuild& b) {
  const Spec& shard = *l.components[k];
  const auto r = static_cast<uint32_t>(shape.size());
  const uint32_t shape_slot = reserve_values(r);
  // Offsets are positions in the logical tensor, so they take the logical rank, not the shard's.
  const uint32_t offset_slot = reserve_values(static_cast<uint32_t>(l.logical_shape.size()));
  b.slots.shard_shape.push_back(shape_slot);
  b.slots.shard_offsets.push_back(offset_slot);
  b.offset_slots.push_back(offset_slot);
  spec_->contiguous_layouts.push_back({shape_slot, r, shard.dtype(), shard.morder()});

  TensorLayoutSpec single;
  // The one-shard layout uses the same shape slots as the contiguous layout pushed above, so a
  // change to a dynamic dimension's value reaches both.
  single.shape_slot = shape_slot;
  single.rank = r;
  single.dtype = shard.dtype();
  single.layout = TENSOR_MORDER_RM;
  single.first_shard_layout = b.first_contiguous + k;
  single.shard_count = 1;
  // Seen on its own, a shard starts at the origin, so it uses the shared zero offsets; its real
  // offsets serve only the layout of the whole tensor.
  single.offset_slots = {b.slots.zero_offsets};
  single.first_offset_span = b.zero_span;
  single.first_pool_slot = b.slots.pools + k;
  single.name = qv::format("{} shard {} (symbol {})", l.name, k, shard.id.id);
  // Taken before the push, so it is the index the new layout will have.
  const auto layout_index = static_cast<uint32_t>(spec_->tensor_layouts.size());
  spec_->tensor_layouts.push_back(std::move(single));
  b.slots.shard_layout_index.push_back(layout_index);
  return layout_index;
}

// Enters shard k into the schedule's tables. Intermediates are known only by symbol id and pool;
// other shards also get a raw index, a PhysicalTensor entry and an address.
void KivoSchedule::LayoutInitializer::register_shard(const LogicalTensorSpec& l, Spec& shard, uint32_t layout_index,
                                                     LogicalBuild& b) {
  KivoSchedule& s = schedule_;
  if (l.intermediate) {
    auto [it, inserted] = s.intermediate_symbols_.try_emplace(shard.id, IntermediateSymbol{layout_index, shard.pool()});
    KIVO_ASSERT_AS(inserted, "inserted",
                   "BUG: When creating KivoSchedule \"{}\", symbol id {} was associated with multiple logical "
                   "tensors (\"{}\" and \"{}\")!",
                   s.name_, shard.id.id, l.name, l.name);
    b.intermediate_components.push_back(shard.id);
    return;
  }
  // The raw index is the position the tensor gets in physical_tensors_ at the end of this
  // function, so nothing may be appended there in between.
  const physical_tensor_raw_index_t raw{static_cast<uint32_t>(s.physical_tensors_.size())};
  auto [it, inserted] = s.physical_tensor_index_.try_emplace(shard.id, raw.index);
  // The holder may be read only when insertion failed: for a new id, the index points one past the
  // current end of physical_tensors_.
  if (!inserted) {
    const std::string& holder = s.physical_tensors_[it->second].second.logical_name;
    KIVO_ASSERT_AS(inserted, "inserted",
                   "BUG: When creating KivoSchedule \"{}\", symbol id {} was associated with multiple logical "
                   "tensors (\"{}\" and \"{}\")!",
                   s.name_, shard.id.id, holder, l.name);
  }
  b.components.push_back(raw);
  // Group members are appended in registration order here; initialize() sorts them by offset once
  // all tensors are registered.
  if (shard.group.has_value()) s.groups_[shard.group->group].second.sub_tensors.push_back(raw);
  PhysicalTensor tensor;
  tensor.layout_index = layout_index;
  // Moves the argins out of the spec, so later steps must read them from the PhysicalTensor.
  tensor.argins = std::move(shard.argins);
  tensor.logical_name = l.name;
  tensor.group = shard.group;
  s.physical_tensors_.emplace_back(shard.id, std::move(tensor));
  // Grows in step with physical_tensors_, one address for each shard that is not intermediate.
  s.finalization_.lock()->pushed_addresses.push_back(shard.address());
}

qv::Result<void> KivoSchedule::LayoutInitializer::add_shard_dims(const LogicalTensorSpec& l, uint32_t k,
                                                                 const std::vector<uint64_t>& shape,
                                                                 LogicalBuild& b) {
  const Spec& shard = *l.components[k];
  const std::vector<uint64_t>& shape_dims = b.aux.back().shape_dynamic_dims;
  for (uint32_t d = 0; d < shape_dims.size() && d < shape.size(); ++d) {
    if (shape_dims[d] == kNotDynamic) continue;
    QV_ASSIGN_OR_RETURN(DynamicDimSpec * dim, ddim_spec(shard, shape_dims[d], shape[d]));
    // The slot is the shard's base plus the dimension: with shard_shape[k] at 20, dimension 1
    // controls slot 21.
    dim->slots.push_back(b.slots.shard_shape[k] + d);
    // Intermediates get no raw index, and store_dynamic_dims needs one for every tensor listed
    // here. Their slots are still recorded above.
    if (!l.intermediate) dim->tensors.insert(shard.id);
  }
  // Shard 0 is the source of b.logical_dims, so only later shards need comparing. The lists must
  // be equal because the logical tensor keeps just one.
  if (k >= 1) {
    const std::vector<uint64_t> shard_dims = shard.dynamic_logical_dims();
    if (b.logical_dims != shard_dims) {
      return qv::Error(
          "Different shards of the logical tensor \"{}\" have different logical dynamic dims!\nShard 0 dynamic dims: "
          "{}\nShard {} dynamic dims: {}",
          l.name, b.logical_dims, k, shard_dims);
    }
  }
  const std::vector<uint64_t>& offset_dims = b.aux.back().offset_dynamic_dims;
  const std::vector<uint64_t> offsets = shard.offsets();
  for (uint32_t d = 0; d < offset_dims.size() && d < l.logical_shape.size(); ++d) {
    if (offset_dims[d] == kNotDynamic) continue;
    // An offset that the spec does not list counts as 0, the same value build_generation writes
    // into that slot.
    QV_ASSIGN_OR_RETURN(DynamicDimSpec * dim, ddim_spec(shard, offset_dims[d], d < offsets.size() ? offsets[d] : 0));
    dim->slots.push_back(b.slots.shard_offsets[k] + d);
    if (!l.intermediate) dim->tensors.insert(shard.id);
  }
  return {};
}

qv::Result<void> KivoSchedule::LayoutInitializer::add_logical_dims(const LogicalTensorSpec& l, LogicalBuild& b) {
  const auto rank = static_cast<uint32_t>(l.logical_shape.size());
  b.slots.logical_shape = reserve_values(rank);
  for (uint32_t d = 0; d < rank && d < b.logical_dims.size(); ++d) {
    if (b.logical_dims[d] == kNotDynamic) continue;
    // Goes through the same entries as the shards, so a logical extent must agree with any shard
    // extent or offset that uses the same dimension id.
    QV_ASSIGN_OR_RETURN(DynamicDimSpec * dim, ddim_spec(*l.components[0], b.logical_dims[d], l.logical_shape[d]));
    dim->slots.push_back(b.slots.logical_shape + d);
    dim->logical_names.insert(l.name);
  }
  return {};
}

// Adds the layout of the whole tensor and files it under its name. It refers to the same
// contiguous layouts and pool slots as the one-shard layouts, but with each shard's real offsets.
void KivoSchedule::LayoutInitializer::store_ltensor(const LogicalTensorSpec& l, LogicalBuild& b) {
  KivoSchedule& s = schedule_;
  TensorLayoutSpec whole;
  whole.shape_slot = b.slots.logical_shape;
  whole.rank = static_cast<uint32_t>(l.logical_shape.size());
  whole.dtype = l.dtype;
  whole.layout = TENSOR_MORDER_RM;
  whole.first_shard_layout = b.first_contiguous;
  whole.shard_count = static_cast<uint32_t>(l.components.size());
  whole.offset_slots = b.offset_slots;
  whole.first_offset_span = b.shard_spans;
  whole.first_pool_slot = b.slots.pools;
  whole.name = l.name;
  // The whole layout follows those of its shards: with 5 layouts present and 2 shards, the shards
  // get 5 and 6 and the whole gets 7.
  const auto layout_index = static_cast<uint32_t>(spec_->tensor_layouts.size());
  spec_->tensor_layouts.push_back(std::move(whole));

  bool inserted;
  if (l.intermediate) {
    inserted = s.intermediate_tensors_
                   .try_emplace(l.name, IntermediateLogicalLayout{layout_index, std::move(b.intermediate_components),
                                                                  b.logical_dims, std::move(b.aux)})
                   .second;
  } else {
    inserted = s.logical_tensors_
                   .try_emplace(l.name, LogicalTensor{layout_index, std::move(b.components), b.logical_dims,
                                                      std::move(b.aux)})
                   .second;
  }
  KIVO_ASSERT_AS(inserted, "inserted", "BUG: When creating KivoSchedule \"{}\", logical symbol \"{}\" was defined multiple times!",
                 s.name_, l.name);
  // One entry per logical tensor, in the order of logical_, since build_generation pairs slots_[i]
  // with logical_[i]. This and the moves above empty parts of b, so it must be the last use.
  slots_.push_back(std::move(b.slots));
}

// Builds one logical tensor from its already sorted components. For each shard the layout comes
// first, since register_shard stores its index, and the slots it reserves are what add_shard_dims
// links to. An error leaves the entries made so far in the tables.
qv::Result<void> KivoSchedule::LayoutInitializer::create_ltensor(LogicalTensorSpec& l) {
  LogicalBuild b = begin_ltensor(l);
  for (uint32_t k = 0; k < l.components.size(); ++k) {
    Spec& shard = *l.components[k];
    const std::vector<uint64_t> shape = shard.shape();
    const uint32_t layout_index = add_shard_layout(l, k, shape, b);
    register_shard(l, shard, layout_index, b);
    b.aux.push_back({shard.address(), shard.shape_dynamic_dims(), shard.offset_dynamic_dims()});
    QV_TRY(add_shard_dims(l, k, shape, b));
  }
  QV_TRY(add_logical_dims(l, b));
  store_ltensor(l, b);
  return {};
}

// Turns the collected specs into the schedule's tables. Each logical tensor first reserves slots
// and registers its shards; the values are filled in only when all slots are known, then static
// memory is bound and the dynamic dimensions are stored. The schedule's groups must exist
// beforehand, because shards refer to them by index.
qv::Result<void> KivoSchedule::LayoutInitializer::initialize() {
  KivoSchedule& s = schedule_;
  s.finalization_.lock()->groups_to_check.assign(s.groups_.size(), false);
  for (LogicalTensorSpec& l : logical_) {
    // This order fixes shard number k for everything that follows, including the slots, raw
    // indices and components. Shards that compare equal are ordered by id, so the result does not
    // depend on the order in which they were added.
    std::sort(l.components.begin(), l.components.end(), [](const Spec* a, const Spec* b) {
      const auto c = *a <=> *b;
      return c != 0 ? c < 0 : a->id < b->id;
    });
    QV_TRY(create_ltensor(l));
  }
  // Waits until every logical tensor is registered, since a group may gather shards from several
  // of them. Reading group->offset is valid because register_shard adds only tensors that have a
  // group.
  for (auto& [id, group] : s.groups_) {
    std::sort(group.sub_tensors.begin(), group.sub_tensors.end(),
              [&](physical_tensor_raw_index_t a, physical_tensor_raw_index_t b) {
                return s.physical_tensors_[a.index].second.group->offset <
                       s.physical_tensors_[b.index].second.group->offset;
              });
  }
  QV_TRY(build_generation());
  if (s.static_memory_management()) assign_static_memory();
  store_dynamic_dims();
  return {};
}

qv::Result<void> KivoSchedule::LayoutInitializer::build_generation() {
  KivoSchedule& s = schedule_;
  // Instantiating must follow all create_ltensor calls, because the spec's counts and layouts are
  // still growing until then.
  MutableLayoutGeneration generation = spec_->instantiate();
  for (size_t i = 0; i < logical_.size(); ++i) {
    const LogicalTensorSpec& l = logical_[i];
    const Slots& slots = slots_[i];
    for (size_t d = 0; d < l.logical_shape.size(); ++d) generation.value(slots.logical_shape + d) = l.logical_shape[d];
    for (size_t k = 0; k < l.components.size(); ++k) {
      const Spec& shard = *l.components[k];
      generation.pool(slots.pools + k) = shard.pool();
      const std::vector<uint64_t> shape = shard.shape();
      // The bound matches the reservation, as add_shard_layout reserved one slot per entry of this
      // same shape.
      for (size_t d = 0; d < shape.size(); ++d) generation.value(slots.shard_shape[k] + d) = shape[d];
      const std::vector<uint64_t> offsets = shard.offsets();
      for (size_t d = 0; d < l.logical_shape.size(); ++d) {
        // Every offset slot of the logical rank is written: with rank 2, offsets {4} become 4, 0
        // and an empty list becomes 0, 0.
        generation.value(slots.shard_offsets[k] + d) = d < offsets.size() ? offsets[d] : 0;
      }
    }
  }
  QV_ASSIGN_OR_RETURN(s.layout_generation_, MutableLayoutGeneration::finalize(std::move(generation)),
                      "Failed to create LayoutGeneration for schedule \"{}\"", s.name_);
  return {};
}

// Static memory: every user shard is bound to its DBN address at once.
void KivoSchedule::LayoutInitializer::assign_static_memory() {
  KivoSchedule& s = schedule_;
  KivoAllocator* allocator = s.runtime_->owned_allocator();
  for (size_t i = 0; i < logical_.size(); ++i) {
    const LogicalTensorSpec& l = logical_[i];
    // Intermediates have no entry in logical_tensors_, so the lookup below would throw for them.
    if (l.intermediate) continue;
    const LogicalTensor& logical = s.logical_tensors_.at(l.name);
    for (size_t k = 0; k < l.components.size(); ++k) {
      const Spec& shard = *l.components[k];
      auto allocation = std::make_shared<memory_management::MemoryAllocation>(shard.address(), shard.size_in_bytes(),
                                                                              shard.pool(), 0, *allocator);
      // Component k matches spec k because register_shard appended the raw indices in the sorted
      // order of l.components.
      s.update_tensor(s.physical_tensors_[logical.component_physical_tensors[k].index].second, allocation);
    }
  }
}

void KivoSchedule::LayoutInitializer::store_dynamic_dims() {
  KivoSchedule& s = schedule_;
  // Runs after all tensors are registered, since symbol ids are exchanged for raw indices here.
  for (auto& [id, spec] : ddims_) {
    DynamicDim dim;
    dim.name = spec.name;
    dim.slots = spec.slots;
    dim.value = spec.value;
    for (physical_tensor_id_t tensor : spec.tensors) {
      auto index = s.tensor_raw_index(tensor);
      // The listed ids come from shards that register_shard has indexed, so a failed lookup means
      // the tables disagree, not that the input was bad.
      KIVO_ASSERT_AS(index.is_ok(), "index.is_ok()", "Dynamic Dim Spec has invalid physical tensor use: {}", tensor);
      dim.tensors.push_back(*index);
    }
    s.dynamic_dims_.emplace(id, std::move(dim));
  }
}

}  // namespace kivo::runtime

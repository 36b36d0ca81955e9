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
constexpr uint64_t kNotDynamic = dbn_api::KivoDbnApi::DBN_NOT_DYNAMIC_DIM;

std::vector<uint64_t> to_dim_ids(const std::vector<int64_t>& dims, size_t rank) {
  // A dimension the DBN does not mark (including a missing list) is static.
  std::vector<uint64_t> ids(rank, kNotDynamic);
  for (size_t d = 0; d < rank && d < dims.size(); ++d) ids[d] = static_cast<uint64_t>(dims[d]);
  return ids;
}

std::vector<uint64_t> to_vector(qv::span<const uint64_t> values) { return {values.begin(), values.end()}; }

template <typename T>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// --- PhysicalTensorSpec ---------------------------------------------------------

std::vector<uint64_t> Spec::offsets() const {
  if (from_dbn()) return symbol->shard_info.has_value() ? symbol->shard_info->host_offset : std::vector<uint64_t>{};
  return to_vector(layout->shard_offsets[shard]);
}

std::vector<uint64_t> Spec::shape() const {
  if (from_dbn()) return symbol->tensor_property.shape;
  return to_vector(layout->shard_layouts[shard].shape);
}

std::vector<uint64_t> Spec::logical_shape() const {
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
    if (!symbol->shard_info.has_value()) return {};
    return to_dim_ids(symbol->shard_info->dynamic_host_offset, symbol->shard_info->host_offset.size());
  }
  return layout_aux.offset_dynamic_dims;
}

std::vector<uint64_t> Spec::dynamic_logical_dims() const {
  if (from_dbn()) {
    if (symbol->shard_info.has_value()) {
      return to_dim_ids(symbol->shard_info->host_dynamic_dims, symbol->shard_info->host_shape.size());
    }
    return to_dim_ids(symbol->dynamic_dims, symbol->tensor_property.shape.size());
  }
  return layout_logical_dynamic_dims;
}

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
  auto [it, inserted] = physical_.try_emplace(spec.id, nullptr);
  if (inserted) it->second = std::make_unique<Spec>(std::move(spec));
  return *it->second;
}

KivoSchedule::LayoutInitializer::LogicalTensorSpec* KivoSchedule::LayoutInitializer::find_logical(
    const std::string& name) {
  auto found = logical_index_.find(name);
  return found == logical_index_.end() ? nullptr : &logical_[found->second];
}

KivoSchedule::LayoutInitializer::LogicalTensorSpec& KivoSchedule::LayoutInitializer::add_logical(
    LogicalTensorSpec spec) {
  logical_index_.emplace(spec.name, logical_.size());
  logical_.push_back(std::move(spec));
  return logical_.back();
}

uint32_t KivoSchedule::LayoutInitializer::reserve_values(uint32_t count) {
  const uint32_t base = spec_->value_count;
  spec_->value_count += count;
  return base;
}

KivoSchedule::LayoutInitializer::DynamicDimSpec& KivoSchedule::LayoutInitializer::ddim_spec(const Spec& spec,
                                                                                             uint64_t id,
                                                                                             uint64_t value) {
  auto found = ddims_.find(id);
  if (found != ddims_.end()) {
    KIVO_ASSERT_AS(found->second.value == value, "ddim.value == value",
                   "Inconsistent inital value for dynamic dim. TODO: better error message");
    return found->second;
  }
  DynamicDimSpec created;
  created.value = value;
  if (spec.from_dbn()) {
    KIVO_ASSERT(id < spec.dimension_names->size(), "Dynamic dimension {} has no name in the DBN!", id);
    created.name = (*spec.dimension_names)[id];
  } else {
    auto named = spec.layout_dim_names->find(id);
    KIVO_ASSERT(named != spec.layout_dim_names->end(), "Dynamic dimension {} has no name!", id);
    created.name = named->second.name;
  }
  return ddims_.emplace(id, std::move(created)).first->second;
}

void KivoSchedule::LayoutInitializer::create_ltensor(LogicalTensorSpec& l) {
  KivoSchedule& s = schedule_;
  const auto n = static_cast<uint32_t>(l.components.size());
  const auto rank = static_cast<uint32_t>(l.logical_shape.size());
  Slots slots;
  slots.pools = spec_->pool_slot_count;
  spec_->pool_slot_count += n;
  uint32_t zero_rank = rank;
  for (const Spec* c : l.components) zero_rank = std::max<uint32_t>(zero_rank, static_cast<uint32_t>(c->shape().size()));
  slots.zero_offsets = reserve_values(zero_rank);
  const uint32_t zero_span = spec_->offset_span_count;
  const uint32_t shard_spans = zero_span + 1;
  spec_->offset_span_count += 1 + n;
  const auto first_contiguous = static_cast<uint32_t>(spec_->contiguous_layouts.size());

  std::vector<AuxiliaryShardData> aux;
  std::vector<physical_tensor_raw_index_t> components;
  std::vector<physical_tensor_id_t> intermediate_components;
  std::vector<uint32_t> offset_slots;
  const std::vector<uint64_t> logical_dims = n > 0 ? l.components[0]->dynamic_logical_dims() : std::vector<uint64_t>{};
  for (uint32_t k = 0; k < n; ++k) {
    Spec& shard = *l.components[k];
    const std::vector<uint64_t> shape = shard.shape();
    const auto r = static_cast<uint32_t>(shape.size());
    const uint32_t shape_slot = reserve_values(r);
    const uint32_t offset_slot = reserve_values(rank);
    slots.shard_shape.push_back(shape_slot);
    slots.shard_offsets.push_back(offset_slot);
    offset_slots.push_back(offset_slot);
    spec_->contiguous_layouts.push_back({shape_slot, r, shard.dtype(), shard.morder()});

    TensorLayoutSpec single;
    single.shape_slot = shape_slot;
    single.rank = r;
    single.dtype = shard.dtype();
    single.layout = TENSOR_MORDER_RM;
    single.first_shard_layout = first_contiguous + k;
    single.shard_count = 1;
    single.offset_slots = {slots.zero_offsets};
    single.first_offset_span = zero_span;
    single.first_pool_slot = slots.pools + k;
    single.name = qv::format("{} shard {} (symbol {})", l.name, k, shard.id.id);
    const auto layout_index = static_cast<uint32_t>(spec_->tensor_layouts.size());
    spec_->tensor_layouts.push_back(std::move(single));
    slots.shard_layout_index.push_back(layout_index);

    if (l.intermediate) {
      auto [it, inserted] = s.intermediate_symbols_.try_emplace(shard.id, IntermediateSymbol{layout_index, shard.pool()});
      KIVO_ASSERT_AS(inserted, "inserted",
                     "BUG: When creating KivoSchedule \"{}\", symbol id {} was associated with multiple logical "
                     "tensors (\"{}\" and \"{}\")!",
                     s.name_, shard.id.id, l.name, l.name);
      intermediate_components.push_back(shard.id);
    } else {
      const physical_tensor_raw_index_t raw{static_cast<uint32_t>(s.physical_tensors_.size())};
      auto [it, inserted] = s.physical_tensor_index_.try_emplace(shard.id, raw.index);
      if (!inserted) {
        const std::string& holder = s.physical_tensors_[it->second].second.logical_name;
        KIVO_ASSERT_AS(inserted, "inserted",
                       "BUG: When creating KivoSchedule \"{}\", symbol id {} was associated with multiple logical "
                       "tensors (\"{}\" and \"{}\")!",
                       s.name_, shard.id.id, holder, l.name);
      }
      components.push_back(raw);
      if (shard.group.has_value()) s.groups_[shard.group->group].second.sub_tensors.push_back(raw);
      PhysicalTensor tensor;
      tensor.layout_index = layout_index;
      tensor.argins = std::move(shard.argins);
      tensor.logical_name = l.name;
      tensor.group = shard.group;
      s.physical_tensors_.emplace_back(shard.id, std::move(tensor));
      s.finalization_.lock()->pushed_addresses.push_back(shard.address());
    }
    aux.push_back({shard.address(), shard.shape_dynamic_dims(), shard.offset_dynamic_dims()});

    const std::vector<uint64_t>& shape_dims = aux.back().shape_dynamic_dims;
    for (uint32_t d = 0; d < shape_dims.size() && d < r; ++d) {
      if (shape_dims[d] == kNotDynamic) continue;
      DynamicDimSpec& dim = ddim_spec(shard, shape_dims[d], shape[d]);
      dim.slots.push_back(shape_slot + d);
      if (!l.intermediate) dim.tensors.insert(shard.id);
    }
    if (k >= 1) {
      const std::vector<uint64_t> shard_dims = shard.dynamic_logical_dims();
      KIVO_ASSERT_AS(logical_dims == shard_dims, "logical_shape_dynamic_dims == shard.dynamic_logical_dims()",
                     "Different shards of the logical tensor \"{}\" have different logical dynamic dims!\nShard 0 "
                     "dynamic dims: {}\nShard {} dynamic dims: {}",
                     l.name, logical_dims, k, shard_dims);
    }
    const std::vector<uint64_t>& offset_dims = aux.back().offset_dynamic_dims;
    const std::vector<uint64_t> offsets = shard.offsets();
    for (uint32_t d = 0; d < offset_dims.size() && d < rank; ++d) {
      if (offset_dims[d] == kNotDynamic) continue;
      DynamicDimSpec& dim = ddim_spec(shard, offset_dims[d], d < offsets.size() ? offsets[d] : 0);
      dim.slots.push_back(offset_slot + d);
      if (!l.intermediate) dim.tensors.insert(shard.id);
    }
  }

  slots.logical_shape = reserve_values(rank);
  for (uint32_t d = 0; d < rank && d < logical_dims.size(); ++d) {
    if (logical_dims[d] == kNotDynamic) continue;
    DynamicDimSpec& dim = ddim_spec(*l.components[0], logical_dims[d], l.logical_shape[d]);
    dim.slots.push_back(slots.logical_shape + d);
    dim.logical_names.insert(l.name);
  }

  TensorLayoutSpec whole;
  whole.shape_slot = slots.logical_shape;
  whole.rank = rank;
  whole.dtype = l.dtype;
  whole.layout = TENSOR_MORDER_RM;
  whole.first_shard_layout = first_contiguous;
  whole.shard_count = n;
  whole.offset_slots = offset_slots;
  whole.first_offset_span = shard_spans;
  whole.first_pool_slot = slots.pools;
  whole.name = l.name;
  const auto layout_index = static_cast<uint32_t>(spec_->tensor_layouts.size());
  spec_->tensor_layouts.push_back(std::move(whole));

  bool inserted;
  if (l.intermediate) {
    inserted = s.intermediate_tensors_
                   .try_emplace(l.name, IntermediateLogicalLayout{layout_index, std::move(intermediate_components),
                                                                  logical_dims, std::move(aux)})
                   .second;
  } else {
    inserted = s.logical_tensors_
                   .try_emplace(l.name, LogicalTensor{layout_index, std::move(components), logical_dims, std::move(aux)})
                   .second;
  }
  KIVO_ASSERT_AS(inserted, "inserted", "BUG: When creating KivoSchedule \"{}\", logical symbol \"{}\" was defined multiple times!",
                 s.name_, l.name);
  slots_.push_back(std::move(slots));
}

void KivoSchedule::LayoutInitializer::initialize() {
  KivoSchedule& s = schedule_;
  s.finalization_.lock()->groups_to_check.assign(s.groups_.size(), false);
  for (LogicalTensorSpec& l : logical_) {
    std::sort(l.components.begin(), l.components.end(), [](const Spec* a, const Spec* b) {
      const auto c = *a <=> *b;
      return c != 0 ? c < 0 : a->id < b->id;
    });
    create_ltensor(l);
  }
  for (auto& [id, group] : s.groups_) {
    std::sort(group.sub_tensors.begin(), group.sub_tensors.end(),
              [&](physical_tensor_raw_index_t a, physical_tensor_raw_index_t b) {
                return s.physical_tensors_[a.index].second.group->offset <
                       s.physical_tensors_[b.index].second.group->offset;
              });
  }

  MutableLayoutGeneration generation = spec_->instantiate();
  for (size_t i = 0; i < logical_.size(); ++i) {
    const LogicalTensorSpec& l = logical_[i];
    const Slots& slots = slots_[i];
    for (size_t d = 0; d < l.logical_shape.size(); ++d) generation.value(slots.logical_shape + d) = l.logical_shape[d];
    for (size_t k = 0; k < l.components.size(); ++k) {
      const Spec& shard = *l.components[k];
      generation.pool(slots.pools + k) = shard.pool();
      const std::vector<uint64_t> shape = shard.shape();
      for (size_t d = 0; d < shape.size(); ++d) generation.value(slots.shard_shape[k] + d) = shape[d];
      const std::vector<uint64_t> offsets = shard.offsets();
      for (size_t d = 0; d < l.logical_shape.size(); ++d) {
        generation.value(slots.shard_offsets[k] + d) = d < offsets.size() ? offsets[d] : 0;
      }
    }
  }
  auto lg = MutableLayoutGeneration::finalize(std::move(generation));
  if (!lg.is_ok()) {
    KIVO_ASSERT_AS(false, "lg.is_ok()", "Failed to create LayoutGeneration for schedule \"{}\": {}", s.name_,
                   *lg.error());
  }
  s.layout_generation_ = std::move(*lg);

  // Static memory: every user shard is bound to its DBN address at once.
  if (s.static_memory_management()) {
    KivoAllocator* allocator = s.runtime_->owned_allocator();
    for (size_t i = 0; i < logical_.size(); ++i) {
      const LogicalTensorSpec& l = logical_[i];
      if (l.intermediate) continue;
      const LogicalTensor& logical = s.logical_tensors_.at(l.name);
      for (size_t k = 0; k < l.components.size(); ++k) {
        const Spec& shard = *l.components[k];
        auto allocation = std::make_shared<memory_management::MemoryAllocation>(
            shard.address(), shard.size_in_bytes(), shard.pool(), 0, *allocator);
        s.update_tensor(s.physical_tensors_[logical.component_physical_tensors[k].index].second, allocation);
      }
    }
  }

  for (auto& [id, spec] : ddims_) {
    DynamicDim dim;
    dim.name = spec.name;
    dim.slots = spec.slots;
    dim.value = spec.value;
    for (physical_tensor_id_t tensor : spec.tensors) {
      auto index = s.tensor_raw_index(tensor);
      KIVO_ASSERT_AS(index.is_ok(), "index.is_ok()", "Dynamic Dim Spec has invalid physical tensor use: {}", tensor);
      dim.tensors.push_back(*index);
    }
    s.dynamic_dims_.emplace(id, std::move(dim));
  }
}

}  // namespace kivo::runtime

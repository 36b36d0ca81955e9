/*
 * Checks a tensor description against a checkpoint's DBN and later binds it to device memory.
 * Validation steps through the component indices, finds each component's symbol in its
 * representative schedule, and gathers the allocation plan rows and the logical tensors. The
 * second step turns those rows into allocations, fresh ones from a memory manager or those the
 * schedule holds, and builds one tensor per component from a shared id-to-allocation table. Rows
 * are positions in the checkpoint's allocation plan, so that plan must be built before validation,
 * and the second step needs a checkpoint with the same plan.
 */
#include "kivo/mox_api/ValidatedMoxTensorMetadata"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxTensor"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "qvbase/math/Ints"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

using runtime::physical_tensor_id_t;
using ComponentMap = ComponentIndexMap<LogicalTensorInfo>;
using AllocationTable = std::unordered_map<physical_tensor_id_t, std::shared_ptr<runtime::memory_management::MemoryAllocation>>;

// How a group member came to be required: the tensor id whose group listed it and the symbol
// holding that id. It serves the error message of `check_groups_whole`.
struct TensorIdOrigin {
  physical_tensor_id_t grouped_with;
  std::string tensor;
};

// What validation gathers while it walks the components.
struct ValidationWalk {
  ComponentMap components;
  // Ids already handled. A physical tensor that two components share gets one plan row, not two.
  std::unordered_set<physical_tensor_id_t> seen;
  // Keyed by group member; the first tensor that brings a member in stays its origin.
  std::unordered_map<physical_tensor_id_t, TensorIdOrigin> origins;
  // Rows of the allocation plan in order of first use; `mox_tensor` allocates in this order.
  std::vector<uint32_t> plan_indices;
  // The walk asks for indices in ascending order, the map's own: the entry
  // after the last one found is nearly always the next one asked for.
  std::map<std::vector<uint64_t>, std::string>::const_iterator next_component;
  // The prefixed symbol name of the current component, its capacity kept.
  std::string symbol;
};

runtime::KivoSchedule const& schedule_at(CheckpointImpl const& checkpoint, size_t index) {
  auto const& state = checkpoint.schedule_states.at(index);
  KIVO_ASSERT(state.has_value(), "checkpoint schedule {} was never set up", index);
  return *state->schedule;
}

// The extents of the dimensions the map leaves empty; a description whose map
// is shorter than its shape, or whose component count overflows, is refused.
// An extent of 0 makes the count 0 whatever the others multiply to.
qv::Result<std::vector<uint64_t>> component_shape(MoxTensorMetadata const& metadata, uint64_t& count) {
  // The loop below reads one map entry per dimension, so a shorter map would be read past its end.
  // Entries beyond the shape are ignored.
  if (metadata.dimension_map.size() < metadata.shape.size()) {
    return qv::Error("Metadata has {} dimension map entries for {} dimensions!\nMetadata: {}",
                     metadata.dimension_map.size(), metadata.shape.size(), metadata);
  }
  std::vector<uint64_t> shape;
  for (size_t i = 0; i < metadata.shape.size(); ++i) {
    // For shape {4, 16, 32} with only the first map entry empty, the result is {4} and the count
    // 4: four components, each a symbol of rank 2.
    if (!metadata.dimension_map[i].has_value()) shape.push_back(metadata.shape[i]);
  }
  qv::optional<uint64_t> const product = qv::checked_product(shape);
  if (!product.has_value()) return qv::Error("Metadata component count overflows 64 bits!\nMetadata: {}", metadata);
  count = *product;
  return shape;
}

// Resolves one component index to a symbol, its layout and its physical tensors, and adds them to
// the walk. An error leaves the walk partly filled, so the caller has to drop it.
qv::Result<void> add_component(CheckpointImpl const& checkpoint, MoxTensorMetadata const& metadata,
                               std::vector<uint64_t> const& index, size_t component_dims, ValidationWalk& walk) {
  MLAppImpl::DbnInfo const& info = *checkpoint.dbn_info;
  auto component = walk.next_component;
  // Test for the end before dereferencing: the position after the last entry is stored here too. A
  // wrong guess costs only the lookup by key.
  if (component == metadata.components.end() || component->first != index) {
    component = metadata.components.find(index);
  }
  if (component == metadata.components.end()) {
    return qv::Error("Metadata is missing component for index {}!\nMetadata: {}", qv::CompactFormat::Adapter(index),
                     metadata);
  }
  walk.next_component = std::next(component);
  std::string const& name = component->second;
  auto const not_in_dbn = [&] {
    return qv::Error(
        "MoxTensor given incompatible Checkpoint/Metadata pair. The metadata calls for a tensor \"{}\" that is not "
        "in the DBN \"{}\"!",
        name, info.path);
  };
  // This table is filled while the allocation plan is built, and names a schedule that holds all
  // physical tensors of the symbol. Any other schedule might hold just some of them.
  auto const holder = info.tensor_schedules.find(name);
  if (holder == info.tensor_schedules.end()) return not_in_dbn();
  runtime::KivoSchedule const& schedule = schedule_at(checkpoint, holder->second);
  // One lookup of the symbol gives both its layout and its physical tensors.
  walk.symbol.assign(info.symbol_prefix).append(name);
  auto const& symbols = schedule.logical_tensor_table();
  auto const entry = symbols.find(walk.symbol);
  if (entry == symbols.end()) return not_in_dbn();
  std::shared_ptr<runtime::TensorLayout const> layout = schedule.tensor_layout_owned(entry->second.layout_index);
  if (layout == nullptr) return not_in_dbn();
  size_t const rank = layout->logical_layout.rank();
  // The component dimensions and the symbol's own must add up to the shape: with shape {4, 16, 32}
  // and one component dimension, a symbol of rank 3 gives 3 + 1 and is refused.
  if (rank + component_dims != metadata.shape.size()) {
    // The subtraction cannot wrap, since the component dimensions were picked out of this same
    // shape.
    return qv::Error(
        "MoxTensor given incompatible Checkpoint/Metadata pair. The metadata expects tensor \"{}\" to have {} "
        "dimensions, but the DBN \"{}\" gives this tensor {} dimensions!",
        name, metadata.shape.size() - component_dims, info.path, rank);
  }
  std::vector<physical_tensor_id_t> ids;
  ids.reserve(entry->second.component_physical_tensors.size());
  // `ids` keeps the symbol's order and any repeats, because the logical tensor is assembled from
  // it; only the plan rows below are deduplicated.
  for (runtime::physical_tensor_raw_index_t raw : entry->second.component_physical_tensors) {
    ids.push_back(schedule.raw_index_cpt(raw).first);
  }
  for (physical_tensor_id_t id : ids) {
    // A known id has had its group members and its row recorded already.
    if (!walk.seen.insert(id).second) continue;
    for (physical_tensor_id_t member : schedule.tensor_group_sub_tensors(id)) {
      walk.origins.try_emplace(member, TensorIdOrigin{id, name});
    }
    qv::optional<uint32_t> const row = info.allocation_plan->rows.find(id);
    if (!row.has_value()) {
      return qv::Error("Tensor ID {} of tensor \"{}\", called for by the MoxMetadata, is not in the allocation plan!",
                       id.id, name);
    }
    walk.plan_indices.push_back(*row);
  }
  walk.components.emplace(index, LogicalTensorInfo{std::move(layout), std::move(ids)});
  return {};
}

// Runs after the whole walk, because a group may span components: if ids 5 and 7 are grouped,
// component 0 may bring 5 and component 1 only later 7.
qv::Result<void> check_groups_whole(ValidationWalk const& walk) {
  for (auto const& [member, origin] : walk.origins) {
    if (walk.seen.contains(member)) continue;
    return qv::Error(
        "MoxTensor contains tensor \"{}\" which contains tensor id {} that is grouped with tensor id {}. Tensor id {} "
        "is not part of a tensor in the MoxTensor. MoxTensor containing only part of a tensor group is not allowed!",
        origin.tensor, origin.grouped_with.id, member.id, member.id);
  }
  return {};
}

// The order the device keeps a physical tensor's elements in. That is the
// order of its shards: a DBN symbol's logical layout is row-major whatever
// order the compiler laid its memory out in. Shards that disagree (or no
// shard at all) give the tensor no one order, which no view can copy by.
qv::Result<tensor_morder_t> physical_order(runtime::TensorLayout const& layout) {
  qv::span<runtime::ContiguousTensorLayout const> const shards = layout.shard_layouts;
  // The test for emptiness comes first, as `front()` needs at least one shard.
  bool const shared = !shards.empty() && std::all_of(shards.begin(), shards.end(), [&](auto const& shard) {
    return shard.layout == shards.front().layout;
  });
  if (!shared) return qv::Error("All physical tensors in the same MoxTensor must have the same data layout");
  return shards.front().layout;
}

// The order shared by every member of a group. Validation keeps a group
// whole inside one user tensor, so each member is one of its physical
// tensors; yet the members after the first never reach the order check of
// `mox_tensor`, since they get their memory here.
qv::Result<tensor_morder_t> group_order(runtime::GroupLayout const& group) {
  // The first member sets the order the others are held to, so the group must have at least one.
  QV_ASSIGN_OR_RETURN(tensor_morder_t const order, physical_order(*group.sub_tensors.front().layout));
  for (runtime::GroupLayout::SubTensor const& sub : group.sub_tensors) {
    QV_ASSIGN_OR_RETURN(tensor_morder_t const member, physical_order(*sub.layout));
    if (member != order) return qv::Error("All physical tensors in the same MoxTensor must have the same data layout");
  }
  return order;
}

// Fresh memory for `id`: the whole symbol group when it has one, every member
// cut out of it.
qv::Result<tensor_morder_t> allocate_fresh(runtime::KivoSchedule const& schedule, physical_tensor_id_t id,
                                           runtime::KivoAllocator& allocator, AllocationTable& table) {
  // A null layout means the tensor is in no group and gets an allocation of its own.
  std::shared_ptr<runtime::GroupLayout> group = schedule.tensor_group_layout(id);
  if (group == nullptr) {
    std::shared_ptr<runtime::TensorLayout const> layout = schedule.tensor_layout(id);
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, allocator.allocate_tensor(layout));
    table[id] = tensor.allocations.at(0);
    return physical_order(*layout);
  }
  QV_ASSIGN_OR_RETURN(runtime::KivoGroup allocated, allocator.allocate_group(group));
  std::vector<physical_tensor_id_t> const members = schedule.tensor_group_sub_tensors(id);
  // Ids and sub-tensors are paired by position: the i-th id gets the piece at the i-th
  // sub-tensor's offset.
  for (size_t i = 0; i < group->sub_tensors.size() && i < members.size(); ++i) {
    runtime::GroupLayout::SubTensor const& sub = group->sub_tensors[i];
    auto part = allocated.allocation->create_suballocation(sub.offset, sub.layout->logical_layout.byte_size());
    KIVO_ASSERT(part.is_ok(), "sub-allocation of a valid group layout failed");
    // Entering every member here lets `mox_tensor` skip their later rows; otherwise each would
    // allocate the whole group again. An id already in the table keeps its memory.
    table.try_emplace(members[i], *std::move(part));
  }
  return group_order(*group);
}

// Without a manager the tensor uses the memory its schedule gives for it. Only `id` is entered
// then, so the other members of its group are resolved, and their order checked, at their own
// rows.
qv::Result<tensor_morder_t> resolve_allocation(runtime::KivoSchedule const& schedule, physical_tensor_id_t id,
                                               MoxMemoryManager* manager, AllocationTable& table) {
  if (manager != nullptr) return allocate_fresh(schedule, id, manager->impl().allocator, table);
  QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, schedule.tensor(id));
  table[id] = tensor.allocations.at(0);
  return physical_order(*tensor.layout);
}

}  // namespace

qv::Result<ValidatedMoxTensorMetadata> ValidatedMoxTensorMetadata::validate_metadata(CheckpointImpl const& checkpoint,
                                                                                     std::string const& name,
                                                                                     MoxTensorMetadata const& metadata) {
  // The level is tested first so that the message is formatted only when it will be written.
  if (::kivo::logging::verbose_level >= 2) {
    log_internal::write_line("debug",
                             qv::format("[validate_metadata] key={}, metadata.shape={}", name, metadata.shape));
  }
  runtime::utils::EventRAII scope(global_session.profiler(), "validate components");
  uint64_t count = 0;
  QV_ASSIGN_OR_RETURN(std::vector<uint64_t> extents, component_shape(metadata, count));
  ValidationWalk walk;
  walk.next_component = metadata.components.begin();
  // At most one entry per listed component: a count past the list fails at
  // the first index it does not hold.
  walk.components.reserve(std::min<uint64_t>(count, metadata.components.size()));
  std::vector<uint64_t> index(extents.size(), 0);
  for (uint64_t c = 0; c < count; ++c) {
    QV_TRY(add_component(checkpoint, metadata, index, extents.size(), walk));
    // Counts up like an odometer, last dimension fastest: extents {2, 3} give (0,0), (0,1), (0,2),
    // (1,0) and so on. Dimension 0 is never reset; `count` ends the walk. With no component
    // dimensions the index stays empty.
    for (size_t d = index.size(); d-- > 0;) {
      if (++index[d] < extents[d] || d == 0) break;
      index[d] = 0;
    }
  }
  QV_TRY(check_groups_whole(walk));
  // The result points at the caller's `metadata` instead of copying it, so the description must
  // outlive it for `mox_tensor` to read.
  return ValidatedMoxTensorMetadata{
      std::make_shared<AllocationPlan const>(AllocationPlan{std::move(walk.plan_indices)}),
      std::make_shared<ComponentMap const>(std::move(walk.components)), &metadata, name};
}

qv::Result<MoxTensor> ValidatedMoxTensorMetadata::mox_tensor(CheckpointImpl const& checkpoint,
                                                             MoxMemoryManager* memory_manager) const {
  MLAppImpl::AllocationPlan const& plan = *checkpoint.dbn_info->allocation_plan;
  AllocationTable table;
  auto allocations = std::make_shared<MoxTensor::Allocations>();
  qv::optional<tensor_morder_t> order;
  {
    runtime::utils::EventRAII scope(global_session.profiler(), "physical allocations");
    for (uint32_t p : allocation_plan->plan_indices) {
      physical_tensor_id_t const id = plan.tensor_ids.at(p);
      // An id can be present before its own row comes up, when an earlier member of its group was
      // allocated fresh.
      if (!table.contains(id)) {
        runtime::KivoSchedule const& schedule = schedule_at(checkpoint, plan.schedule_indices.at(p));
        QV_ASSIGN_OR_RETURN(tensor_morder_t const this_order,
                            resolve_allocation(schedule, id, memory_manager, table));
        if (order.has_value() && *order != this_order) {
          return qv::Error("All physical tensors in the same MoxTensor must have the same data layout");
        }
        order = this_order;
      }
      // One entry per plan row, in the same order, including rows whose memory came with a group.
      allocations->allocations.push_back(table.at(id));
    }
  }
  // The order is unset only when there are no plan rows, as with a component count of 0. Stopping
  // here also keeps `*order` below valid.
  if (!order.has_value()) log_internal::throw_error("No physical tensors found");
  MoxTensor::ComponentTensors components;
  components.reserve(logical_tensors->size());
  {
    runtime::utils::EventRAII scope(global_session.profiler(), "logical allocations");
    for (auto const& [index, info] : *logical_tensors) {
      std::vector<std::shared_ptr<runtime::memory_management::MemoryAllocation>> parts;
      parts.reserve(info.physical_tensors.size());
      for (physical_tensor_id_t id : info.physical_tensors) {
        auto const found = table.find(id);
        if (found == table.end()) return qv::Error("No allocation for tensor {}!", id.id);
        // Components that share a physical tensor share its allocation, and the parts follow the
        // order of the ids.
        parts.push_back(found->second);
      }
      QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, runtime::KivoTensor::make_tensor(info.layout, std::move(parts)));
      components.emplace(index, std::move(tensor));
    }
  }
  runtime::utils::EventRAII scope(global_session.profiler(), "tensor creation");
  return MoxTensor(name, checkpoint, *metadata, allocation_plan, std::move(allocations), std::move(components), *order);
}

}  // namespace kivo::mox_api

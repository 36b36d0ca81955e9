// A schedule that runs the instructions of several schedules one after the
// other, built from the sources' current state.
#include <map>
#include <unordered_map>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/internal/LayoutInitializer"

namespace kivo::runtime {
namespace {

using Spec = KivoSchedule::LayoutInitializer::PhysicalTensorSpec;
using LogicalSpec = KivoSchedule::LayoutInitializer::LogicalTensorSpec;

// The pointers are borrowed: each source goes on owning its device schedule, so the sources must
// stay alive while the result is in use. The order of `sources` is kept, and with it the order in
// which the instructions run.
std::vector<ZuntaSchedule*> device_schedules(qv::span<const KivoSchedule* const> sources) {
  std::vector<ZuntaSchedule*> devices;
  for (const KivoSchedule* source : sources) devices.push_back(&*source->finalization_state()->device_schedule);
  return devices;
}

// A strict order for the shards of one logical tensor. The spec comparison decides first and the
// id only breaks ties, so two specs that compare equal but have different ids still have a fixed
// order, and a spec never orders before itself.
bool orders_before(const Spec& a, const Spec& b) {
  const auto c = a <=> b;
  return c != 0 ? c < 0 : a.id < b.id;
}

}  // namespace

// Adds the tables of each source, in order, to a concatenated schedule: its
// instructions come after those of the sources before it.
class KivoSchedule::Concatenation {
 public:
  explicit Concatenation(KivoSchedule& target) : s_(target), initializer_(target) {}

  // Call once per source, in the same order that was given to the device schedule; the instruction
  // offsets are right only if the two orders agree.
  void add(const KivoSchedule& source);
  LayoutInitializer& initializer() { return initializer_; }

 private:
  // Finds or creates the logical tensor `name`. The first source to mention a name sets its shape
  // and dtype; for later ones only the user-facing flag is compared.
  LogicalSpec& logical_spec(const KivoSchedule& source, const std::string& name, bool intermediate,
                            uint32_t layout_index);
  // Merges a shard into `logical`'s components, which are kept in spec
  // order, scanning on from `position`; returns the stored spec.
  Spec& merge_shard(const KivoSchedule& source, LogicalSpec& logical, size_t& position, Spec candidate,
                    const PhysicalTensor* source_tensor);
  void add_tensors(const KivoSchedule& source);
  void add_prefaces(const KivoSchedule& source);

  // The schedule being built. Some tables are written into it directly, while tensors go through
  // `initializer_` and take effect when the constructor calls initialize().
  KivoSchedule& s_;
  LayoutInitializer initializer_;
  uint32_t offset_ = 0;  // instructions of the sources added so far
};

namespace {

// Describes one shard with the layout it has in the source now. Group and argins stay unset here:
// merge_shard fills in the group, and add_tensors appends the argins to the spec that was stored.
Spec candidate_spec(const KivoSchedule& source, physical_tensor_id_t id, uint32_t layout_index, uint32_t shard,
                    const std::vector<uint64_t>& logical_dims, const KivoSchedule::AuxiliaryShardData& aux) {
  Spec spec;
  spec.id = id;
  spec.layout = source.layout_generation().layout(layout_index);
  spec.shard = shard;
  spec.layout_logical_dynamic_dims = logical_dims;
  spec.layout_aux = aux;
  // A pointer into the source and not a copy, so the source has to outlive the use of the spec by
  // the initializer.
  spec.layout_dim_names = &source.dynamic_dims();
  return spec;
}

}  // namespace

KivoSchedule::LayoutInitializer::LogicalTensorSpec& KivoSchedule::Concatenation::logical_spec(
    const KivoSchedule& source, const std::string& name, bool intermediate, uint32_t layout_index) {
  LogicalSpec* logical = initializer_.find_logical(name);
  if (logical == nullptr) {
    // `layout_index` counts within this source's own layout generation, so it must be resolved
    // here, against the source, and cannot be carried over to the target.
    const TensorLayout& layout = source.layout_generation_.tensor_layout(layout_index);
    LogicalSpec made;
    made.name = name;
    made.intermediate = intermediate;
    made.logical_shape.assign(layout.logical_layout.shape.begin(), layout.logical_layout.shape.end());
    made.dtype = layout.logical_layout.dtype;
    logical = &initializer_.add_logical(std::move(made));
  }
  // A name has to play the same role in every source that uses it. If one source holds it as an
  // intermediate and the next as a user-facing tensor, one of these two assertions fires; a spec
  // made just above passes by construction.
  if (intermediate) {
    KIVO_ASSERT_AS(logical->intermediate, "ltensor_spec.intermediate",
                   "Schedules to concatenate disagree on if logial tensor \"{}\" is user facing!", name);
  } else {
    KIVO_ASSERT_AS(!logical->intermediate, "!ltensor_spec.intermediate",
                   "Schedules to concatenate disagree on if logial tensor \"{}\" is user facing!", name);
  }
  return *logical;
}

KivoSchedule::LayoutInitializer::PhysicalTensorSpec& KivoSchedule::Concatenation::merge_shard(
    const KivoSchedule& source, LogicalSpec& logical, size_t& position, Spec candidate,
    const PhysicalTensor* source_tensor) {
  // `position` only moves forward across the shards of one source, which makes the merge linear
  // but relies on the source listing its components in spec order. With ids 3 and 9 stored and
  // candidate 5, all equal in spec, the scan passes 3, stops at 9 and inserts at index 1.
  auto& components = logical.components;
  while (position < components.size() && orders_before(*components[position], candidate)) ++position;
  // The shard is known from an earlier source: the stored spec is returned with its first layout
  // and group, and the candidate is dropped. This is how a tensor used by two sources ends up with
  // one spec.
  if (position < components.size() && components[position]->id == candidate.id) return *components[position];
  if (source_tensor != nullptr && source_tensor->group.has_value()) {
    // The number in the membership is an index into the source's own `groups_`. It means nothing
    // in the target, so it is translated through the group id, which both schedules share.
    const auto& [gid, source_group] = source.groups_[source_tensor->group->group];
    // The new index is the current size of `groups_`, so the entry must be appended right after a
    // successful insertion. With two groups present, a new id maps to 2 and emplace_back creates
    // element 2. An id that is already known keeps its index and adds nothing.
    auto [it, inserted] = s_.group_index_.try_emplace(gid, static_cast<uint32_t>(s_.groups_.size()));
    // Only the size is taken over; the member list starts empty because the source's raw tensor
    // indexes do not apply to the target.
    if (inserted) s_.groups_.emplace_back(gid, SymbolGroup{source_group.size, {}});
    candidate.group = GroupMembership{it->second, source_tensor->group->offset, source_tensor->group->position};
  }
  // The components hold pointers to the stored spec, so it is added first and its address taken
  // from the initializer, not from the local candidate.
  Spec& stored = initializer_.add(std::move(candidate));
  components.insert(components.begin() + static_cast<std::ptrdiff_t>(position), &stored);
  return stored;
}

// Merges user-facing tensors first, then intermediates. Each logical tensor restarts the scan at
// position 0, since the components of every name are ordered on their own.
void KivoSchedule::Concatenation::add_tensors(const KivoSchedule& source) {
  for (const auto& [name, tensor] : source.logical_tensors_) {
    LogicalSpec& logical = logical_spec(source, name, false, tensor.layout_index);
    size_t position = 0;
    for (uint32_t k = 0; k < tensor.component_physical_tensors.size(); ++k) {
      const auto& [id, record] = source.raw_index_cpt(tensor.component_physical_tensors[k]);
      Spec& shard = merge_shard(
          source, logical, position,
          candidate_spec(source, id, tensor.layout_index, k, tensor.logical_dynamic_dims, tensor.shards[k]), &record);
      // Argins are appended whether the shard is new or was already there, so a shared tensor
      // collects those of all its sources. The loop variable is a copy, which leaves the source
      // unchanged while the instruction id is shifted: after a source of 5 instructions, id 2
      // becomes 7.
      for (SymbolArgin argin : record.argins) {
        argin.instruction_id += offset_;
        shard.argins.push_back(argin);
      }
      // Steps past the shard just merged, so that the next one is compared with what follows it.
      ++position;
    }
  }
  for (const auto& [name, tensor] : source.intermediate_tensors_) {
    LogicalSpec& logical = logical_spec(source, name, true, tensor.layout_index);
    size_t position = 0;
    for (uint32_t k = 0; k < tensor.components.size(); ++k) {
      // Intermediates pass no source tensor, so they get neither a group nor argins here; their
      // argins come with the scratch tables in add().
      merge_shard(source, logical, position,
                  candidate_spec(source, tensor.components[k], tensor.layout_index, k, tensor.logical_dynamic_dims,
                                 tensor.shards[k]),
                  nullptr);
      ++position;
    }
  }
}

void KivoSchedule::Concatenation::add_prefaces(const KivoSchedule& source) {
  for (const auto& [id, data] : source.preface_data_) {
    auto existing = s_.preface_data_.find(id);
    // The same preface function may occur in several sources. The entry already present is kept,
    // and its metadata must match, because inputs and outputs are addressed through it.
    if (existing != s_.preface_data_.end()) {
      KIVO_ASSERT_AS(existing->second.metadata == data.metadata, "preface_data.metadata == other_data.metadata",
                     "BUG: Expecting metadata to be the same");
      continue;
    }
    s_.add_preface(id, data.function, data.metadata);
  }
}

void KivoSchedule::Concatenation::add(const KivoSchedule& source) {
  // Random-number argins name an instruction as well and get the same shift as tensor argins.
  for (RngArgin argin : source.rng_argins_) {
    argin.instruction_id += offset_;
    s_.rng_argins_.push_back(argin);
  }
  add_tensors(source);
  // The table of each memory pool is merged into the target's table for that pool, with the argins
  // shifted by the instructions already added.
  for (const auto& [pool, table] : source.scratch_allocations_) s_.scratch_table(pool).add_all_argins(table, offset_);
  // Appended in source order, so that the entries line up with the instructions, which are placed
  // one source after the other.
  s_.instruction_output_tensors_.insert(s_.instruction_output_tensors_.end(),
                                        source.instruction_output_tensors_.begin(),
                                        source.instruction_output_tensors_.end());
  s_.instruction_output_names_.insert(s_.instruction_output_names_.end(), source.instruction_output_names_.begin(),
                                      source.instruction_output_names_.end());
  s_.tensors_on_other_nodes_.insert(source.tensors_on_other_nodes_.begin(), source.tensors_on_other_nodes_.end());
  s_.intermediates_on_other_nodes_.insert(source.intermediates_on_other_nodes_.begin(),
                                          source.intermediates_on_other_nodes_.end());
  add_prefaces(source);
  // Must stay last: every step above needs the number of instructions before this source, not
  // including its own. Sources of 5, 3 and 4 instructions are added at offsets 0, 5 and 8.
  offset_ += source.finalization_state()->device_schedule->instruction_count();
}

// Tests whether the scratch placements of the sources can be combined, without changing any
// schedule. The constructor does not run this test itself.
qv::Result<void> KivoSchedule::check_concatenation(qv::span<const KivoSchedule* const> sources) {
  struct Placed {
    uint64_t offset;
    const KivoSchedule* source;
  };
  // Keyed by pool first, since offsets are comparable only within one pool; the same id may lie at
  // different offsets in two pools.
  std::map<dbn_api::MemoryPool, std::unordered_map<physical_tensor_id_t, Placed>> placed;
  for (const KivoSchedule* source : sources) {
    for (const auto& [pool, table] : source->scratch_allocations_) {
      std::unordered_map<physical_tensor_id_t, Placed>& in_pool = placed[pool];
      for (const auto& [id, offset] : table.offsets()) {
        // The first source to place an id sets the offset that all later ones must repeat. If
        // symbol 7 lies at 4096 in one schedule, 4096 in another passes and 8192 is an error.
        // Different symbols may share an offset.
        const auto [first, inserted] = in_pool.try_emplace(id, Placed{offset, source});
        if (inserted || first->second.offset == offset) continue;
        return qv::Error(
            "Cannot concatenate schedules: intermediate symbol {} lies at scratch offset {} in schedule \"{}\" but "
            "at {} in schedule \"{}\"!",
            id.id, first->second.offset, first->second.source->name(), offset, source->name());
      }
    }
  }
  return {};
}

// `sources` must not be empty: the first element supplies the runtime. The device schedule is made
// in the initialiser list, from the device schedules of all sources, before any host-side table is
// filled.
KivoSchedule::KivoSchedule(private_key, qv::span<const KivoSchedule* const> sources, const std::string& name,
                           ScheduleOptions options)
    : runtime_(sources[0]->runtime_),
      name_(name),
      schedule_allocated_(false),
      finalization_(FinalizationState{qv::indirect<ZuntaSchedule>(
          std::in_place, *sources[0]->runtime_, name_,
          qv::span<ZuntaSchedule* const>(device_schedules(sources)))}) {
  runtime_->schedule_created(this);
  Concatenation concatenation(*this);
  // All sources are added before the layouts are built once for the whole, as a later source may
  // still insert shards into tensors of an earlier one.
  for (const KivoSchedule* source : sources) concatenation.add(*source);
  // The sources' layouts were built and checked already: a failure here is
  // this code's own.
  if (auto built = concatenation.initializer().initialize(); !built.is_ok()) {
    KIVO_FATAL("BUG: the layouts of concatenated schedule \"{}\" do not build: {}", name_, *built.error());
  }
  create_schedule(options);
}

}  // namespace kivo::runtime

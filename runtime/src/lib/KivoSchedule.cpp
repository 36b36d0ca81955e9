// Construction of a schedule from one DBN schedule, and of a schedule that
// concatenates others; the schedule's end of life.
#include "runtime/src/lib/KivoSchedule"

#include <optional>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/internal/LayoutInitializer"
#include "runtime/src/lib/layout/ContiguousTensorLayout"

namespace kivo::runtime {
namespace {

using SectionCallArg = dbn_api::KivoDbnApi::SectionCallArg;
using Spec = KivoSchedule::LayoutInitializer::PhysicalTensorSpec;
using LogicalSpec = KivoSchedule::LayoutInitializer::LogicalTensorSpec;

// Builds a schedule from its DBN description and manages the end of its life. The section calls
// are fetched first and construct the schedule, then a reader walks the calls in order, numbering
// them as instructions and filling the schedule's tables with tensors, argins, outputs and scratch
// entries. Once all calls are read, a finishing step completes the scratch tables and layouts,
// checks the groups and attaches the preface function. Symbols on nodes that are not resident are
// left out and remembered by name. The schedule tells its runtime when it is created and when it
// is destroyed.
enum class Access { kNone, kRead, kWrite, kReadWrite };

// Reduces the argins of one symbol to a single access. READ followed by WRITE gives kReadWrite,
// two READs give kRead, and no argins at all give kNone, which the reader does not count as
// written.
Access combined_access(const std::vector<SectionCallArg>& args) {
  Access access = Access::kNone;
  for (const SectionCallArg& arg : args) {
    // An unknown kind is taken as both read and written, so a possible output is not missed.
    if (arg.kind == SectionCallArg::READ_WRITE || arg.kind == SectionCallArg::UNKNOWN) return Access::kReadWrite;
    const Access one = arg.kind == SectionCallArg::READ ? Access::kRead : Access::kWrite;
    if (access == Access::kNone) {
      access = one;
    } else if (access != one) {
      return Access::kReadWrite;
    }
  }
  return access;
}

}  // namespace

// The schedule's memory is static exactly when the runtime owns an allocator.
bool KivoSchedule::static_memory_management() const { return runtime_->owned_allocator() != nullptr; }

// Stores the function with its starting input values and indexes the inputs by name. If preface 2
// has the inputs "a" and "b", host_attribute_uses_["b"] gains the pair (2, 1), which leads back to
// the slot in values to change.
void KivoSchedule::add_preface(uint32_t preface_id, void* function,
                               const dbn_api::DynamicDimMetadata::PrefaceFunctionMetadata& metadata) {
  PrefaceData data;
  data.function = function;
  data.metadata = metadata;
  for (const auto& input : metadata.inputs) data.values.push_back(input.value);
  for (uint32_t i = 0; i < metadata.inputs.size(); ++i) {
    host_attribute_uses_[metadata.inputs[i].name].emplace_back(static_cast<int32_t>(preface_id), i);
  }
  preface_data_.emplace(preface_id, std::move(data));
}

// Reads one DBN schedule into a schedule's tables, one section call (one
// instruction) at a time; every symbol argument of a call adds the physical
// tensors it touches, their argins, outputs and scratch entries.
class KivoSchedule::DbnReader {
 public:
  DbnReader(KivoSchedule& schedule, const SchedulesDbnInfo& info)
      : s_(schedule), info_(info), initializer_(schedule), static_memory_(schedule.static_memory_management()) {}

  qv::Result<void> read_call(const SchedulesDbnInfo::SectionCall& call);
  // The scratch tables and the layouts, once every call is read.
  qv::Result<void> finish();

 private:
  // A symbol that is in neither of the DBN info's two sets is kSkip and gets no tensor in the
  // schedule.
  enum class SymbolClass { kSkip, kUser, kIntermediate };
  // What one symbol argument of a call touches: the symbol, or all members of
  // its group, with its own offset in the group.
  struct SymbolUse {
    SymbolClass cls = SymbolClass::kSkip;
    const dbn_api::GroupProperty* group = nullptr;
    // Pairs of symbol id and offset within the group; a symbol without a group is its own single
    // component at offset 0.
    std::vector<std::pair<uint32_t, uint64_t>> components;
    uint64_t own_offset = 0;
  };
  using Symbol = std::pair<std::string, dbn_api::SymbolProperty>;

  // The intermediate set is asked first, so a symbol in both sets counts as intermediate.
  SymbolClass class_of(uint32_t id) const {
    if (info_.intermediate_symbols.count(id) != 0) return SymbolClass::kIntermediate;
    if (info_.user_symbols.count(id) != 0) return SymbolClass::kUser;
    return SymbolClass::kSkip;
  }
  qv::Result<const Symbol*> symbol_at(uint32_t id) const;
  bool on_resident_vsnode(const dbn_api::MemoryPool& pool) const;
  // A use left out for lying on another process's node, remembered by name.
  void note_other_node(SymbolClass cls, const Symbol& symbol);
  qv::Result<void> note_other_node(uint32_t s);
  qv::Result<void> note_other_node(const dbn_api::GroupProperty& group, uint32_t g);
  qv::Result<void> read_instruction_tables(const SchedulesDbnInfo::SectionCall& call);
  // The use of symbol `s`, or empty when the schedule leaves it out.
  qv::Result<std::optional<SymbolUse>> resolve_use(uint32_t s, bool written, const std::vector<SectionCallArg>& args);
  qv::Result<void> read_symbol_arg(uint32_t section, uint32_t s, const std::vector<SectionCallArg>& args);
  qv::Result<void> add_component(uint32_t s, const SymbolUse& use, uint64_t k, bool written,
                                 const std::vector<SectionCallArg>& args);
  Spec& physical_spec(uint32_t c, const Symbol& symbol, const SymbolUse& use, uint64_t offset, uint64_t k);

  KivoSchedule& s_;
  const SchedulesDbnInfo& info_;
  LayoutInitializer initializer_;
  const bool static_memory_;
  // Number of the call being read. It indexes the output tables and is stored in argins and
  // scratch entries, so it may advance only after the whole call is read.
  uint32_t instruction_ = 0;
};

// Ids come from the DBN, so one out of range is reported as an error instead of being used as an
// index.
qv::Result<const KivoSchedule::DbnReader::Symbol*> KivoSchedule::DbnReader::symbol_at(uint32_t id) const {
  if (id >= info_.device_symbols.size()) {
    return qv::Error("Schedule \"{}\" refers to symbol {}, which the DBN does not have!", s_.name_, id);
  }
  return &info_.device_symbols[id];
}

bool KivoSchedule::DbnReader::on_resident_vsnode(const dbn_api::MemoryPool& pool) const {
  const auto& resident = s_.runtime_->parameters().resident_vsnodes;
  return resident.empty() || resident.count(pool.vsnode_id) != 0;
}

// Intermediates are remembered by name alone, user tensors together with the layout of the whole
// tensor.
void KivoSchedule::DbnReader::note_other_node(SymbolClass cls, const Symbol& symbol) {
  if (cls == SymbolClass::kIntermediate) {
    s_.intermediates_on_other_nodes_.insert(symbol.first);
    return;
  }
  // Any shard's record gives the whole tensor's shape (a symbol without
  // shard records is the whole tensor).
  const dbn_api::SymbolProperty& property = symbol.second;
  std::shared_ptr<const ContiguousTensorLayout> whole;
  // A dynamic symbol has no fixed shape to record, so its name is stored with a null layout.
  if (!property.is_dynamic()) {
    // For a tensor of shape [8, 4] cut into two shards of [4, 4], the shard record supplies [8,
    // 4], while the symbol's own property describes only the shard.
    const std::vector<uint64_t>& shape =
        property.shard_info.has_value() ? property.shard_info->host_shape : property.tensor_property.shape;
    whole = ContiguousTensorLayout::owned(shape, property.tensor_property.dtype, property.tensor_property.layout);
  }
  // emplace keeps the first entry for a name, so further shards of the same tensor change nothing.
  s_.tensors_on_other_nodes_.emplace(symbol.first, std::move(whole));
}

qv::Result<void> KivoSchedule::DbnReader::note_other_node(uint32_t s) {
  const SymbolClass cls = class_of(s);
  if (cls == SymbolClass::kSkip) return {};
  QV_ASSIGN_OR_RETURN(const Symbol* symbol, symbol_at(s));
  note_other_node(cls, *symbol);
  return {};
}

// The class is that of the group's id, but the names noted are those of the members.
qv::Result<void> KivoSchedule::DbnReader::note_other_node(const dbn_api::GroupProperty& group, uint32_t g) {
  const SymbolClass cls = class_of(g);
  if (cls == SymbolClass::kSkip) return {};
  for (const auto& sub : group.sub_symbols) {
    QV_ASSIGN_OR_RETURN(const Symbol* symbol, symbol_at(sub.symbol_id));
    note_other_node(cls, *symbol);
  }
  return {};
}

// The instruction tables must come first: they append the output sets that reading the symbol
// arguments then indexes by instruction_.
qv::Result<void> KivoSchedule::DbnReader::read_call(const SchedulesDbnInfo::SectionCall& call) {
  QV_TRY(read_instruction_tables(call));
  for (const auto& [s, args] : call.symbol_args) QV_TRY(read_symbol_arg(call.section_id, s, args));
  ++instruction_;
  return {};
}

qv::Result<void> KivoSchedule::DbnReader::read_instruction_tables(const SchedulesDbnInfo::SectionCall& call) {
  const uint32_t i = instruction_;
  // A section beyond the end of this table simply has no rng argins.
  if (call.section_id < info_.section_rng_argins.size()) {
    for (const auto& [argin, fixed] : info_.section_rng_argins[call.section_id]) s_.rng_argins_.push_back({i, argin, fixed});
  }
  // Keyed by name, so when several calls use the same fifo the last one read remains.
  for (const auto& [position, fifo] : call.fifos) s_.fifos_[fifo.name] = {i, fifo};
  // These symbols belong to the DBN as a whole and not to this call, so repeating the loop for
  // each call stores the same values again.
  for (const auto& [node, symbol] : info_.fifo_base_ptr_symbols) {
    QV_ASSIGN_OR_RETURN(const Symbol* base, symbol_at(symbol.first));
    s_.fifo_base_pointers_[node] = {symbol.second, base->second.address};
  }
  // Each call gets an entry, even one that writes nothing, so that the position in these vectors
  // equals the instruction number.
  s_.instruction_output_tensors_.emplace_back();
  s_.instruction_output_names_.emplace_back();
  return {};
}

// Has three outcomes: an empty optional when the symbol or its group lies on a node that is not
// resident, a use of class kSkip when the schedule has no interest in it, or a use listing the
// components to add. The first case is noted by name on the way out.
qv::Result<std::optional<KivoSchedule::DbnReader::SymbolUse>> KivoSchedule::DbnReader::resolve_use(
    uint32_t s, bool written, const std::vector<SectionCallArg>& args) {
  const uint32_t i = instruction_;
  SymbolUse use;
  auto grouped = info_.symbol_group_of.find(s);
  if (grouped == info_.symbol_group_of.end()) {
    QV_ASSIGN_OR_RETURN(const Symbol* symbol, symbol_at(s));
    if (!on_resident_vsnode(symbol->second.memory_pool)) {
      QV_TRY(note_other_node(s));
      return std::optional<SymbolUse>();
    }
    use.cls = class_of(s);
    use.components.emplace_back(s, 0);
    return std::optional<SymbolUse>(std::move(use));
  }
  const uint32_t g = grouped->second;
  auto property = info_.symbol_groups.find(g);
  if (property == info_.symbol_groups.end()) return qv::Error("Symbol group {} is missing from the DBN's groups!", g);
  use.group = &property->second;
  if (!on_resident_vsnode(use.group->memory_pool)) {
    QV_TRY(note_other_node(*use.group, g));
    return std::optional<SymbolUse>();
  }
  // The group itself is recorded as an output before its class is examined, so this holds for a
  // skipped group too.
  if (written) s_.instruction_output_tensors_[i].insert(physical_tensor_id_t{g});
  // Membership decides the class: it is looked up for the group's id, not for the symbol the call
  // names.
  use.cls = class_of(g);
  if (use.cls == SymbolClass::kSkip) return std::optional<SymbolUse>(std::move(use));
  // Touching one member brings in the whole group. With members at offsets 0, 64 and 128 and a
  // call naming the second, all three become components and own_offset is 64.
  for (const auto& sub : use.group->sub_symbols) {
    use.components.emplace_back(sub.symbol_id, sub.offset);
    if (sub.symbol_id == s) use.own_offset = sub.offset;
  }
  // When the call names the group symbol itself, the group gets its own scratch entry carrying the
  // args. The members are added later without args, because none of them is the named symbol,
  // unless the group lists itself.
  if (use.cls == SymbolClass::kIntermediate && s == g) {
    QV_ASSIGN_OR_RETURN(const Symbol* group_symbol, symbol_at(g));
    const dbn_api::SymbolProperty& of_g = group_symbol->second;
    s_.scratch_table(of_g.memory_pool).add_symbol(physical_tensor_id_t{g}, i, of_g.address, of_g.size, args);
  }
  return std::optional<SymbolUse>(std::move(use));
}

qv::Result<void> KivoSchedule::DbnReader::read_symbol_arg(uint32_t section, uint32_t s,
                                                          const std::vector<SectionCallArg>& args) {
  const Access access = combined_access(args);
  const bool written = access == Access::kWrite || access == Access::kReadWrite;
  QV_ASSIGN_OR_RETURN(std::optional<SymbolUse> use, resolve_use(s, written, args));
  if (!use.has_value() || use->cls == SymbolClass::kSkip) return {};
  // Under dynamic memory management a symbol's address is adjusted through its argins, so one
  // without any cannot be placed. The check comes after the early return, so skipped symbols and
  // those on other nodes do not trigger it.
  if (!static_memory_ && args.empty()) {
    return qv::Error(
        "DBN is not compatible with dynamic memory management! Section {} interacts with symbol {}, but does not "
        "have argins to adjust its base address.",
        section, s);
  }
  for (uint64_t k = 0; k < use->components.size(); ++k) QV_TRY(add_component(s, *use, k, written, args));
  return {};
}

// Records one physical tensor of a use. Its spec is made on first touch, and what else is stored
// depends on the class: a scratch entry for intermediates, argins for user tensors.
qv::Result<void> KivoSchedule::DbnReader::add_component(uint32_t s, const SymbolUse& use, uint64_t k, bool written,
                                                        const std::vector<SectionCallArg>& args) {
  const uint32_t i = instruction_;
  const auto [c, offset_c] = use.components[k];
  QV_ASSIGN_OR_RETURN(const Symbol* symbol, symbol_at(c));
  const auto& [c_name, c_property] = *symbol;
  if (c_property.has_init_func) {
    return qv::Error(
        "Schedule \"{}\" instruction {} has hypersection argins for symbol {} (\"{}\"), but syminit symbols are "
        "supposed to be hidden from the schedule!",
        s_.name_, i, c, c_name);
  }
  // Applies to each component in turn, so a write through one member marks the whole group as
  // output of this instruction.
  if (written) {
    s_.instruction_output_tensors_[i].insert(physical_tensor_id_t{c});
    s_.instruction_output_names_[i].insert(c_name);
  }
  Spec& spec = physical_spec(c, *symbol, use, offset_c, k);
  // Only the symbol the call names carries the args; the other members are entered without them,
  // so the same argin is not listed under several tensors.
  if (use.cls == SymbolClass::kIntermediate) {
    s_.scratch_table(c_property.memory_pool)
        .add_symbol(physical_tensor_id_t{c}, i, c_property.address, c_property.size,
                    c == s ? args : std::vector<SectionCallArg>{});
  }
  // The argins go to the first component alone, with the offset rebased from the named symbol to
  // that component. With arg.offset 16, own_offset 64 and a first component at offset 0, the
  // result is 16 + 64 - 0 = 80. Without a group both extra terms are 0 and the offset stays as it
  // is.
  if (use.cls == SymbolClass::kUser && k == 0) {
    for (const SectionCallArg& arg : args) {
      spec.argins.push_back({i, arg.argin_id_lo, arg.argin_id_hi, arg.offset + use.own_offset - offset_c});
    }
  }
  return {};
}

// The spec of physical tensor `c`, made (with its logical tensor and group
// membership) the first time a call touches it.
Spec& KivoSchedule::DbnReader::physical_spec(uint32_t c, const Symbol& symbol, const SymbolUse& use, uint64_t offset,
                                             uint64_t k) {
  if (Spec* found = initializer_.find(physical_tensor_id_t{c})) return *found;
  const auto& [c_name, c_property] = symbol;
  Spec created;
  created.id = physical_tensor_id_t{c};
  // The spec points into info_ instead of copying, so the DBN info must outlive the reader's
  // specs.
  created.symbol_name = &c_name;
  created.symbol = &c_property;
  created.dimension_names = &info_.dimension_names;
  Spec& spec = initializer_.add(std::move(created));
  // Physical tensors with the same name are parts of one logical tensor. The first one met sets
  // its shape, dtype and intermediate flag; later ones are just added to its components.
  LogicalSpec* logical = initializer_.find_logical(c_name);
  if (logical == nullptr) {
    LogicalSpec made;
    made.name = c_name;
    made.intermediate = use.cls == SymbolClass::kIntermediate;
    made.logical_shape = spec.logical_shape();
    made.dtype = c_property.tensor_property.dtype;
    logical = &initializer_.add_logical(std::move(made));
  }
  // Keeps the address of the spec, so specs held by the initializer must not move when further
  // ones are added.
  logical->components.push_back(&spec);
  if (use.group != nullptr && use.cls == SymbolClass::kUser) {
    const group_id_t gid{use.group->group_symbol_id};
    // A group's index is its position in groups_: the first group seen gets 0, the next 1. If the
    // group is already known, try_emplace leaves its index alone and nothing is appended.
    auto [it, inserted] = s_.group_index_.try_emplace(gid, static_cast<uint32_t>(s_.groups_.size()));
    if (inserted) s_.groups_.emplace_back(gid, SymbolGroup{use.group->size, {}});
    spec.group = GroupMembership{it->second, offset, k};
  }
  return spec;
}

// Must run once, after the last call: the scratch tables and specs need all uses, and the group
// check needs the layouts that initialize() sets up.
qv::Result<void> KivoSchedule::DbnReader::finish() {
  for (auto& [pool, table] : s_.scratch_allocations_) QV_TRY(table.finalize(static_memory_));
  QV_TRY(initializer_.initialize());
  // A group's layout is built from these records each time the group is asked
  // for or given memory, where a failure can only end the process: a group
  // the DBN describes wrongly is refused here instead.
  for (const auto& [id, group] : s_.groups_) {
    QV_TRY(s_.build_group_layout(group), "Symbol group {} of schedule \"{}\" does not form a valid group layout", id.id,
           s_.name_);
  }

  // A missing entry is an error, unlike a negative id, which says the schedule has no preface.
  auto preface = info_.schedule_preface_ids.find(s_.name_);
  if (preface == info_.schedule_preface_ids.end()) {
    return qv::Error("Schedule \"{}\" has no preface function entry!", s_.name_);
  }
  const uint32_t preface_id = preface->second;
  // The id is stored unsigned, so "no preface" shows only when read as signed: 0xFFFFFFFF is -1.
  if (static_cast<int32_t>(preface_id) < 0) return {};
  // The same id indexes both the functions and their metadata, so it has to be within both.
  if (preface_id >= info_.preface_functions.size() ||
      preface_id >= info_.dynamic_dim_metadata.preface_functions.size()) {
    return qv::Error("Schedule \"{}\" names preface function {}, which the DBN does not have!", s_.name_, preface_id);
  }
  s_.add_preface(preface_id, info_.preface_functions[preface_id],
                 info_.dynamic_dim_metadata.preface_functions[preface_id]);
  return {};
}

// Each step can fail and return early. Once the schedule exists, such a return destroys it, and
// its destructor also tells the runtime that it is gone.
qv::Result<qv::indirect<KivoSchedule>> KivoSchedule::from_dbn(private_key key, KivoRuntime* runtime,
                                                              const std::string& name, const SchedulesDbnInfo& info,
                                                              bool schedule_allocated) {
  QV_ASSIGN_OR_RETURN(std::vector<DeviceSectionCall> calls, dbn_section_calls(info, name));
  qv::indirect<KivoSchedule> schedule(std::in_place, key, runtime, name, qv::span<const DeviceSectionCall>(calls),
                                      schedule_allocated);
  DbnReader reader(*schedule, info);
  QV_TRY(info.traverse_schedule(info.schedules.at(name), [&](const SchedulesDbnInfo::SectionCall& call) {
    return reader.read_call(call);
  }));
  QV_TRY(reader.finish());
  return schedule;
}

// The initializer of finalization_ reads name_. Members are initialized in the order of their
// declaration, so name_ has to stay declared before finalization_.
KivoSchedule::KivoSchedule(private_key, KivoRuntime* runtime, const std::string& name,
                           qv::span<const DeviceSectionCall> calls, bool schedule_allocated)
    : runtime_(runtime),
      name_(name),
      schedule_allocated_(schedule_allocated),
      finalization_(FinalizationState{qv::indirect<ZuntaSchedule>(std::in_place, *runtime, name_, calls)}) {
  // The runtime is given the address of this object, and the destructor reports the same address.
  runtime_->schedule_created(this);
}

KivoSchedule::~KivoSchedule() {
  {
    // The pointer is cleared under the mutex, so code that reads it while holding the lock finds
    // either a schedule whose teardown has not begun or null. The block releases the lock before
    // the rest of the teardown.
    std::lock_guard lock(queued_access_->mutex);
    queued_access_->schedule = nullptr;
  }
  runtime_->schedule_destroyed(this);
  destroy_schedule();
}

// True when no member has memory, or when all have it and their addresses agree on one group base.
// A mix of assigned and unassigned members is false, and a group without members is true.
bool KivoSchedule::SymbolGroup::is_valid_or_unassigned(const KivoSchedule& schedule) const {
  if (sub_tensors.empty()) return true;
  // All ones stands for "no base seen yet"; the first assigned member replaces it.
  uint64_t base = ~uint64_t{0};
  size_t unassigned = 0;
  for (physical_tensor_raw_index_t index : sub_tensors) {
    const PhysicalTensor& tensor = schedule.raw_index_group(index).second;
    if (tensor.allocation == nullptr) {
      ++unassigned;
      continue;
    }
    // Members at offsets 0 and 64 with addresses 4096 and 4160 both give the base 4096. Were the
    // second at 4224, it would give 4160 and the group would be invalid.
    const uint64_t this_base = tensor.allocation->address() - tensor.group->offset;
    if (base == ~uint64_t{0}) {
      base = this_base;
    } else if (this_base != base) {
      return false;
    }
  }
  return unassigned == 0 || unassigned == sub_tensors.size();
}

// Looks only at whether members have memory, not at their addresses. It stops as soon as both
// states were seen; an empty group is not partial.
bool KivoSchedule::SymbolGroup::is_partially_assigned(const KivoSchedule& schedule) const {
  bool assigned = false, unassigned = false;
  for (physical_tensor_raw_index_t index : sub_tensors) {
    (schedule.raw_index_group(index).second.allocation != nullptr ? assigned : unassigned) = true;
    if (assigned && unassigned) return true;
  }
  return false;
}

}  // namespace kivo::runtime

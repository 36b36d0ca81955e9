// Construction of a schedule from one DBN schedule, and of a schedule that
// concatenates others; the schedule's end of life.
#include "runtime/src/lib/KivoSchedule"

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/internal/LayoutInitializer"

namespace kivo::runtime {
namespace {

using SectionCallArg = dbn_api::KivoDbnApi::SectionCallArg;
using Spec = KivoSchedule::LayoutInitializer::PhysicalTensorSpec;
using LogicalSpec = KivoSchedule::LayoutInitializer::LogicalTensorSpec;

enum class Access { kNone, kRead, kWrite, kReadWrite };

Access combined_access(const std::vector<SectionCallArg>& args) {
  Access access = Access::kNone;
  for (const SectionCallArg& arg : args) {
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

enum class SymbolClass { kSkip, kUser, kIntermediate };

SymbolClass class_of(const SchedulesDbnInfo& info, uint32_t id) {
  if (info.intermediate_symbols.count(id) != 0) return SymbolClass::kIntermediate;
  if (info.user_symbols.count(id) != 0) return SymbolClass::kUser;
  return SymbolClass::kSkip;
}

}  // namespace

bool KivoSchedule::static_memory_management() const { return runtime_->owned_allocator() != nullptr; }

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

KivoSchedule::KivoSchedule(private_key, KivoRuntime* runtime, const std::string& name, const SchedulesDbnInfo& info,
                           bool schedule_allocated)
    : runtime_(runtime),
      name_(name),
      schedule_allocated_(schedule_allocated),
      finalization_(FinalizationState{qv::indirect<ZuntaSchedule>(std::in_place, *runtime, name_, info)}) {
  auto found = info.schedules.find(name_);
  KIVO_ASSERT(found != info.schedules.end(), "DBN has no schedule named \"{}\"!", name_);
  const bool static_memory = static_memory_management();
  const auto& resident = runtime_->parameters().resident_vsnodes;
  auto on_resident_vsnode = [&](const dbn_api::MemoryPool& pool) {
    return resident.empty() || resident.count(pool.vsnode_id) != 0;
  };
  auto symbol_at = [&](uint32_t id) -> const std::pair<std::string, dbn_api::SymbolProperty>& {
    KIVO_ASSERT(id < info.device_symbols.size(), "Schedule \"{}\" refers to symbol {}, which the DBN does not have!",
                name_, id);
    return info.device_symbols[id];
  };

  LayoutInitializer initializer(*this);
  uint32_t instruction = 0;
  info.traverse_schedule(found->second, [&](const SchedulesDbnInfo::SectionCall& call) {
    const uint32_t i = instruction;
    if (call.section_id < info.section_rng_argins.size()) {
      for (const auto& [argin, fixed] : info.section_rng_argins[call.section_id]) {
        rng_argins_.push_back({i, argin, fixed});
      }
    }
    for (const auto& [position, fifo] : call.fifos) fifos_[fifo.name] = {i, fifo};
    for (const auto& [node, symbol] : info.fifo_base_ptr_symbols) {
      fifo_base_pointers_[node] = {symbol.second, symbol_at(symbol.first).second.address};
    }
    instruction_output_tensors_.emplace_back();
    instruction_output_names_.emplace_back();

    for (const auto& [s, args] : call.symbol_args) {
      const Access access = combined_access(args);
      const bool written = access == Access::kWrite || access == Access::kReadWrite;
      std::vector<std::pair<uint32_t, uint64_t>> components;
      uint64_t own_offset = 0;
      SymbolClass cls;
      const dbn_api::GroupProperty* group = nullptr;
      auto grouped = info.symbol_group_of.find(s);
      if (grouped != info.symbol_group_of.end()) {
        const uint32_t g = grouped->second;
        auto property = info.symbol_groups.find(g);
        KIVO_ASSERT(property != info.symbol_groups.end(), "Symbol group {} is missing from the DBN's groups!", g);
        group = &property->second;
        if (!on_resident_vsnode(group->memory_pool)) continue;
        if (written) instruction_output_tensors_[i].insert(physical_tensor_id_t{g});
        cls = class_of(info, g);
        if (cls == SymbolClass::kSkip) continue;
        for (const auto& sub : group->sub_symbols) {
          components.emplace_back(sub.symbol_id, sub.offset);
          if (sub.symbol_id == s) own_offset = sub.offset;
        }
        if (cls == SymbolClass::kIntermediate && s == g) {
          const auto& property_of_g = symbol_at(g).second;
          scratch_table(property_of_g.memory_pool)
              .add_symbol(physical_tensor_id_t{g}, i, property_of_g.address, property_of_g.size, args);
        }
      } else {
        if (!on_resident_vsnode(symbol_at(s).second.memory_pool)) continue;
        cls = class_of(info, s);
        if (cls == SymbolClass::kSkip) continue;
        components.emplace_back(s, 0);
      }
      KIVO_ASSERT_AS(static_memory || !args.empty(), "static_memory_management() || call_args.size() > 0",
                     "DBN is not compatible with dynamic memory management! Section {} interacts with symbol {}, but "
                     "does not have argins to adjust its base address.",
                     call.section_id, s);

      for (uint64_t k = 0; k < components.size(); ++k) {
        const auto [c, offset_c] = components[k];
        const auto& [c_name, c_property] = symbol_at(c);
        KIVO_ASSERT_AS(!c_property.has_init_func, "!dbn_props.symbol_init_required",
                       "Schedule \"{}\" instruction {} has hypersection argins for symbol {} (\"{}\"), but syminit "
                       "symbols are supposed to be hidden from the schedule!",
                       name_, i, c, c_name);
        if (written) {
          instruction_output_tensors_[i].insert(physical_tensor_id_t{c});
          instruction_output_names_[i].insert(c_name);
        }
        Spec* spec = initializer.find(physical_tensor_id_t{c});
        if (spec == nullptr) {
          Spec created;
          created.id = physical_tensor_id_t{c};
          created.symbol_name = &c_name;
          created.symbol = &c_property;
          created.dimension_names = &info.dimension_names;
          spec = &initializer.add(std::move(created));
          LogicalSpec* logical = initializer.find_logical(c_name);
          if (logical == nullptr) {
            LogicalSpec made;
            made.name = c_name;
            made.intermediate = cls == SymbolClass::kIntermediate;
            made.logical_shape = spec->logical_shape();
            made.dtype = c_property.tensor_property.dtype;
            logical = &initializer.add_logical(std::move(made));
          }
          logical->components.push_back(spec);
          if (group != nullptr && cls == SymbolClass::kUser) {
            const group_id_t gid{group->group_symbol_id};
            auto [it, inserted] = group_index_.try_emplace(gid, static_cast<uint32_t>(groups_.size()));
            if (inserted) groups_.emplace_back(gid, SymbolGroup{group->size, {}});
            spec->group = GroupMembership{it->second, offset_c, k};
          }
        }
        if (cls == SymbolClass::kIntermediate) {
          scratch_table(c_property.memory_pool)
              .add_symbol(physical_tensor_id_t{c}, i, c_property.address, c_property.size,
                          c == s ? args : std::vector<SectionCallArg>{});
        }
        if (cls == SymbolClass::kUser && k == 0) {
          for (const SectionCallArg& arg : args) {
            spec->argins.push_back({i, arg.argin_id_lo, arg.argin_id_hi, arg.offset + own_offset - offset_c});
          }
        }
      }
    }
    ++instruction;
  });

  for (auto& [pool, table] : scratch_allocations_) table.finalize(static_memory);
  initializer.initialize();

  auto preface = info.schedule_preface_ids.find(name_);
  KIVO_ASSERT(preface != info.schedule_preface_ids.end(), "Schedule \"{}\" has no preface function entry!", name_);
  const uint32_t preface_id = preface->second;
  if (static_cast<int32_t>(preface_id) < 0) return;
  KIVO_ASSERT(preface_id < info.preface_functions.size() &&
                  preface_id < info.dynamic_dim_metadata.preface_functions.size(),
              "Schedule \"{}\" names preface function {}, which the DBN does not have!", name_, preface_id);
  add_preface(preface_id, info.preface_functions[preface_id], info.dynamic_dim_metadata.preface_functions[preface_id]);
}

KivoSchedule::~KivoSchedule() {
  runtime_->schedule_destroyed(this);
  destroy_schedule();
}

bool KivoSchedule::SymbolGroup::is_valid_or_unassigned(const KivoSchedule& schedule) const {
  if (sub_tensors.empty()) return true;
  uint64_t base = ~uint64_t{0};
  size_t unassigned = 0;
  for (physical_tensor_raw_index_t index : sub_tensors) {
    const PhysicalTensor& tensor = schedule.raw_index_group(index).second;
    if (tensor.allocation == nullptr) {
      ++unassigned;
      continue;
    }
    const uint64_t this_base = tensor.allocation->address() - tensor.group->offset;
    if (base == ~uint64_t{0}) {
      base = this_base;
    } else if (this_base != base) {
      return false;
    }
  }
  return unassigned == 0 || unassigned == sub_tensors.size();
}

bool KivoSchedule::SymbolGroup::is_partially_assigned(const KivoSchedule& schedule) const {
  bool assigned = false, unassigned = false;
  for (physical_tensor_raw_index_t index : sub_tensors) {
    (schedule.raw_index_group(index).second.allocation != nullptr ? assigned : unassigned) = true;
    if (assigned && unassigned) return true;
  }
  return false;
}

}  // namespace kivo::runtime

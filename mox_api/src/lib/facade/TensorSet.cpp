// Tensor sets: the category records, the comparison of layouts, the
// allocation of a set's memory and the copies in and out of it.
#include "kivo/mox_api/TensorSet"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

// Adds one symbol's rows unless an earlier tensor of the set added them.
qv::Result<void> add_symbol_entries(const std::string& symbol, const TensorSetInfo::SymbolEntries& all,
                                    TensorSetInfo::SymbolEntries& out) {
  auto found = all.find(symbol);
  if (found == all.end()) return qv::Error("Target {} not found when building allocation plan", symbol);
  out.try_emplace(symbol, found->second);
  return {};
}

// Layouts compare by content, so two separate objects can match. Two nulls are equal; a null and a
// layout are not, and neither is dereferenced.
bool same_layout(const std::shared_ptr<const runtime::TensorLayout>& a,
                 const std::shared_ptr<const runtime::TensorLayout>& b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

bool same_position(const qv::optional<TensorSetLayout::GroupPosition>& a,
                   const qv::optional<TensorSetLayout::GroupPosition>& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  return a->group == b->group && a->index == b->index;
}

// `first_component` is where the target sits in the layout, not what it is.
bool same_dbn_target(const TensorSetLayout::DbnTarget& a, const TensorSetLayout::DbnTarget& b) {
  return same_layout(a.layout, b.layout) && std::ranges::equal(a.group_positions, b.group_positions, same_position) &&
         a.regions == b.regions;
}

// Order counts: the same DBN targets listed in another sequence make a different target.
bool same_target(const TensorSetLayout::Target& a, const TensorSetLayout::Target& b) {
  return a.name == b.name && std::ranges::equal(a.dbn_targets, b.dbn_targets, same_dbn_target) &&
         a.has_metadata_targets == b.has_metadata_targets;
}

// One transfer batch; the names are the callers' map keys, which outlive it.
using Transfers = std::vector<runtime::KivoRuntime::Transfer>;

// Every name resolved before anything moves; `all_targets` false takes a
// tensor's first DBN target only.
qv::Result<Transfers> transfers_of(const TensorSet& set, const TensorSet::UserTensors& tensors, bool all_targets) {
  Transfers transfers;
  transfers.reserve(tensors.size());
  for (const auto& [name, host] : tensors) {
    QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor> device, set.kivo_tensors(name));
    // Must come before the resize, which would grow an empty list to one tensor that belongs to no
    // memory of the set.
    if (device.empty()) return qv::Error("No tensors found for {}", name);
    // For a tensor with three DBN targets, a write queues three transfers from the same host
    // buffer, and a read queues one, so that copies don't land on top of each other in it.
    if (!all_targets) device.resize(1);
    for (runtime::KivoTensor& tensor : device) {
      transfers.push_back({host.second, std::move(tensor), std::string_view(name), false, host.first});
    }
  }
  return transfers;
}

}  // namespace

// A tensor without targets yields its own name, and without the prefix. With prefix "p." the
// targets "a" and "b" give "p.a" and "p.b", in metadata order. Target types are not checked here,
// unlike in `create_tensor_set_info`.
std::vector<std::string> get_dbn_names(const std::string& name, const std::shared_ptr<const MoxMetadata>& metadata,
                                       const std::string& prefix) {
  const std::vector<MoxDbnTarget> targets = metadata->safetensor_to_dbn_targets(name);
  if (targets.empty()) return {name};
  std::vector<std::string> names;
  names.reserve(targets.size());
  for (const MoxDbnTarget& target : targets) names.push_back(prefix + target.name);
  return names;
}

qv::Result<std::shared_ptr<const TensorSetInfo>> TensorSetInfo::create_tensor_set_info(
    const std::vector<std::string>& names, const SymbolEntries& symbol_entries, bool flag,
    const std::shared_ptr<const MoxMetadata>& metadata) {
  auto info = std::make_shared<TensorSetInfo>();
  info->names = names;
  // Sorting makes the record independent of the order in which the caller lists the names;
  // repeated names stay in the list.
  std::ranges::sort(info->names, std::less<std::string>());
  info->flag = flag;
  for (const std::string& name : info->names) {
    const std::vector<MoxDbnTarget> targets = metadata->safetensor_to_dbn_targets(name);
    // Without metadata targets the tensor's name is itself taken as the symbol, and the loop below
    // then has nothing to do. A symbol missing from `symbol_entries` fails the whole set.
    if (targets.empty()) QV_TRY(add_symbol_entries(name, symbol_entries, info->symbol_entries));
    for (const MoxDbnTarget& target : targets) {
      if (target.type != MoxDbnTarget::Type::kSymbol) {
        return qv::Error("Only Mox symbol targets are supported in TensorSet");
      }
      QV_TRY(add_symbol_entries(target.name, symbol_entries, info->symbol_entries));
    }
  }
  return std::shared_ptr<const TensorSetInfo>(std::move(info));
}

// Compares the targets and the name index; the HBM and DDR specs take no part. Targets must match
// in order, since the index refers to them by position.
bool operator==(const TensorSetLayout& a, const TensorSetLayout& b) {
  if (!std::ranges::equal(a.targets, b.targets, same_target)) return false;
  if (a.target_index.size() != b.target_index.size()) return false;
  // One direction is enough: the sizes are equal and keys are unique, so if each name of `a` is
  // found in `b`, then `b` has no further names.
  return std::ranges::all_of(a.target_index, [&](const auto& entry) {
    auto found = b.target_index.find(entry.first);
    return found != b.target_index.end() && found->second == entry.second;
  });
}

// HBM is allocated anew on every call, while DDR memory passed in is reused and may thus be shared
// between sets; null asks for a fresh DDR allocation. The resulting set keeps this layout alive
// through `shared_from_this`, so the layout must already be owned by a shared pointer.
qv::Result<std::shared_ptr<const TensorSet>> TensorSetLayout::allocate(
    MoxMemoryManager& memory_manager, std::shared_ptr<const runtime::CoAllocation> ddr_allocation) const {
  runtime::KivoAllocator& allocator = memory_manager.impl().allocator;
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const runtime::CoAllocation> hbm, hbm_layout->spec.allocate(allocator));
  if (ddr_allocation == nullptr) {
    QV_ASSIGN_OR_RETURN(ddr_allocation, ddr_layout->spec.allocate(allocator));
  }
  return std::make_shared<const TensorSet>(shared_from_this(), std::move(ddr_allocation), std::move(hbm));
}

// Builds one tensor per DBN target of `name`, in target order. Each is put together from
// suballocations of the set's existing memory, so no tensor data is copied here.
qv::Result<std::vector<runtime::KivoTensor>> TensorSet::kivo_tensors(const std::string& name) const {
  auto found = layout->target_index.find(name);
  if (found == layout->target_index.end()) return qv::Error("Tensor {} is not in TensorSet", name);
  if (found->second >= layout->targets.size()) return qv::Error("TensorSet is corrupt! Target index out of bounds");
  const TensorSetLayout::Target& target = layout->targets[found->second];
  std::vector<runtime::KivoTensor> tensors;
  tensors.reserve(target.dbn_targets.size());
  for (const TensorSetLayout::DbnTarget& dbn_target : target.dbn_targets) {
    std::vector<std::shared_ptr<runtime::memory_management::MemoryAllocation>> parts;
    parts.reserve(dbn_target.regions.size());
    for (const auto& [region, in_ddr] : dbn_target.regions) {
      // The flag picks the memory, and the region's chunk id counts within that memory alone. A
      // region with chunk 2, offset 64 and size 32 marked `in_ddr` becomes a 32-long piece
      // starting at 64 in chunk 2 of the DDR allocation.
      const runtime::CoAllocation& memory = in_ddr ? *ddr_allocation : *hbm_allocation;
      QV_ASSIGN_OR_RETURN(auto part,
                          memory.allocations.at(region.chunk_id)->create_suballocation(region.offs, region.size));
      parts.push_back(std::move(part));
    }
    // The parts are handed over in region order, the order in which the layout's regions were
    // recorded.
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor,
                        runtime::KivoTensor::make_tensor(dbn_target.layout, std::move(parts)));
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

qv::Result<void> TensorSet::set_tensors(const UserTensors& tensors) const {
  if (tensors.empty()) return {};
  runtime::utils::EventRAII scope(global_session.profiler(), "tensor_set_set_tensors");
  // Writes to every DBN target of each tensor, so that tied copies keep the same contents. An
  // unknown name returns here, before any transfer starts.
  QV_ASSIGN_OR_RETURN(Transfers transfers, transfers_of(*this, tensors, true));
  return global_session->set_tensors(transfers, 0, nullptr, nullptr);
}

qv::Result<void> TensorSet::get_tensors(const UserTensors& tensors) const {
  if (tensors.empty()) return {};
  runtime::utils::EventRAII scope(global_session.profiler(), "tensor_set_get_tensors");
  // Reads the first DBN target only, relying on `set_tensors` having written all of them alike.
  QV_ASSIGN_OR_RETURN(Transfers transfers, transfers_of(*this, tensors, false));
  return global_session->get_tensors(transfers, 0, nullptr, nullptr);
}

// A retried plan build must find nothing of a failed attempt: every
// category is built and checked first, and recorded only when all are.
qv::Result<void> MLAppImpl::create_tensor_set_info(
    std::unordered_map<std::string, std::vector<uint32_t>>& symbol_entries) {
  std::vector<std::pair<std::string, std::shared_ptr<const TensorSetInfo>>> built;
  for (const auto& [category, names] : dbn_info->mox_metadata->category_weights_map) {
    if (category == "default_category") continue;
    QV_ASSIGN_OR_RETURN(auto info,
                        TensorSetInfo::create_tensor_set_info(names, symbol_entries, false, dbn_info->mox_metadata));
    // Checked before the recording loop, so a category that is already recorded fails the call
    // with `dbn_info` unchanged.
    if (dbn_info->tensor_set_infos.contains(category)) {
      return qv::Error("Couldn't create tensor set info for {}", category);
    }
    built.emplace_back(category, std::move(info));
  }
  for (auto& [category, info] : built) {
    for (const auto& [symbol, rows] : info->symbol_entries) {
      // Rows of every category end up in one shared collection, next to the per-category records.
      dbn_info->tensor_set_entries.insert(rows.begin(), rows.end());
    }
    // The move has to follow the loop above, which still reads the symbol entries through `info`.
    dbn_info->tensor_set_infos.emplace(category, std::move(info));
  }
  return {};
}

}  // namespace kivo::mox_api

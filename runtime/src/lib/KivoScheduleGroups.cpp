// Symbol groups: queries, the layout of a group, and binding memory to all of
// a group's members at once.
#include <algorithm>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {
namespace {

bool same_layout(const GroupLayout& a, const GroupLayout& b) {
  if (a.size != b.size || a.sub_tensors.size() != b.sub_tensors.size()) return false;
  for (size_t i = 0; i < a.sub_tensors.size(); ++i) {
    const GroupLayout::SubTensor& x = a.sub_tensors[i];
    const GroupLayout::SubTensor& y = b.sub_tensors[i];
    if (x.offset != y.offset) return false;
    if ((x.layout == nullptr) != (y.layout == nullptr)) return false;
    if (x.layout != nullptr && !(*x.layout == *y.layout)) return false;
  }
  return true;
}

}  // namespace

qv::Result<const std::pair<const group_id_t, KivoSchedule::SymbolGroup>*> KivoSchedule::find_group(
    group_id_t group) const {
  auto found = group_index_.find(group);
  if (found == group_index_.end()) {
    return qv::Error("Schedule \"{}\" does not have a symbol group with id {}!", name_,
                     qv::CompactFormat::Adapter(group));
  }
  return &groups_[found->second];
}

std::vector<group_id_t> KivoSchedule::groups() const {
  std::vector<group_id_t> ids;
  ids.reserve(groups_.size());
  for (const auto& [id, group] : groups_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::shared_ptr<GroupLayout> KivoSchedule::group_layout(group_id_t group) const {
  auto found = find_group(group);
  if (!found.is_ok()) return nullptr;
  const SymbolGroup& g = (*found)->second;
  std::vector<GroupLayout::SubTensor> members;
  members.reserve(g.sub_tensors.size());
  for (physical_tensor_raw_index_t index : g.sub_tensors) {
    const PhysicalTensor& member = raw_index_group(index).second;
    members.push_back({member.group->offset, tensor_layout_owned(member.layout_index)});
  }
  auto layout = GroupLayout::make_group_layout(g.size, std::move(members));
  if (!layout.is_ok()) {
    KIVO_ASSERT_AS(false, "layout.is_ok()", "BUG: KivoSchedule produced invalid GroupLayout for group {}: {}",
                   qv::CompactFormat::Adapter(group),
                   *layout.error());
  }
  return std::make_shared<GroupLayout>(std::move(*layout));
}

std::vector<physical_tensor_id_t> KivoSchedule::group_sub_tensors(group_id_t group) const {
  std::vector<physical_tensor_id_t> ids;
  auto found = find_group(group);
  if (!found.is_ok()) return ids;
  for (physical_tensor_raw_index_t index : (*found)->second.sub_tensors) ids.push_back(raw_index_group(index).first);
  return ids;
}

qv::optional<group_id_t> KivoSchedule::tensor_group(physical_tensor_raw_index_t index) const {
  if (!check_raw_index(index).is_ok()) return qv::nullopt;
  const PhysicalTensor& tensor = physical_tensors_[index.index].second;
  if (!tensor.group.has_value()) return qv::nullopt;
  return groups_[tensor.group->group].first;
}

qv::optional<group_id_t> KivoSchedule::tensor_group(physical_tensor_id_t id) const {
  auto index = tensor_raw_index(id);
  if (!index.is_ok()) return qv::nullopt;
  return tensor_group(*index);
}

qv::optional<uint64_t> KivoSchedule::tensor_index_in_group(physical_tensor_raw_index_t index) const {
  if (!check_raw_index(index).is_ok()) return qv::nullopt;
  const PhysicalTensor& tensor = physical_tensors_[index.index].second;
  if (!tensor.group.has_value()) return qv::nullopt;
  return tensor.group->position;
}

qv::optional<uint64_t> KivoSchedule::tensor_index_in_group(physical_tensor_id_t id) const {
  auto index = tensor_raw_index(id);
  if (!index.is_ok()) return qv::nullopt;
  return tensor_index_in_group(*index);
}

std::shared_ptr<GroupLayout> KivoSchedule::tensor_group_layout(physical_tensor_raw_index_t index) const {
  qv::optional<group_id_t> group = tensor_group(index);
  return group.has_value() ? group_layout(*group) : nullptr;
}

std::shared_ptr<GroupLayout> KivoSchedule::tensor_group_layout(physical_tensor_id_t id) const {
  qv::optional<group_id_t> group = tensor_group(id);
  return group.has_value() ? group_layout(*group) : nullptr;
}

std::vector<physical_tensor_id_t> KivoSchedule::tensor_group_sub_tensors(physical_tensor_raw_index_t index) const {
  qv::optional<group_id_t> group = tensor_group(index);
  return group.has_value() ? group_sub_tensors(*group) : std::vector<physical_tensor_id_t>{};
}

std::vector<physical_tensor_id_t> KivoSchedule::tensor_group_sub_tensors(physical_tensor_id_t id) const {
  qv::optional<group_id_t> group = tensor_group(id);
  return group.has_value() ? group_sub_tensors(*group) : std::vector<physical_tensor_id_t>{};
}

qv::Result<void> KivoSchedule::assign_group(group_id_t group, const KivoGroup& kivo_group) {
  std::shared_ptr<GroupLayout> own = group_layout(group);
  if (own == nullptr) return qv::Error("Schedule \"{}\" does not have a symbol group with id {}!", name_,
                     qv::CompactFormat::Adapter(group));
  if (kivo_group.layout == nullptr || !same_layout(*own, *kivo_group.layout)) {
    return qv::Error("Group {} has a different layout than provided group!\nGroup {} layout: {}\nProvided group "
                     "layout: {}",
                     qv::CompactFormat::Adapter(group), qv::CompactFormat::Adapter(group), *own,
                     kivo_group.layout == nullptr ? GroupLayout{} : *kivo_group.layout);
  }
  const SymbolGroup& g = (*find_group(group))->second;
  for (size_t i = 0; i < g.sub_tensors.size(); ++i) {
    qv::Result<void> ret = assign_tensor(g.sub_tensors[i], kivo_group.sub_allocation(i));
    KIVO_ASSERT_AS(ret.is_ok(), "ret.is_ok()",
                   "BUG: Failed to assign group of matching layout. Either SymbolGroup is corrupt or KivoGroup "
                   "invariants are violated!");
  }
  return {};
}

qv::Result<KivoGroup> KivoSchedule::allocate_group(KivoAllocator& allocator, group_id_t group) {
  std::shared_ptr<GroupLayout> layout = group_layout(group);
  if (layout == nullptr) return qv::Error("Schedule \"{}\" does not have a symbol group with id {}!", name_,
                     qv::CompactFormat::Adapter(group));
  auto made = allocator.allocate_group(layout);
  if (!made.is_ok()) return made;
  const SymbolGroup& g = (*find_group(group))->second;
  for (size_t i = 0; i < g.sub_tensors.size(); ++i) {
    update_tensor(raw_index_group(g.sub_tensors[i]).second, made->sub_allocation(i));
  }
  return made;
}

}  // namespace kivo::runtime

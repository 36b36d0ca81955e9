// Symbol groups: queries, the layout of a group, and binding memory to all of
// a group's members at once.
#include <algorithm>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {
namespace {

// Members are compared by position, so the same members in another order do not match: offsets 0
// and 512 differ from 512 and 0. Layouts are compared by content and not by address, since the two
// groups may come from different owners.
bool same_layout(const GroupLayout& a, const GroupLayout& b) {
  if (a.size != b.size || a.sub_tensors.size() != b.sub_tensors.size()) return false;
  for (size_t i = 0; i < a.sub_tensors.size(); ++i) {
    const GroupLayout::SubTensor& x = a.sub_tensors[i];
    const GroupLayout::SubTensor& y = b.sub_tensors[i];
    if (x.offset != y.offset) return false;
    // Two missing layouts count as equal, one missing layout does not. This check also makes sure
    // that the comparison below dereferences either two pointers or none.
    if ((x.layout == nullptr) != (y.layout == nullptr)) return false;
    if (x.layout != nullptr && !(*x.layout == *y.layout)) return false;
  }
  return true;
}

}  // namespace

// The group queries and bindings, over the schedule's group and tensor tables.
struct KivoSchedule::Groups {
  using Entry = std::pair<const group_id_t, SymbolGroup>;

  // Looks the id up in the index and returns a pointer into `groups_`, which is good only until
  // that vector grows. Most other queries here go through this function and turn its error into
  // their own empty result.
  static qv::Result<const Entry*> find(const KivoSchedule& s, group_id_t group) {
    auto found = s.group_index_.find(group);
    if (found == s.group_index_.end()) {
      return qv::Error("Schedule \"{}\" does not have a symbol group with id {}!", s.name_,
                       qv::CompactFormat::Adapter(group));
    }
    return &s.groups_[found->second];
  }

  static std::vector<group_id_t> ids(const KivoSchedule& s) {
    std::vector<group_id_t> ids;
    ids.reserve(s.groups_.size());
    for (const auto& [id, group] : s.groups_) ids.push_back(id);
    // Sorted by id, so the result does not depend on the order in which the groups entered the
    // table.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Builds the layout anew from the tensors' present layouts, so it follows changes of dynamic
  // dimensions. It returns a failure as an error, which lets a host attribute update test a group
  // without ending the process.
  static qv::Result<GroupLayout> build(const KivoSchedule& s, const SymbolGroup& g) {
    std::vector<GroupLayout::SubTensor> members;
    members.reserve(g.sub_tensors.size());
    for (physical_tensor_raw_index_t index : g.sub_tensors) {
      const PhysicalTensor& member = s.raw_index_group(index).second;
      // Every tensor listed in a group must have its membership set, as it is read without a
      // check. The layout is handed over with shared ownership and so can outlive this schedule's
      // current generation.
      members.push_back({member.group->offset, s.tensor_layout_owned(member.layout_index)});
    }
    return GroupLayout::make_group_layout(g.size, std::move(members));
  }

  // Null means that the group does not exist. A group that exists but cannot be laid out is an
  // internal error and trips the assertion.
  static std::shared_ptr<GroupLayout> layout(const KivoSchedule& s, group_id_t group) {
    auto found = find(s, group);
    if (!found.is_ok()) return nullptr;
    auto layout = build(s, (*found)->second);
    if (!layout.is_ok()) {
      KIVO_ASSERT_AS(false, "layout.is_ok()", "BUG: KivoSchedule produced invalid GroupLayout for group {}: {}",
                     qv::CompactFormat::Adapter(group),
                     *layout.error());
    }
    return std::make_shared<GroupLayout>(std::move(*layout));
  }

  // An unknown group gives an empty list, the same answer as a group without members; ids come in
  // position order.
  static std::vector<physical_tensor_id_t> sub_tensors(const KivoSchedule& s, group_id_t group) {
    std::vector<physical_tensor_id_t> ids;
    auto found = find(s, group);
    if (!found.is_ok()) return ids;
    for (physical_tensor_raw_index_t index : (*found)->second.sub_tensors) {
      ids.push_back(s.raw_index_group(index).first);
    }
    return ids;
  }

  // The tensor's membership, when the index is valid and the tensor is in a group.
  static const GroupMembership* membership(const KivoSchedule& s, physical_tensor_raw_index_t index) {
    // The index is checked before the table is accessed, so a bad index ends as "not in a group"
    // and not as an out-of-range read. The result points into the tensor record and is not owned
    // by the caller.
    if (!s.check_raw_index(index).is_ok()) return nullptr;
    const PhysicalTensor& tensor = s.physical_tensors_[index.index].second;
    return tensor.group.has_value() ? &*tensor.group : nullptr;
  }
  // Resolves the id to a raw index and then takes the path above, so both kinds of key give the
  // same answer.
  static const GroupMembership* membership(const KivoSchedule& s, physical_tensor_id_t id) {
    auto index = s.tensor_raw_index(id);
    return index.is_ok() ? membership(s, *index) : nullptr;
  }

  // `Key` is a raw index or a tensor id; the choice falls on the matching membership() overload.
  // The same holds for the three templates that follow.
  template <typename Key>
  static qv::optional<group_id_t> group_of(const KivoSchedule& s, Key key) {
    const GroupMembership* member = membership(s, key);
    if (member == nullptr) return qv::nullopt;
    // The membership stores an index into `groups_`; callers get the id, which is what the other
    // queries accept.
    return s.groups_[member->group].first;
  }

  // Position 0 is a valid answer, the first member, so a tensor without a group is reported as no
  // value and not as zero.
  template <typename Key>
  static qv::optional<uint64_t> position_of(const KivoSchedule& s, Key key) {
    const GroupMembership* member = membership(s, key);
    if (member == nullptr) return qv::nullopt;
    return member->position;
  }

  template <typename Key>
  static std::shared_ptr<GroupLayout> layout_of(const KivoSchedule& s, Key key) {
    qv::optional<group_id_t> group = group_of(s, key);
    return group.has_value() ? layout(s, *group) : nullptr;
  }

  template <typename Key>
  static std::vector<physical_tensor_id_t> sub_tensors_of(const KivoSchedule& s, Key key) {
    qv::optional<group_id_t> group = group_of(s, key);
    return group.has_value() ? sub_tensors(s, *group) : std::vector<physical_tensor_id_t>{};
  }

  // Binds memory that exists already. The layouts are compared in full before the first tensor is
  // touched, so a mismatch leaves all bindings as they were.
  static qv::Result<void> assign(KivoSchedule& s, group_id_t group, const KivoGroup& kivo_group) {
    std::shared_ptr<GroupLayout> own = layout(s, group);
    if (own == nullptr) return qv::Error("Schedule \"{}\" does not have a symbol group with id {}!", s.name_,
                       qv::CompactFormat::Adapter(group));
    if (kivo_group.layout == nullptr || !same_layout(*own, *kivo_group.layout)) {
      return qv::Error("Group {} has a different layout than provided group!\nGroup {} layout: {}\nProvided group "
                       "layout: {}",
                       qv::CompactFormat::Adapter(group), qv::CompactFormat::Adapter(group), *own,
                       kivo_group.layout == nullptr ? GroupLayout{} : *kivo_group.layout);
    }
    // Cannot fail here: layout() returned a value above, so the group is in the index.
    const SymbolGroup& g = (*find(s, group))->second;
    // Member i gets sub-allocation i, which is correct only because same_layout compared the
    // members position by position.
    for (size_t i = 0; i < g.sub_tensors.size(); ++i) {
      // With equal layouts each assignment is expected to succeed; a failure halfway would leave
      // the group partly bound, so it is treated as a broken invariant and not returned.
      qv::Result<void> ret = s.assign_tensor(g.sub_tensors[i], kivo_group.sub_allocation(i));
      KIVO_ASSERT_AS(ret.is_ok(), "ret.is_ok()",
                     "BUG: Failed to assign group of matching layout. Either SymbolGroup is corrupt or KivoGroup "
                     "invariants are violated!");
    }
    return {};
  }

  // Allocates memory for the group and binds it. The request uses the schedule's own layout, so
  // the comparison made in assign() is not needed.
  static qv::Result<KivoGroup> allocate(KivoSchedule& s, KivoAllocator& allocator, group_id_t group) {
    std::shared_ptr<GroupLayout> layout = Groups::layout(s, group);
    if (layout == nullptr) return qv::Error("Schedule \"{}\" does not have a symbol group with id {}!", s.name_,
                       qv::CompactFormat::Adapter(group));
    auto made = allocator.allocate_group(layout);
    // An allocation failure is returned before any tensor has been changed.
    if (!made.is_ok()) return made;
    const SymbolGroup& g = (*find(s, group))->second;
    for (size_t i = 0; i < g.sub_tensors.size(); ++i) {
      // Sets the tensor's allocation directly, without going through assign_tensor, and replaces
      // whatever the tensor was bound to.
      s.update_tensor(s.raw_index_group(g.sub_tensors[i]).second, made->sub_allocation(i));
    }
    return made;
  }
};

// --- The members, forwarded ----------------------------------------------------

std::vector<group_id_t> KivoSchedule::groups() const { return Groups::ids(*this); }

// Takes the group itself and not its id, so that a caller walking the group table can test a
// layout without a lookup.
qv::Result<GroupLayout> KivoSchedule::build_group_layout(const SymbolGroup& group) const {
  return Groups::build(*this, group);
}

std::shared_ptr<GroupLayout> KivoSchedule::group_layout(group_id_t group) const { return Groups::layout(*this, group); }

std::vector<physical_tensor_id_t> KivoSchedule::group_sub_tensors(group_id_t group) const {
  return Groups::sub_tensors(*this, group);
}

qv::optional<group_id_t> KivoSchedule::tensor_group(physical_tensor_raw_index_t index) const {
  return Groups::group_of(*this, index);
}

qv::optional<group_id_t> KivoSchedule::tensor_group(physical_tensor_id_t id) const {
  return Groups::group_of(*this, id);
}

qv::optional<uint64_t> KivoSchedule::tensor_index_in_group(physical_tensor_raw_index_t index) const {
  return Groups::position_of(*this, index);
}

qv::optional<uint64_t> KivoSchedule::tensor_index_in_group(physical_tensor_id_t id) const {
  return Groups::position_of(*this, id);
}

std::shared_ptr<GroupLayout> KivoSchedule::tensor_group_layout(physical_tensor_raw_index_t index) const {
  return Groups::layout_of(*this, index);
}

std::shared_ptr<GroupLayout> KivoSchedule::tensor_group_layout(physical_tensor_id_t id) const {
  return Groups::layout_of(*this, id);
}

std::vector<physical_tensor_id_t> KivoSchedule::tensor_group_sub_tensors(physical_tensor_raw_index_t index) const {
  return Groups::sub_tensors_of(*this, index);
}

std::vector<physical_tensor_id_t> KivoSchedule::tensor_group_sub_tensors(physical_tensor_id_t id) const {
  return Groups::sub_tensors_of(*this, id);
}

// On success every member is bound; an unknown id or a differing layout is an error with no member
// changed.
qv::Result<void> KivoSchedule::assign_group(group_id_t group, const KivoGroup& kivo_group) {
  return Groups::assign(*this, group, kivo_group);
}

// The returned group describes the memory that the members have just been bound to.
qv::Result<KivoGroup> KivoSchedule::allocate_group(KivoAllocator& allocator, group_id_t group) {
  return Groups::allocate(*this, allocator, group);
}

}  // namespace kivo::runtime

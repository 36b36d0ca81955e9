// Whether another program lays its weights out as this one does: the first
// difference between the two signatures, or success.
#include "mox_api/src/lib/program/WeightsSignature"

#include <algorithm>
#include <utility>

namespace kivo::mox_api {

namespace {

using Signature = MLAppImpl::WeightsSignature;

// One side of the comparison: a program's DBN path and its signature.
struct Side {
  const std::string& path;
  const Signature& signature;
};

qv::Error missing_tensor(const Side& owner, const std::string& tensor, const Side& other) {
  return qv::Error("DBN \"{}\" requires checkpoint tensor \"{}\" which is missing from DBN \"{}\".", owner.path,
                   tensor, other.path);
}

qv::Result<void> compare_shard(size_t s, size_t t, const std::string& tensor, const Side& self, const Side& other,
                               const qv::optional<Signature::GroupPosition>& mine,
                               const qv::optional<Signature::GroupPosition>& theirs) {
  if (mine.has_value() && !theirs.has_value()) {
    return qv::Error(
        "Shard {} of target {} of tensor \"{}\" is in a group in DBN \"{}\" but not in a group in DBN \"{}\".", s, t,
        tensor, self.path, other.path);
  }
  if (!mine.has_value() && theirs.has_value()) {
    return qv::Error(
        "Shard {} of target {} of tensor \"{}\" is not in a group in DBN \"{}\" but is in a group in DBN \"{}\".", s,
        t, tensor, self.path, other.path);
  }
  if (mine.has_value() && !(*mine == *theirs)) {
    return qv::Error(
        "Shard {} of target {} of tensor \"{}\" is in different groups between the DBNs.\nDBN \"{}\": {}\n"
        "DBN \"{}\": {}",
        s, t, tensor, self.path, *mine, other.path, *theirs);
  }
  return {};
}

qv::Result<void> compare_target(size_t t, const std::string& tensor, const Side& self, const Side& other,
                                const Signature::WeightTarget& mine, const Signature::WeightTarget& theirs) {
  if (!(*mine.layout == *theirs.layout)) {
    return qv::Error("Target {} of tensor \"{}\" is different between the DBNs.\nDBN \"{}\": {}\nDBN \"{}\": {}", t,
                     tensor, self.path, *mine.layout, other.path, *theirs.layout);
  }
  // Equal layouts should give equal shard counts; the walk must not read
  // past the other list when they do not.
  if (mine.shards.size() != theirs.shards.size()) {
    return qv::Error(
        "Target {} of tensor \"{}\" has {} shards in DBN \"{}\" but {} shards in DBN \"{}\".", t, tensor,
        mine.shards.size(), self.path, theirs.shards.size(), other.path);
  }
  for (size_t s = 0; s < mine.shards.size(); ++s) {
    QV_TRY(compare_shard(s, t, tensor, self, other, mine.shards[s], theirs.shards[s]));
  }
  return {};
}

qv::Result<void> compare_tensor(const Side& self, const Side& other, const Signature::Tensor& mine,
                                const Signature::Tensor& theirs) {
  if (mine.targets.size() != theirs.targets.size()) {
    return qv::Error(
        "DBN \"{}\" has {} targets for tensor \"{}\" while DBN \"{}\" has {} targets for this tensor. To share "
        "weights, both DBNs must have the same number of targets for each tensor.",
        self.path, mine.targets.size(), mine.name, other.path, theirs.targets.size());
  }
  for (size_t t = 0; t < mine.targets.size(); ++t) {
    QV_TRY(compare_target(t, mine.name, self, other, mine.targets[t], theirs.targets[t]));
  }
  return {};
}

qv::Result<void> compare_tensors(const Side& self, const Side& other) {
  const std::vector<Signature::Tensor>& mine = self.signature.tensors;
  const std::vector<Signature::Tensor>& theirs = other.signature.tensors;
  size_t i = 0;
  for (; i < mine.size(); ++i) {
    if (i >= theirs.size()) return missing_tensor(self, mine[i].name, other);
    if (mine[i].name != theirs[i].name) {
      return mine[i].name < theirs[i].name ? missing_tensor(self, mine[i].name, other)
                                           : missing_tensor(other, theirs[i].name, self);
    }
    QV_TRY(compare_tensor(self, other, mine[i], theirs[i]));
  }
  if (i < theirs.size()) return missing_tensor(other, theirs[i].name, self);
  return {};
}

bool same_member(const runtime::GroupLayout::SubTensor& a, const runtime::GroupLayout::SubTensor& b) {
  if (a.offset != b.offset) return false;
  if (a.layout == nullptr || b.layout == nullptr) return a.layout == b.layout;
  return *a.layout == *b.layout;
}

bool same_group(const runtime::GroupLayout& a, const runtime::GroupLayout& b) {
  return a.size == b.size && std::equal(a.sub_tensors.begin(), a.sub_tensors.end(), b.sub_tensors.begin(),
                                        b.sub_tensors.end(), same_member);
}

qv::Result<void> compare_groups(const Side& self, const Side& other) {
  const auto& mine = self.signature.groups;
  const auto& theirs = other.signature.groups;
  if (mine.size() != theirs.size()) {
    return qv::Error(
        "DBN \"{}\" has {} groups while DBN \"{}\" has {} groups. To share weights, the DBNs must have the same "
        "number of groups.",
        self.path, mine.size(), other.path, theirs.size());
  }
  for (size_t g = 0; g < mine.size(); ++g) {
    if (!same_group(*mine[g], *theirs[g])) {
      return qv::Error("Group {} is different between the DBNs.\nDBN \"{}\": {}\nDBN \"{}\": {}", g, self.path,
                       *mine[g], other.path, *theirs[g]);
    }
  }
  return {};
}

// The tensor name and target index of target `position` in the order of
// the signature's targets.
std::pair<const std::string*, size_t> target_at(const Signature& signature, size_t position) {
  for (const Signature::Tensor& tensor : signature.tensors) {
    if (position < tensor.targets.size()) return {&tensor.name, position};
    position -= tensor.targets.size();
  }
  return {nullptr, 0};
}

// Targets that fill one symbol in one program but two in the other: the
// other program would read its first target where this one keeps nothing.
qv::Result<void> compare_shared_symbols(const Side& self, const Side& other) {
  const std::vector<uint32_t>& mine = self.signature.first_target_of_symbol;
  const std::vector<uint32_t>& theirs = other.signature.first_target_of_symbol;
  for (size_t k = 0; k < std::min(mine.size(), theirs.size()); ++k) {
    if (mine[k] == theirs[k]) continue;
    const Side& sharing = mine[k] != k ? self : other;
    const Side& apart = mine[k] != k ? other : self;
    const auto [tensor, t] = target_at(sharing.signature, k);
    const auto [first_tensor, first_t] = target_at(sharing.signature, sharing.signature.first_target_of_symbol[k]);
    if (tensor == nullptr || first_tensor == nullptr) break;
    return qv::Error(
        "Target {} of tensor \"{}\" fills the symbol of target {} of tensor \"{}\" in DBN \"{}\" but not in "
        "DBN \"{}\".",
        t, *tensor, first_t, *first_tensor, sharing.path, apart.path);
  }
  return {};
}

// The plan rows of a program's weights, in the order of its signature's
// targets and their shards.
std::vector<uint32_t> weight_rows(const MLAppImpl::DbnInfo& info) {
  std::vector<uint32_t> rows;
  if (info.allocation_plan == nullptr) return rows;
  const MLAppImpl::AllocationPlan& plan = *info.allocation_plan;
  for (uint32_t row = 0; row < plan.size(); ++row) {
    if (plan.sources[row] == MLAppImpl::AllocationPlan::Source::kWeights) rows.push_back(row);
  }
  return rows;
}

// Weights in a tensor set are placed with the set, not among the weights:
// a program that places a tensor among them and one that does not would
// find the weights after it at different places.
qv::Result<void> compare_tensor_set_rows(const MLAppImpl::DbnInfo& self, const MLAppImpl::DbnInfo& other) {
  const std::vector<uint32_t> mine = weight_rows(self);
  const std::vector<uint32_t> theirs = weight_rows(other);
  size_t k = 0;
  for (const Signature::Tensor& tensor : self.weights_signature->tensors) {
    for (size_t t = 0; t < tensor.targets.size(); ++t) {
      for (size_t s = 0; s < tensor.targets[t].shards.size(); ++s, ++k) {
        if (k >= mine.size() || k >= theirs.size()) return {};
        const bool in_mine = self.tensor_set_entries.contains(mine[k]);
        if (in_mine == other.tensor_set_entries.contains(theirs[k])) continue;
        return qv::Error(
            "Shard {} of target {} of tensor \"{}\" is in a tensor set in DBN \"{}\" but not in DBN \"{}\".", s, t,
            tensor.name, in_mine ? self.path : other.path, in_mine ? other.path : self.path);
      }
    }
  }
  return {};
}

// A program that recorded why its weights cannot be shared keeps saying so.
qv::Result<void> shareable(const Side& side) {
  if (!side.signature.sharing_error.has_value()) return {};
  return qv::Error(*side.signature.sharing_error).and_then("DBN \"{}\" cannot share weights.", side.path);
}

}  // namespace

qv::Result<void> MLAppImpl::can_share_weights_with(std::shared_ptr<const DbnInfo> other) const {
  // Only a program whose plan was built has a signature to compare.
  for (const DbnInfo* info : {static_cast<const DbnInfo*>(dbn_info.get()), other.get()}) {
    if (info->weights_signature == nullptr) {
      return qv::Error("DBN \"{}\" has no weights signature: its allocation plan was not built.", info->path);
    }
  }
  const Side self{dbn_info->path, *dbn_info->weights_signature};
  const Side theirs{other->path, *other->weights_signature};
  QV_TRY(shareable(self));
  QV_TRY(shareable(theirs));
  QV_TRY(compare_tensors(self, theirs));
  QV_TRY(compare_groups(self, theirs));
  QV_TRY(compare_shared_symbols(self, theirs));
  return compare_tensor_set_rows(*dbn_info, *other);
}

}  // namespace kivo::mox_api

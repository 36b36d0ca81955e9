/*
 * Lists, in sorted order, the metadata categories for which the checkpoint holds no tensor set,
 * optionally narrowed to those that own at least one tensor from a given list of names.
 */
#include "mox_api/src/lib/py_mox_api/UnboundCategories"

#include <algorithm>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/MoxMetadata"

namespace kivo::mox_api::python {

std::vector<std::string> unbound_categories(const Checkpoint& checkpoint, const std::vector<std::string>* names) {
  std::vector<std::string> unbound;
  for (const auto& [category, tensors] : checkpoint.implementation().dbn_info->mox_metadata->category_weights_map) {
    // The default category's tensors are the checkpoint's own.
    if (category == "default_category" || checkpoint.tensor_set_checkpoints.contains(category)) continue;
    // A null `names` keeps every unbound category, while an empty list keeps none, since any_of
    // over nothing is false.
    const bool touched = names == nullptr || std::any_of(names->begin(), names->end(), [&](const std::string& name) {
                           return std::find(tensors.begin(), tensors.end(), name) != tensors.end();
                         });
    if (touched) unbound.push_back(category);
  }
  std::sort(unbound.begin(), unbound.end());
  return unbound;
}

}  // namespace kivo::mox_api::python

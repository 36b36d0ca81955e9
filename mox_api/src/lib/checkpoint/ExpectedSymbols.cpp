/*
 * Builds a map from symbol name to a flag that is true when a tensor of a non-default category
 * targets that symbol.
 */
#include "mox_api/src/lib/checkpoint/internal/ExpectedSymbols"

namespace kivo::mox_api::checkpoint_internal {

ExpectedSymbols expected_symbols(const MoxMetadata& metadata) {
  ExpectedSymbols expected;
  for (const std::string& name : metadata.checkpoint_symbols) expected.emplace(name, false);
  for (const auto& [category, tensors] : metadata.category_weights_map) {
    if (category == "default_category") continue;
    for (const std::string& tensor : tensors) {
      // Assignment overrides the false entered above and also adds a target that
      // checkpoint_symbols does not list; emplace would leave the false.
      for (const MoxDbnTarget& target : metadata.safetensor_to_dbn_targets(tensor)) expected[target.name] = true;
    }
  }
  return expected;
}

}  // namespace kivo::mox_api::checkpoint_internal

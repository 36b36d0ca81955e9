// What a program answers about itself, locally and without locks.
#include "kivo/mox_api/MoxApiImpl"

#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/Strings"

namespace kivo::mox_api {

namespace {

// Answers queries about a loaded program by reading the shared `dbn_info`, changing nothing.
// Metadata and schedule lists come back as references into that state, so they must not outlive
// it, while the sets of schedule and tensor names are built anew on each call. An unknown schedule
// throws, but a missing model signature comes back as an error result.
template <typename Map>
std::set<std::string> key_set(const Map& map) {
  std::set<std::string> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

// A signature is missing when it says nothing: null, {} or [].
bool signature_missing(const nlohmann::json& signature) {
  // Only null and empty containers count as missing: a scalar such as 0 or "" passes as present.
  return signature.is_null() || ((signature.is_object() || signature.is_array()) && signature.empty());
}

const std::vector<std::string>& schedule_entry(const std::map<std::string, std::vector<std::string>>& lists,
                                               const std::string& schedule) {
  auto found = lists.find(schedule);
  if (found == lists.end()) {
    // This call must not return, since `found` is the end iterator here and is dereferenced below.
    log_internal::throw_error("Unknown schedule: " + log_internal::double_quoted(qv::nul_escaped(schedule)) + "!" +
                              log_internal::known_schedules(lists));
  }
  return found->second;
}

}  // namespace

// Names come from the input lists alone, so a schedule found only in `schedule_outputs` would not
// be listed.
std::set<std::string> MLAppImpl::get_schedules() const { return key_set(dbn_info->schedule_inputs); }

std::set<std::string> MLAppImpl::kivo_tensors() const { return get_kivo_tensors(dbn_info->tensor_schedules); }

const std::unordered_set<std::string>& MLAppImpl::get_grad_tensors() const {
  return dbn_info->mox_metadata->grad_tensors;
}

const std::unordered_set<std::string>& MLAppImpl::get_optimizer_tensors() const {
  return dbn_info->mox_metadata->optimizer_tensors;
}

const std::vector<std::string>& MLAppImpl::get_optimizer_types() const {
  return dbn_info->mox_metadata->optimizer_types;
}

const std::unordered_map<std::string, std::string>& MLAppImpl::get_output_grad_map() const {
  return dbn_info->mox_metadata->output_grad_map;
}

const std::unordered_map<std::string, std::string>& MLAppImpl::get_fp32_mw_map() const {
  return dbn_info->mox_metadata->fp32_mw_map;
}

const std::unordered_map<std::string, std::vector<std::string>>& MLAppImpl::get_category_weights_map() const {
  return dbn_info->mox_metadata->category_weights_map;
}

qv::Result<const nlohmann::json&> MLAppImpl::get_model_signature() const {
  const nlohmann::json& signature = dbn_info->mox_metadata->model_signature;
  if (signature_missing(signature)) {
    return qv::Error("DBN is missing model signature, model signature is only added for training DBNs");
  }
  return signature;
}

// Position i names positional input i, and an empty name marks a repeated input. The positional
// `MLApp::run` relies on this lookup, so an unknown schedule throws there, whereas
// `MLAppImpl::run` searches the map itself and returns an error.
const std::vector<std::string>& MLAppImpl::get_schedule_input_tensors(const std::string& schedule) const {
  return schedule_entry(dbn_info->schedule_inputs, schedule);
}

// Searches the output map on its own, so the schedules named in its error are those with output
// lists.
const std::vector<std::string>& MLAppImpl::get_schedule_output_tensors(const std::string& schedule) const {
  return schedule_entry(dbn_info->schedule_outputs, schedule);
}

}  // namespace kivo::mox_api

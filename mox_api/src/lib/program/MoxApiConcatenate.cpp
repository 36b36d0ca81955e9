// Schedule concatenation: the combined interface of the named schedules (an
// input that an earlier schedule produces is no input of the whole), one
// value per argin, the runtime's joined schedule, and its place in the
// program's schedule list. A scale-out leader asks the followers first.
#include <future>
#include <string>
#include <unordered_set>
#include <vector>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/KivoRuntime"

namespace kivo::mox_api {

namespace {

// The plan marks schedules in 64-bit masks by 8-bit index.
constexpr size_t kScheduleListLimit = 64;

struct CombinedInterface {
  std::vector<std::string> inputs;
  std::unordered_set<std::string> input_set;
  std::vector<std::string> outputs;
  std::unordered_set<std::string> output_set;
  std::unordered_map<std::string, runtime::KivoArgin> argins;
  std::vector<const runtime::KivoSchedule*> parts;

  void add_inputs(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (input_set.contains(name) || output_set.contains(name)) continue;
      inputs.push_back(name);
      input_set.insert(name);
    }
  }
  void add_outputs(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (output_set.insert(name).second) outputs.push_back(name);
    }
  }
  qv::Result<void> add_argins(const std::unordered_map<std::string, runtime::KivoArgin>& values) {
    for (const auto& [name, value] : values) {
      auto [at, added] = argins.emplace(name, value);
      // Argins are 32-bit values on the device.
      if (!added && static_cast<uint32_t>(at->second) != static_cast<uint32_t>(value)) {
        return qv::Error("Cannot concatenate schedules: various schedules have differing values for argin \"{}\"!",
                         name);
      }
    }
    return {};
  }
};

template <typename Map>
const typename Map::mapped_type& entry_or_empty(const Map& map, const std::string& name) {
  static const typename Map::mapped_type kEmpty;
  auto found = map.find(name);
  return found == map.end() ? kEmpty : found->second;
}

}  // namespace

qv::Result<std::string> MLAppImpl::concatenate_schedules(const MoxMemoryManager& memory_manager,
                                                         const std::vector<std::string>& names) {
  if (plan_created) return qv::Error("Can't create additional schedules once a checkpoint has been loaded!");
  // Counted once the list holds the program's own schedules: the first call
  // is the one that puts them there, and a program of 64 has no room left.
  QV_TRY(ensure_session_init(memory_manager));
  if (schedules.size() >= kScheduleListLimit) {
    return qv::Error(
        "This MLApp already has the maximum of 64 distinct schedules. Cannot create any additional schedules!");
  }
  // The runtime builds a schedule from at least one: nothing to join would
  // end the process there.
  if (names.empty()) return qv::Error("Cannot concatenate schedules: no schedule names given!");
  DbnInfo& info = *dbn_info;
  CombinedInterface combined;
  for (const std::string& name : names) {
    auto index = info.schedule_indices.find(name);
    if (index == info.schedule_indices.end()) {
      return qv::Error("DBN \"{}\" does not have a schedule \"{}\".{}", info.path, qv::nul_escaped(name),
                       log_internal::known_schedules(info.schedule_inputs));
    }
    combined.add_inputs(entry_or_empty(info.schedule_inputs, name));
    combined.add_outputs(entry_or_empty(info.schedule_outputs, name));
    QV_TRY(combined.add_argins(entry_or_empty(info.schedule_argins, name)));
    combined.parts.push_back(schedules.at(index->second).second);
  }
  // The runtime joins only schedules that agree on their scratch; the DBN
  // decides that, so its answer is this call's refusal.
  QV_TRY(runtime::KivoSchedule::check_concatenation(combined.parts));
  std::string name = qv::format("combined_schedule_{}", owned_schedules.size());
  info.schedule_inputs[name] = std::move(combined.inputs);
  info.schedule_outputs[name] = std::move(combined.outputs);
  info.schedule_argins[name] = std::move(combined.argins);
  owned_schedules.push_back(global_session->concatenate_schedules(combined.parts));
  info.schedule_indices[name] = static_cast<uint8_t>(schedules.size());
  schedules.emplace_back(name, &*owned_schedules.back());
  return name;
}

qv::Result<std::string> MLApp::concatenate_schedules(const MoxMemoryManager& memory_manager,
                                                     const std::vector<std::string>& names) {
  if (!scale_out_internal::scale_out_active()) return impl->concatenate_schedules(memory_manager, names);
  QV_ASSIGN_OR_RETURN(CatScheduleParams params, CatScheduleParams::make(app_id, names));
  std::future<qv::Result<void>> answers = mpi_dispatcher.write()->dispatch_mpi_broadcast(
      FuncId::kConcatenateSchedules, params, {});
  qv::Result<std::string> local = impl->concatenate_schedules(memory_manager, names);
  // The leader's result stands whatever the followers say, but a follower
  // without the schedule fails every later request that names it.
  const qv::Result<void> followers = answers.get();
  if (!followers.is_ok()) {
    log_internal::warn(qv::format("[Leader]: concatenating schedules of {} failed on a follower: {}",
                                  impl->dbn_path(), followers.error()->messages().front()));
  }
  return local;
}

}  // namespace kivo::mox_api

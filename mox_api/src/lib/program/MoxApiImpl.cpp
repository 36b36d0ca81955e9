// Construction of a program's implementation: reading its DBN and metadata
// and registering the DBN with the session, in this order.
#include "kivo/mox_api/MoxApiImpl"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "compiler/arch_spec/CommonConstants"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/internal/CallerDbn"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "runtime/src/lib/utils/ResourceUtils"

namespace kivo::mox_api {

namespace {

// Each name at its first position only; later repeats become "", so that a
// positional input is fed once.
std::vector<std::string> first_positions(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  std::unordered_set<std::string> taken;
  for (const std::string& name : names) out.push_back(taken.insert(name).second ? name : std::string());
  return out;
}

std::string aux_tensors_path_of(const std::string& path) {
  const size_t keep = path.size() < 4 ? path.size() : path.size() - 4;
  return path.substr(0, keep) + "_mox_tensors.safetensors";
}

bool has_dynamic_dimension(const dbn_api::SymbolProperty& property) {
  return std::any_of(property.dynamic_dims.begin(), property.dynamic_dims.end(),
                     [](int64_t value) { return value != -1; });
}

// The error in the base library's printed form, causes and locations
// included, without its leading "error: ": the thrown text has its own tag.
void throw_formatted(const qv::Error& error) {
  constexpr std::string_view kPrintedTag = "error: ";
  std::string printed = qv::format(error);
  if (printed.starts_with(kPrintedTag)) printed.erase(0, kPrintedTag.size());
  log_internal::throw_error(printed);
}

}  // namespace

MLAppImpl::MLAppImpl(const std::string& path, bool transpose_weights, bool swappable_) : MLAppImpl() {
  swappable = swappable_;
  if (global_session.is_initialized()) {
    log_internal::throw_error(
        "Can't create a new MLAppImpl because we've already loaded a checkpoint! Make sure to create all of your "
        "MLAppImpl instances before you load a checkpoint for any of them.");
  }
  // Asked first: the runtime ends the process when no generation can be
  // fixed, and a caller that must outlive a platform without one (an
  // embedding server, a Python session) gets the reason thrown instead,
  // before anything is registered.
  if (qv::Result<bool> fixed = runtime::utils::try_set_arch_info(); !fixed.is_ok()) {
    log_internal::throw_error(fixed.error()->messages().front());
  }
  // A path cut at a NUL would open another file: "m.dbn\0.xyz" reads m.dbn,
  // and its metadata beside it.
  if (path_text_internal::holds_nul(path)) {
    log_internal::throw_error("Cannot open DBN file " + path_text_internal::shown_path(path) +
                              ": the path holds a NUL character, which no file name can hold");
  }
  const std::unique_ptr<dbn_api::KivoDbnApi> dbn = dbn_file_internal::open_callers_dbn(path);
  DbnInfo& info = *dbn_info;
  info.path = path;
  info.transpose_weights = transpose_weights;
  info.mox_metadata = std::make_shared<MoxMetadata>(path);
  metadata = dbn->get_metadata();
  for (const auto& [name, graph] : info.mox_metadata->graphs) {
    info.schedule_inputs[name] = first_positions(graph.inputs);
    info.schedule_outputs[name] = graph.outputs;
  }
  info.aux_tensors_path = aux_tensors_path_of(path);
  info.aux_tensor_names = info.mox_metadata->aux_tensor_names;
  const DeviceSymbols device_symbols = dbn->get_device_symbol_properties();
  legalize_dynamic_dimensions(device_symbols);

  auto registered = global_session.add_dbn(path, dbn->get_nvsnodes(), static_cast<unsigned>(device_symbols.size()),
                                           dbn->get_arch(), dbn->get_hbm_interleave_mode());
  if (!registered.is_ok()) throw_formatted(std::move(registered).take_error());
  info.symbol_prefix = std::move(registered->first);
  info.symbol_base = registered->second;
  if (auto memcopy = global_session.establish_memcopy_dbn(swappable); !memcopy.is_ok()) {
    throw_formatted(std::move(memcopy).take_error());
  }

  for (const auto& [name, graph] : info.mox_metadata->graphs) {
    auto& argins = info.schedule_argins[name];
    for (const auto& [argin, value] : graph.argins) argins[info.symbol_prefix + argin] = value;
  }
  for (auto& [name, property] : dbn->get_host_symbol_properties()) symbols.insert(name);
  if (swappable && qv::spec::hbm_support_present() == 0) log_internal::throw_error("Copy DBNs are only supported with HBM!");
}

MLAppImpl::~MLAppImpl() = default;

void MLAppImpl::legalize_dynamic_dimensions(const DeviceSymbols& device_symbols) const {
  const DbnInfo& info = *dbn_info;
  for (const auto& [name, property] : device_symbols) {
    if (!has_dynamic_dimension(property)) continue;
    if (info.aux_tensor_names.contains(name)) {
      log_internal::throw_error(qv::format("Auxiliary tensor {} should not have dynamic dims", name));
    }
    if (info.mox_metadata->checkpoint_symbols.contains(name)) {
      log_internal::throw_error(qv::format("Checkpoint symbol {} should not have dynamic dims", name));
    }
  }
}

}  // namespace kivo::mox_api

// The merge driver, its field-path merger table, the two header mergers
// (format version and target device) and the public entry points.
#include "dbn/dbn_merging"

#include <capnp/serialize.h>

#include <exception>
#include <memory>

#include "common/dbn/src/lib/engine/internal/ScratchMessage"
#include "common/dbn/src/lib/internal/DbnFiles"
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/InputChecks"
#include "common/dbn/src/lib/internal/TopoMergers"
#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/DbnTargetArch"
#include "dbn/MergeCore"
#include "dbn/MergeUtils"
#include "dbn/dbn_patching"

namespace dbn_merge {

using capnp::DynamicStruct;
using capnp::DynamicValue;
using merge_internal::fail;

namespace {

constexpr Version kOldestInput{2, 19, 0};
constexpr Version kNewestInput{2, 30, 0};
constexpr Version kOutputVersion{2, 30, 0};

// Highest target whose generation the architecture library has constants for.
constexpr uint16_t kNewestTargetWithConstants = 4;

bool merge_dbn_version(const std::vector<DynamicValue::Reader>& inputs, DynamicValue::Builder&, char* err,
                       LocalState context) {
  for (const auto& input : inputs) {
    auto s = input.as<DynamicStruct>();
    const Version v{s.get("major").as<uint32_t>(), s.get("minor").as<uint32_t>(), s.get("patch").as<uint32_t>()};
    if (v.major < 2 || (v.major == 2 && v.minor < 19)) {
      return fail(err, "The merge tool only supports DBNs with version ", kOldestInput,
                  " or newer, but input DBN had version ", v, "!");
    }
    if (v > kNewestInput) {
      return fail(err, "The merge tool only supports DBN versions up to ", kNewestInput, ", but input DBN had version ",
                  v, "!");
    }
    auto& lowest = context.global->version;
    if (!lowest || v < *lowest) lowest = v;
  }
  return true;
}

bool merge_dbn_target_dev(const std::vector<DynamicValue::Reader>& inputs, DynamicValue::Builder&, char* err,
                          LocalState context) {
  const uint16_t t0 = inputs[0].as<capnp::DynamicEnum>().getRaw();
  for (const auto& input : inputs) {
    const uint16_t t = input.as<capnp::DynamicEnum>().getRaw();
    auto name0 = target_to_string(static_cast<dbn2_0_0::DbnTargetDev>(t0));
    auto name = target_to_string(static_cast<dbn2_0_0::DbnTargetDev>(t));
    if (!name0 || !name) return fail(err, dbn_utils::kDbnTargetDevOutsideKnownSet);
    if (t != t0) return fail(err, "Can't merge mismatching architectures. Found ", *name0, " and ", *name, "!");
  }
  if (t0 > kNewestTargetWithConstants) {
    // Laying out a program needs the generation's constants, which the
    // architecture library does not have for this target.
    return fail(err, "Can't merge DBNs for target ", *target_to_string(static_cast<dbn2_0_0::DbnTargetDev>(t0)),
                ": the architecture library has no constants for this generation");
  }
  // Merges may run on several threads: the first target fixes the
  // generation, and a process already working for another keeps it.
  if (t0 != 0) (void)qv::spec::ArchSpec::set_arch_if_unset(*dbn_utils::dbn_target_arch_version(t0));
  context.set_output(inputs[0]);
  return true;
}

// The custom mergers by field path.
void register_mergers(GlobalState& state) {
  auto& table = state.overrides;
  table["DbnMain::identHeader.DbnIdentHeader::version"] = merge_dbn_version;
  table["DbnMain::topologies.DbnTopologiesInfo::target"] = merge_dbn_target_dev;
  table["DbnMain::topoInfo[0].DbnTopoInfo::metadata"] = concat_lists;
  // Topology record with its passes and field mergers, tile records.
  merge_internal::register_topology_mergers(state);
}

// The merge reads one topology record per input; a file can claim many more
// (each costing it a few bytes) and make the walk over them slow.
bool check_topology_counts(const std::vector<DynamicStruct::Reader>& inputs, const GlobalState& state, char* error) {
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    const uint32_t n = inputs[i].as<dbn2_0_0::DbnMain>().getTopoInfo().size();
    if (n != 1) {
      return fail(error, "merge_dbns: Expected exactly one topoInfo in ", merge_internal::input_name(state, i), ", but got ",
                  n);
    }
  }
  return true;
}

bool run_merge(std::vector<DynamicStruct::Reader>& inputs, dbn2_0_0::DbnMain::Builder output, char* error,
               const dbn_merging_options* options, std::vector<std::string> paths = {}) {
  if (inputs.empty()) return fail(error, "merge_dbns: no input DBNs to merge");
  GlobalState state(inputs.size());
  if (options != nullptr) state.options = *options;
  state.input_paths = std::move(paths);

  if (state.options.strip) {
    if (inputs.size() != 1) {
      return fail(error,
                  "DBN cannot be stripped when merging multiple DBNs! Please merge the DBNs first and then "
                  "create a stripped version.");
    }
    if (!state.options.host_segment_size_overrides.empty() || !state.options.ddr_segment_size_overrides.empty() ||
        !state.options.hbm_segment_size_overrides.empty()) {
      return fail(error, "Segments sizes cannot be overridden when stripping the dbn.");
    }
  }

  if (!check_topology_counts(inputs, state, error)) return false;

  merge_internal::ScratchMessage scratch;
  auto scratch_root = scratch.initRoot<dbn2_0_0::DbnMain>();
  register_mergers(state);

  LocalState root_context;
  root_context.global = &state;
  if (!merge_struct(inputs, capnp::toDynamic(scratch_root), error, root_context)) return false;

  // Bitfile patching: the merged symbols' new addresses into every bitfile.
  // A stripped program keeps its bitfiles as they are.
  const bool result = state.options.strip || dbn_utils::patch_dbn(scratch_root, error);

  auto version = scratch_root.getIdentHeader().getVersion();
  version.setMajor(kOutputVersion.major);
  version.setMinor(kOutputVersion.minor);
  version.setPatch(kOutputVersion.patch);

  DynamicStruct::Reader from = scratch_root.asReader();
  DynamicStruct::Builder to = output;
  for (auto field : from.getSchema().getFields()) {
    if (from.has(field, capnp::HasMode::NON_NULL)) to.set(field, from.get(field));
  }
  return result;
}

// Malformed input surfaces as Cap'n Proto exceptions (bad pointers, lists
// beyond their segment) or as failed lookups; each ends the merge with a
// message instead of leaving the library.
// `culprit` names the input at fault when it can tell (" \"<path>\"") and
// returns "" otherwise; it runs only after a failure.
std::string no_culprit() { return {}; }

template <typename Fn, typename Culprit = std::string (*)()>
bool guarded(char* error, Fn&& fn, Culprit&& culprit = no_culprit) {
  try {
    return fn();
  } catch (const kj::Exception& e) {
    return fail(error, "merge_dbns: malformed input DBN", culprit(), ": ", e.getDescription().cStr());
  } catch (const std::exception& e) {
    return fail(error, "merge_dbns: malformed input DBN", culprit(), ": ", e.what());
  }
}

struct OpenInput {
  merge_internal::FilePtr file;
  std::unique_ptr<capnp::StreamFdMessageReader> reader;
};

bool open_input(const std::string& path, OpenInput& input, char* error) {
  if (auto problem = merge_internal::open_input_file(path, input.file)) {
    return fail(error, "Can't open input dbn file \"", path, "\" for merging: ", *problem);
  }
  const int fd = ::fileno(input.file.get());
  if (auto problem = merge_internal::segment_table_problem(fd)) {
    return fail(error, "merge_dbns: malformed input DBN \"", path, "\": ", *problem);
  }
  // The reader reads the segment table and the first segment here; a read
  // error or a short file is this input's.
  try {
    input.reader = std::make_unique<capnp::StreamFdMessageReader>(fd, merge_internal::dbn_reader_options(fd));
  } catch (const kj::Exception& e) {
    return fail(error, "merge_dbns: malformed input DBN \"", path, "\": ", e.getDescription().cStr());
  }
  return true;
}

// After a merge of files failed on malformed data: the only input, or else
// the one input whose message does not read whole on its own (each read
// again with a fresh reading budget; sizing a message visits every pointer
// without copying anything). "" when no single input is to blame.
std::string quoted_culprit(const std::vector<std::string>& paths) {
  auto quoted = [](const std::string& path) { return " \"" + path + "\""; };
  if (paths.size() == 1) return quoted(paths[0]);
  std::vector<const std::string*> unreadable;
  for (const std::string& path : paths) {
    OpenInput input;
    try {
      if (open_input(path, input, nullptr)) (void)input.reader->getRoot<capnp::AnyPointer>().targetSize();
      if (!input.reader) unreadable.push_back(&path);
    } catch (const kj::Exception&) {
      unreadable.push_back(&path);
    }
  }
  return unreadable.size() == 1 ? quoted(*unreadable[0]) : std::string();
}

}  // namespace

bool merge_variadic(std::vector<DynamicStruct::Reader>& inputs, dbn2_0_0::DbnMain::Builder output, char* error,
                    const dbn_merging_options* options) {
  return guarded(error, [&] { return run_merge(inputs, output, error, options); });
}

bool merge_dbns(std::vector<dbn2_0_0::DbnMain::Reader>& inputs, dbn2_0_0::DbnMain::Builder output, char* error,
                const dbn_merging_options* options) {
  return guarded(error, [&] {
    std::vector<DynamicStruct::Reader> dynamic;
    dynamic.reserve(inputs.size());
    for (auto input : inputs) dynamic.push_back(capnp::toDynamic(input));
    return merge_variadic(dynamic, output, error, options);
  });
}

bool merge_dbns(const std::vector<std::string>& input_paths, const std::string& output_path, char* error,
                const dbn_merging_options* options) {
  return guarded(error, [&] {
    // Readers load later segments on demand: files stay open until the end.
    std::vector<OpenInput> open;
    std::vector<DynamicStruct::Reader> inputs;
    for (const std::string& path : input_paths) {
      OpenInput input;
      if (!open_input(path, input, error)) return false;
      inputs.push_back(capnp::toDynamic(input.reader->getRoot<dbn2_0_0::DbnMain>()));
      open.push_back(std::move(input));
    }
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<dbn2_0_0::DbnMain>();
    if (!run_merge(inputs, root, error, options, input_paths)) return false;
    return merge_internal::replace_file_with_message(message, output_path, error);
  }, [&] { return quoted_culprit(input_paths); });
}

bool merge(dbn2_0_0::DbnMain::Reader first, dbn2_0_0::DbnMain::Reader second, dbn2_0_0::DbnMain::Builder output,
           char* error, const dbn_merging_options* options) {
  std::vector<dbn2_0_0::DbnMain::Reader> inputs{first, second};
  return merge_dbns(inputs, output, error, options);
}

bool merge(const std::string& first_path, const std::string& second_path, const std::string& output_path, char* error,
           const dbn_merging_options* options) {
  return merge_dbns(std::vector<std::string>{first_path, second_path}, output_path, error, options);
}

bool edit(dbn2_0_0::DbnMain::Reader input, dbn2_0_0::DbnMain::Builder output, char* error,
          const dbn_merging_options* options) {
  std::vector<dbn2_0_0::DbnMain::Reader> inputs{input};
  return merge_dbns(inputs, output, error, options);
}

bool edit(const std::string& input_path, const std::string& output_path, char* error,
          const dbn_merging_options* options) {
  return merge_dbns(std::vector<std::string>{input_path}, output_path, error, options);
}

}  // namespace dbn_merge

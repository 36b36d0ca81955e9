// The start of the expert-model flow on the simulated device, step by step:
// write two small models (a compiled program, its metadata and its weights),
// open and check their files, register both with the process-wide session,
// merge them into one program, start the runtime on it and install it as the
// session's, ask the memory manager what the pools hold, and run one model's
// schedule with the argin its weights file supplies.
//
// Each model's one section copies tensor "x" to tensor "y" and adds argin
// "bias" to every element (the simulated device's "copy and add" section
// behaviour); its metadata says the checkpoint tensor "bias" feeds that argin.
// Session state is process-wide and set once, so the steps run once, in order.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "dbn/dbn_merging"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/Safetensors"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/MetadataBuilder.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace fx = qv::testing::dbn;
namespace mox = kivo::mox_api;
namespace rt = kivo::runtime;

namespace {

constexpr uint64_t kDdrBase = 0x1000000;
constexpr char kArch[] = "qv4";
constexpr uint32_t kElements = 4;
// Sections of each program: "copy_add" and "idle".
constexpr uint32_t kSectionCount = 2;
// Argins of each program, in order: the address halves of x and y, then "bias".
constexpr const char* kArginNames[] = {"x_lo", "x_hi", "y_lo", "y_hi", "bias"};

// One model as the example knows it: where its files are, what the session
// calls it, and what its files said.
struct Model {
  std::string name;
  uint32_t bias = 0;  // written into the weights, read back by check_model
  std::string dbn_path;
  std::string weights_path;
  std::string prefix;  // the session's prefix of its names in the merged program
  uint32_t section_base = 0;
};

// ---- writing the models ------------------------------------------------------

fx::Symbol tensor_symbol(const char* name, uint64_t offset) {
  fx::Symbol s;
  s.name = name;
  s.segment_offset = offset;
  s.size = kElements * sizeof(uint32_t);
  fx::SymbolFormat format;
  format.dtype = fx::DbnSymbolObjType::UINT32;
  format.dims = {kElements};
  s.device_format = s.host_format = format;
  return s;
}

fx::SectionCallArg address_arg(const fx::Symbol& symbol, uint32_t id, fx::DbnArgAccess kind, uint32_t lo) {
  fx::SectionCallArg a;
  a.symbol = id;
  a.kind = kind;
  a.address = kDdrBase + symbol.segment_offset;
  a.argin_id_lo = lo;
  a.argin_id_hi = lo + 1;
  return a;
}

// "x" and "y" in DDR of virtual node 0; schedule "fwd" calls section 0, which
// reads x and writes y through the address argins, then the idle section 1.
fx::Program copy_add_program() {
  fx::Program p;
  fx::Vsnode node;
  node.ntiles = 4;
  fx::Segment ddr;
  ddr.vaddr = kDdrBase;
  ddr.size = 1 << 20;
  node.segments = {ddr};
  p.vsnodes = {node};
  p.sections = {{"copy_add", {}}, {"idle", {}}};
  p.symbols = {tensor_symbol("x", 0), tensor_symbol("y", 512)};
  for (const char* name : kArginNames) {
    fx::Argin argin;
    argin.name = name;
    argin.destinations = {{0, 0, 0}};
    p.argins.push_back(argin);
  }
  fx::Schedule fwd;
  fwd.name = "fwd";
  fwd.CallSection({0, {address_arg(p.symbols[0], 0, fx::DbnArgAccess::READ, 0),
                       address_arg(p.symbols[1], 1, fx::DbnArgAccess::WRITE, 2)}});
  // The runtime makes the device schedule of a schedule of two or more
  // instructions at start-up; a second, idle section gives "fwd" its own.
  fwd.CallSection({1, {}});
  p.schedules = {fwd};
  return p;
}

// The three files of a model: the program, its metadata (graph "fwd" reads x
// and writes y; the checkpoint tensor "bias" is the argin "bias") and its
// weights, one 32-bit "bias".
bool write_model(Model& model, const fx::TempDir& dir) {
  model.dbn_path = dir.File(model.name + ".dbn");
  model.weights_path = dir.File(model.name + ".safetensors");
  fx::WriteProgram(copy_add_program(), model.dbn_path);
  kivo::mox_fixtures::MetadataBuilder metadata(3);
  metadata.graph("fwd", {"x"}, {"y"}, nlohmann::json::object({{"bias", 0}}));
  metadata.parameter("bias", {{"bias", "argin"}});
  if (!metadata.write(model.dbn_path)) return false;
  kivo::mox_fixtures::SafetensorsEntrySpec bias;
  bias.name = "bias";
  bias.dtype = "I32";  // the format has no unsigned 32-bit type
  bias.shape = {1};
  bias.bytes.resize(sizeof(uint32_t));
  std::memcpy(bias.bytes.data(), &model.bias, sizeof(uint32_t));
  return kivo::mox_fixtures::write_safetensors(model.weights_path, kivo::mox_fixtures::packed({bias}));
}

// ---- checking the files --------------------------------------------------------

// What a loader does before trusting a model: the metadata must name the
// argin the weights feed, and the weights must hold it as one element. The
// readers throw on files they refuse; main reports that.
bool check_model(Model& model) {
  const mox::MoxMetadata metadata(model.dbn_path);
  const std::vector<mox::MoxDbnTarget> targets = metadata.safetensor_to_dbn_targets("bias");
  if (targets.size() != 1 || targets[0].type != mox::MoxDbnTarget::Type::kArgin) {
    std::fprintf(stderr, "%s: the metadata does not map \"bias\" to one argin\n", model.name.c_str());
    return false;
  }
  const mox::SafetensorsFile weights = mox::load_safetensors_file(model.weights_path, /*writable=*/false);
  auto bytes = weights.bytes("bias");
  if (!bytes.is_ok() || bytes->size() != sizeof(uint32_t)) {
    std::fprintf(stderr, "%s: the weights hold no 32-bit \"bias\"\n", model.name.c_str());
    return false;
  }
  std::memcpy(&model.bias, bytes->data(), sizeof(uint32_t));
  std::printf("  %s: metadata version %u, graph \"fwd\" %zu input(s) %zu output(s); \"bias\" -> argin %s = %u\n",
              model.name.c_str(), metadata.version, metadata.graphs.at("fwd").inputs.size(),
              metadata.graphs.at("fwd").outputs.size(), targets[0].name.c_str(), model.bias);
  return true;
}

// ---- the session -----------------------------------------------------------------

// The configuration is writable only until the runtime is installed: set the
// loader threads low for a two-model example.
void configure() {
  mox::config_mutable().checkpoint_loading_threads = 2;
  mox::config_mutable().tensor_loading_threads = 2;
  std::printf("  checkpoint loading threads %u, tensor loading threads %u, target runtime %s\n",
              mox::config().checkpoint_loading_threads, mox::config().tensor_loading_threads,
              mox::config().target_runtime_version.str().c_str());
}

// Registration gives each model the prefix its names carry in the merged
// program and records the merge options that keep the models apart.
qv::Result<void> register_models(std::vector<Model>& models) {
  uint32_t sections = 0;
  for (Model& model : models) {
    auto added = mox::global_session.add_dbn(model.dbn_path, /*lvu_count=*/1, /*device_symbol_count=*/2, kArch,
                                             qv::nullopt);
    if (!added.is_ok()) return std::move(added).take_error().and_then("registering {}", model.dbn_path);
    model.prefix = added->first;
    model.section_base = sections;
    sections += kSectionCount;  // the merge appends each program's sections in order
    std::printf("  %s: prefix \"%s\", symbol base %u\n", model.name.c_str(), model.prefix.c_str(), added->second);
  }
  return {};
}

// The merge must use the options registration built, or the names would not
// carry the prefixes registration handed out.
qv::Result<void> merge_models(const std::vector<Model>& models, const std::string& merged_path) {
  std::vector<std::string> paths;
  for (const Model& model : models) paths.push_back(model.dbn_path);
  const mox::KivoRuntimeAccessor::Registrations registered = mox::global_session.registrations();
  std::string error(4096, '\0');
  if (!dbn_merge::merge_dbns(paths, merged_path, error.data(), &registered.merge_options)) {
    return qv::Error("merging into {}: {}", merged_path, error.c_str());
  }
  std::printf("  %zu programs -> %s\n", paths.size(), merged_path.c_str());
  return {};
}

// The session's runtime takes its queue and thread counts from the
// configuration; once installed, the configuration and registrations close.
qv::Result<void> start_and_install(const std::string& merged_path) {
  rt::KivoRuntimeParameters params;
  params.num_queues = mox::config().checkpoint_loading_threads;
  params.num_worker_threads = mox::config().tensor_loading_threads;
  params.runtime_dtype_conversion = mox::config().runtime_dtype_conversion;
  params.allocator_type = rt::memory_management::BlockAllocatorType::kFirstFitBlockAllocator;
  // The schedules' scratch memory is placed at start-up, so a run needs only
  // its tensors bound.
  params.hbm_scratch = true;
  auto started = rt::KivoRuntime::initialize(merged_path, mox::global_session.profiler(), /*mock=*/false, params);
  if (!started.is_ok()) return std::move(started).take_error().and_then("starting the runtime on {}", merged_path);
  auto& [allocator, runtime] = *started;
  auto installed = mox::global_session.install_runtime(std::move(allocator), std::move(runtime));
  if (!installed.is_ok()) return std::move(installed).take_error();
  std::printf("  session initialised: %s\n", mox::global_session.is_initialized() ? "yes" : "no");
  return {};
}

// The manager answers per pool {virtual node, location, HBM pool} (HBM pool
// 255 names the DDR and host pools) and summed over all HBM pools; the
// models use DDR of virtual node 0 only.
void report_memory(const mox::MoxMemoryManager& manager, const char* when) {
  std::printf("  %s:", when);
  for (const char* location : {"ddr", "host"}) {
    auto bytes = manager.total_bytes_allocated(0, location, 255);
    if (!bytes.is_ok()) {
      std::printf(" %s: %s", location, qv::format("{}", *bytes.error()).c_str());
      continue;
    }
    std::printf(" %s %llu bytes,", location, static_cast<unsigned long long>(*bytes));
  }
  std::printf(" hbm %llu bytes\n", static_cast<unsigned long long>(manager.total_hbm_bytes_allocated()));
}

// ---- running one model -------------------------------------------------------------

// The simulated device gives the model's section its behaviour; it needs the
// section's and argins' ids in the merged program, which the merged file's
// argin list gives by the prefixed names.
bool teach_device(const Model& model, const std::string& merged_path) {
  ZuntaSimHooks device;
  if (!device.find()) {
    std::fprintf(stderr, "the device runtime in use is not the simulated device\n");
    return false;
  }
  const std::vector<std::string> argins = kivo::dbn_api::KivoDbnApi(merged_path).get_dbn_argins();
  uint32_t ids[std::size(kArginNames)] = {};
  for (size_t k = 0; k < std::size(kArginNames); ++k) {
    const std::string name = model.prefix + kArginNames[k];
    size_t id = 0;
    while (id < argins.size() && argins[id] != name) ++id;
    if (id == argins.size()) {
      std::fprintf(stderr, "the merged program has no argin %s\n", name.c_str());
      return false;
    }
    ids[k] = static_cast<uint32_t>(id);
  }
  const zunta_sim_copy_add_s copy_add{model.section_base, 0, ids[0], ids[1], ids[2], ids[3], ids[4], kElements};
  device.zunta_sim_set_copy_add_sections(&copy_add, 1);
  return true;
}

// Binds memory to the model's tensors, writes x, runs "fwd" with the bias its
// weights hold and reads y back; y must be x + bias.
qv::Result<void> run_model(const Model& model) {
  rt::KivoSchedule* schedule = mox::global_session->schedule(model.prefix + "fwd");
  if (schedule == nullptr) return qv::Error("the merged program has no schedule {}fwd", model.prefix);
  const std::string x = model.prefix + "x", y = model.prefix + "y";
  for (const std::string& name : {x, y}) {
    auto tensor = schedule->allocate_tensor(mox::global_session.allocator(), name);
    if (!tensor.is_ok()) return std::move(tensor).take_error();
  }
  uint32_t input[kElements] = {1, 2, 3, 4};
  const std::pair<std::string, void*> write_x[] = {{x, input}};
  if (auto written = schedule->set_tensors(write_x, 0, nullptr, nullptr); !written.is_ok()) return written;
  const std::unordered_map<std::string, rt::KivoArgin> argins{{model.prefix + "bias", model.bias}};
  if (auto ran = schedule->run(argins, {}, 0, nullptr); !ran.is_ok()) return std::move(ran).take_error();
  uint32_t output[kElements] = {};
  const std::pair<std::string, void*> read_y[] = {{y, output}};
  if (auto read = schedule->get_tensors(read_y, 0, nullptr, nullptr); !read.is_ok()) return read;
  std::printf("  %sfwd: x = [%u, %u, %u, %u], bias = %u -> y = [%u, %u, %u, %u]\n", model.prefix.c_str(), input[0],
              input[1], input[2], input[3], model.bias, output[0], output[1], output[2], output[3]);
  for (uint32_t i = 0; i < kElements; ++i) {
    const uint32_t expected = input[i] + model.bias;
    if (output[i] != expected) return qv::Error("y[{}] is {}, expected {}", i, output[i], expected);
  }
  return {};
}

int fail(const qv::Error& error) {
  std::fprintf(stderr, "%s\n", qv::format("{}", error).c_str());
  return 1;
}

// Writes and checks the models; the file readers throw on what they refuse.
bool prepare_models(std::vector<Model>& models, const fx::TempDir& dir) {
  std::printf("1. write and check the models in %s\n", dir.path().c_str());
  try {
    for (Model& model : models) {
      const uint32_t written = model.bias;
      if (!write_model(model, dir) || !check_model(model)) return false;
      if (model.bias != written) {
        std::fprintf(stderr, "%s: the weights read back %u, not %u\n", model.name.c_str(), model.bias, written);
        return false;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // Line by line, so the library's warnings and errors on stderr fall between
  // the steps they belong to.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse(kArch));
  fx::TempDir dir;
  std::vector<Model> models(2);
  models[0].name = "small", models[0].bias = 100;
  models[1].name = "large", models[1].bias = 1000;
  if (!prepare_models(models, dir)) return 1;

  std::printf("2. configure the session\n");
  configure();
  std::printf("3. register the models\n");
  if (auto r = register_models(models); !r.is_ok()) return fail(*r.error());
  std::printf("4. merge the registered programs\n");
  const std::string merged_path = dir.File("merged.dbn");
  if (auto r = merge_models(models, merged_path); !r.is_ok()) return fail(*r.error());
  std::printf("5. start the runtime on the simulated device and install it\n");
  if (auto r = start_and_install(merged_path); !r.is_ok()) return fail(*r.error());

  std::printf("6. ask the memory manager\n");
  const mox::MoxMemoryManager manager(mox::global_session.allocator());
  report_memory(manager, "after start-up");
  std::printf("7. run the second model's schedule\n");
  const Model& model = models[1];
  if (!teach_device(model, merged_path)) return 1;
  if (auto r = run_model(model); !r.is_ok()) return fail(*r.error());
  report_memory(manager, "with x and y bound");

  std::printf("summary: 2 models written, checked, registered and merged; the session's runtime ran %sfwd on the "
              "simulated device and its output is x + %u\n",
              model.prefix.c_str(), model.bias);
  return 0;
}

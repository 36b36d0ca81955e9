// The expert-model flow on the simulated device, step by step, as a user of
// the library runs it: write two small models (a compiled program, its
// metadata and its weights), construct a program object (`MLApp`) for each,
// let the session start up (merge, strip, start the runtime), ask the
// programs and the memory manager what they hold, run one model's schedule
// with the argin its weights supply, ready the session's memory-copy program
// to fill and checksum an HBM area (and run it where the device can), ask
// for hardware errors and save a profile.
//
// Each model's one section copies tensor "x" to tensor "y" and adds argin
// "bias" to every element (the simulated device's "copy and add" section
// behaviour); its metadata says the checkpoint tensor "bias" feeds that argin.
// Session state is process-wide and set once, so the steps run once, in order.
//
// It writes its models with the test fixtures and teaches the simulated
// device through its test hooks, so it builds only in this tree: a program of
// one's own starts from examples/cpp_expert_models, which needs the installed
// public headers alone.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/CopySlicing"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "kivo/mox_api/MemoryBlockOperations"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/Safetensors"
#include "kivo/mox_api/SessionProfiling"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/ScratchAllocationKind"
#include "runtime/src/lib/memory_management/CoAllocation"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/MemCopyProgram.h"
#include "testing/mox_fixtures/MetadataBuilder.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace fx = qv::testing::dbn;
namespace mox = kivo::mox_api;
namespace rt = kivo::runtime;

namespace {

constexpr uint64_t kDdrBase = 0x1000000;
constexpr char kArch[] = "qv4";
constexpr uint32_t kElements = 4;
// Argins of each program, in order: the address halves of x and y, then "bias".
constexpr const char* kArginNames[] = {"x_lo", "x_hi", "y_lo", "y_hi", "bias"};

// One model as the example knows it: its files, the bias its weights hold,
// and, once constructed, its program object.
struct Model {
  std::string name;
  uint32_t bias = 0;  // written into the weights
  std::string dbn_path;
  std::string weights_path;
  std::optional<mox::MLApp> app;
  // What the run feeds: the argin the metadata maps the checkpoint tensor
  // "bias" to, and the value the weights hold for it.
  std::string argin;
  uint32_t argin_value = 0;

  // The session's prefix of the program's names in the merged program.
  const std::string& prefix() const { return app->implementation().dbn_info->symbol_prefix; }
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
// and writes y; the checkpoint tensor "bias" is the argin "bias"; a model
// signature) and its weights, one 32-bit "bias".
bool write_model(Model& model, const fx::TempDir& dir) {
  model.dbn_path = dir.File(model.name + ".dbn");
  model.weights_path = dir.File(model.name + ".safetensors");
  fx::WriteProgram(copy_add_program(), model.dbn_path);
  kivo::mox_fixtures::MetadataBuilder metadata(6);  // the version that carries a signature
  metadata.graph("fwd", {"x"}, {"y"}, nlohmann::json::object({{"bias", 0}}));
  metadata.parameter("bias", {{"bias", "argin"}});
  metadata.set("model_signature", {{"model", model.name}, {"elements", kElements}});
  if (!metadata.write(model.dbn_path)) return false;
  kivo::mox_fixtures::SafetensorsEntrySpec bias;
  bias.name = "bias";
  bias.dtype = "I32";  // the format has no unsigned 32-bit type
  bias.shape = {1};
  bias.bytes.resize(sizeof(uint32_t));
  std::memcpy(bias.bytes.data(), &model.bias, sizeof(uint32_t));
  return kivo::mox_fixtures::write_safetensors(model.weights_path, kivo::mox_fixtures::packed({bias}));
}

// The memory-copy program comes with an installation; the example writes its
// own into the directory the configuration then names, under the file name
// the session looks for (product of the models' chip, one chip, no HBM
// interleave mode).
void write_memcopy_program(const fx::TempDir& dir, const Model& model) {
  const qv::testing::mox::MemCopyProgramOptions options;
  const std::string product = kivo::dbn_api::KivoDbnApi(model.dbn_path).get_arch();
  qv::testing::mox::WriteMemCopyProgram(options, dir.File(qv::testing::mox::MemCopyFileName(product, 1, 1)));
}

// ---- the session -------------------------------------------------------------

int fail(const qv::Error& error) {
  std::fprintf(stderr, "%s\n", qv::format("{}", error).c_str());
  return 1;
}

// The simulated device, whatever the caller's environment says: the mock
// variables would start the runtime without a device, and the management
// service (unless one is named) is pointed at a socket nobody serves, so the
// memory sizes fall back to the chip's defaults at once (the runtime logs the
// failed query and the fallback) instead of after a connection timeout.
void use_simulated_device() {
  ::unsetenv("KIVO_RUNTIME_MOCK");
  ::unsetenv("TORCH_LVU_JIT_MOCK");
  ::setenv("QVML_SERVER", "unix:///nonexistent/qvml.sock", /*overwrite=*/0);
  qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse(kArch));
}

// The configuration is writable only until the session starts: loader
// threads low for a two-model example, and the memory-copy program loaded
// from the example's directory although no model is swappable.
void configure(const fx::TempDir& dir) {
  mox::MoxApiConfig& config = mox::config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  config.memcopy_bundle_path = dir.path();
  config.always_load_memcopy_dbn = true;
  std::printf("  checkpoint loading threads %u, tensor loading threads %u, target runtime %s\n",
              config.checkpoint_loading_threads, config.tensor_loading_threads,
              config.target_runtime_version.str().c_str());
}

// Each program object reads its DBN and metadata and registers the DBN with
// the session, which hands it the prefix its names carry in the merged
// program. The first one also registers the memory-copy program.
void construct_programs(std::vector<Model>& models) {
  for (Model& model : models) {
    model.app.emplace(model.dbn_path, /*transpose_weights=*/false, /*swappable=*/false);
    std::printf("  %s: prefix \"%s\"\n", model.name.c_str(), model.prefix().c_str());
  }
  const mox::MemCopyApp* memcopy = mox::global_session.get_memcopy_app();
  std::printf("  memory-copy program: %s\n",
              memcopy == nullptr ? "none" : ("prefix \"" + memcopy->prefix + "\"").c_str());
}

// Start-up merges the registered programs and strips the result into the
// output directory ("./_out/": the example runs in its temporary directory)
// and starts the runtime on the stripped program.
qv::Result<mox::MoxMemoryManager> start_session() {
  qv::Result<mox::MoxMemoryManager> manager = mox::initialize();
  if (!manager.is_ok()) return std::move(manager).take_error().and_then("initialising the session");
  for (const char* file : {"_out/combined.dbn", "_out/combined_stripped.dbn"}) {
    std::printf("  %s: %s\n", file,
                std::filesystem::exists(file) ? qv::format("{} bytes", std::filesystem::file_size(file)).c_str()
                                              : "missing");
  }
  std::printf("  initialized: %s, on the %s\n", mox::initialized() ? "yes" : "no",
              mox::global_session->mock() ? "mock runtime" : "simulated device");
  return manager;
}

// ---- asking the programs and the memory manager -------------------------------

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// What a loader asks before trusting a model: its schedules' inputs and
// outputs, its signature, and the argin its checkpoint tensor "bias" feeds;
// then the weights must hold "bias" as one 32-bit element.
qv::Result<void> query_program(Model& model) {
  const mox::MLApp& app = *model.app;
  const auto signature = app.get_model_signature();
  std::printf("  %s: schedule \"fwd\" reads [%s] and writes [%s]; signature %s\n", model.name.c_str(),
              joined(app.get_schedule_input_tensors("fwd")).c_str(),
              joined(app.get_schedule_output_tensors("fwd")).c_str(),
              signature.is_ok() ? signature->dump().c_str() : "none");
  const mox::MoxMetadata& metadata = *app.implementation().dbn_info->mox_metadata;
  const std::vector<mox::MoxDbnTarget> targets = metadata.safetensor_to_dbn_targets("bias");
  if (targets.size() != 1 || targets[0].type != mox::MoxDbnTarget::Type::kArgin) {
    return qv::Error("{}: the metadata does not map \"bias\" to one argin", model.name);
  }
  const mox::SafetensorsFile weights = mox::load_safetensors_file(model.weights_path, /*writable=*/false);
  auto bytes = weights.bytes("bias");
  if (!bytes.is_ok() || bytes->size() != sizeof(uint32_t)) {
    return qv::Error("{}: the weights hold no 32-bit \"bias\"", model.name);
  }
  uint32_t stored = 0;
  std::memcpy(&stored, bytes->data(), sizeof(uint32_t));
  if (stored != model.bias) return qv::Error("{}: the weights read back {}, not {}", model.name, stored, model.bias);
  model.argin = targets[0].name;
  model.argin_value = stored;
  std::printf("    \"bias\" -> argin %s = %u\n", model.argin.c_str(), stored);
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
      std::printf(" %s: %s,", location, qv::format("{}", *bytes.error()).c_str());
      continue;
    }
    std::printf(" %s %llu bytes,", location, static_cast<unsigned long long>(*bytes));
  }
  std::printf(" hbm %llu bytes\n", static_cast<unsigned long long>(manager.total_hbm_bytes_allocated()));
}

// ---- running one model -------------------------------------------------------

// The merged program's id of each of the model's argins, by prefixed name.
qv::Result<std::vector<uint32_t>> argin_ids(const Model& model) {
  const std::vector<std::string> argins =
      kivo::dbn_api::KivoDbnApi("_out/combined_stripped.dbn").get_dbn_argins();
  std::vector<uint32_t> ids;
  for (const char* argin : kArginNames) {
    const std::string name = model.prefix() + argin;
    size_t id = 0;
    while (id < argins.size() && argins[id] != name) ++id;
    if (id == argins.size()) return qv::Error("the merged program has no argin {}", name);
    ids.push_back(static_cast<uint32_t>(id));
  }
  return ids;
}

// The simulated device gives the model's section its behaviour; it needs the
// section's and argins' ids in the merged program: the section is the one the
// device schedule of "fwd" calls first.
qv::Result<void> teach_device(const Model& model) {
  ZuntaSimHooks device;
  if (!device.find()) return qv::Error("the device runtime in use is not the simulated device");
  qv::Result<std::vector<uint32_t>> ids = argin_ids(model);
  if (!ids.is_ok()) return std::move(ids).take_error();
  const std::string schedule = model.prefix() + "fwd";
  uint32_t section = 0;
  if (device.zunta_sim_schedule_section(mox::global_session->device_context(), schedule.c_str(), 0, &section) !=
      ZUNTA_SUCCESS) {
    return qv::Error("the device has no schedule {}", schedule);
  }
  const std::vector<uint32_t>& a = *ids;
  const zunta_sim_copy_add_s copy_add{section, 0, a[0], a[1], a[2], a[3], a[4], kElements, ZUNTA_SIM_NO_ARGIN,
                                        ZUNTA_SIM_NO_ARGIN};
  device.zunta_sim_set_copy_add_sections(&copy_add, 1);
  return {};
}

// The session leaves a schedule's scratch memory to whoever runs it (a
// checkpoint places it with its weights); here it comes straight from the
// session's allocator, HBM and the other pools each in one piece.
qv::Result<void> bind_scratch(rt::KivoSchedule& schedule) {
  for (rt::ScratchAllocationKind kind : {rt::ScratchAllocationKind::kHBM, rt::ScratchAllocationKind::kNonHBM}) {
    auto scratch = schedule.get_scratch_allocation_spec(kind).allocate(mox::global_session.allocator());
    if (!scratch.is_ok()) return std::move(scratch).take_error().and_then("allocating scratch memory");
    if (auto set = schedule.set_scratch_allocation(kind, std::move(*scratch)); !set.is_ok()) return set;
  }
  return {};
}

// While it plays "copy and add" the simulated device plays no other section,
// its own memory-copy kernels included; this returns it to them.
void forget_device_lessons() {
  ZuntaSimHooks device;
  if (device.find()) device.zunta_sim_set_copy_add_sections(nullptr, 0);
}

// Binds memory to the model's scratch and tensors, writes x, runs "fwd" with
// the argin its weights supply and reads y back; y must be x + bias. This
// drives the session's runtime directly, to show the calls beneath a run; a
// program runs its checkpoints through MLApp::run, as the C++ expert-model
// example (examples/cpp_expert_models) shows with public headers only.
qv::Result<void> run_model(const Model& model) {
  rt::KivoSchedule* schedule = mox::global_session->schedule(model.prefix() + "fwd");
  if (schedule == nullptr) return qv::Error("the merged program has no schedule {}fwd", model.prefix());
  if (auto bound = bind_scratch(*schedule); !bound.is_ok()) return bound;
  const std::string x = model.prefix() + "x", y = model.prefix() + "y";
  for (const std::string& name : {x, y}) {
    auto tensor = schedule->allocate_tensor(mox::global_session.allocator(), name);
    if (!tensor.is_ok()) return std::move(tensor).take_error();
  }
  uint32_t input[kElements] = {1, 2, 3, 4};
  const std::pair<std::string, void*> write_x[] = {{x, input}};
  if (auto written = schedule->set_tensors(write_x, 0, nullptr, nullptr); !written.is_ok()) return written;
  const std::unordered_map<std::string, rt::KivoArgin> argins{{model.prefix() + model.argin, model.argin_value}};
  if (auto ran = schedule->run(argins, {}, 0, nullptr); !ran.is_ok()) return std::move(ran).take_error();
  uint32_t output[kElements] = {};
  const std::pair<std::string, void*> read_y[] = {{y, output}};
  if (auto read = schedule->get_tensors(read_y, 0, nullptr, nullptr); !read.is_ok()) return read;
  std::printf("  %sfwd: x = [%u, %u, %u, %u], bias = %u -> y = [%u, %u, %u, %u]\n", model.prefix().c_str(), input[0],
              input[1], input[2], input[3], model.argin_value, output[0], output[1], output[2], output[3]);
  for (uint32_t i = 0; i < kElements; ++i) {
    const uint32_t expected = input[i] + model.bias;
    if (output[i] != expected) return qv::Error("y[{}] is {}, expected {}", i, output[i], expected);
  }
  return {};
}

// ---- the memory-copy program -------------------------------------------------

// The session made the checksum and fill programs of the memory-copy
// program ready for an area of 24 blocks in HBM pools 0 and 5 of the chip:
// their memory and the area come from the session's allocator.
struct BlockOperations {
  mox::MemoryBlockOperations ops;
  std::shared_ptr<const rt::CoAllocation> area;
};

qv::Result<BlockOperations> prepare_block_operations(mox::MoxMemoryManager& manager) {
  const mox::MemCopyApp* memcopy = mox::global_session.get_memcopy_app();
  if (memcopy == nullptr) return qv::Error("the session has no memory-copy program");
  rt::CoAllocationSpec spec;
  for (unsigned char pool : {0, 5}) spec.chunks.push_back({mox::CopySlicing::hbm_key(0, pool), 24 * 512});
  auto ops = memcopy->create_memory_block_ops(spec);
  if (!ops.is_ok()) return std::move(ops).take_error();
  if (auto ensured = ops->ensure_allocations(manager); !ensured.is_ok()) return std::move(ensured).take_error();
  auto area = spec.allocate(mox::global_session.allocator());
  if (!area.is_ok()) return std::move(area).take_error().and_then("allocating the HBM area");
  return BlockOperations{std::move(*ops), std::move(*area)};
}

// The checksum the host reports for a fill of `value` on the example's one
// chip: the 64-bit words of every stream add up on the chip, and the host
// folds the chip's sum into two 32-bit halves.
uint64_t checksum_of_fill(const mox::MemoryBlockOperations& ops, uint64_t value) {
  uint64_t words = 0;
  for (const auto& [name, attribute] : ops.slicing.get_host_attributes(ops.prefix)) {
    words += static_cast<uint64_t>(attribute.value) * 64;
  }
  const uint64_t sum = value * words;
  const uint32_t a = static_cast<uint32_t>(sum);
  const uint32_t b = a + static_cast<uint32_t>(sum >> 32);
  return (uint64_t{b} << 32) | a;
}

// Fills the area and checksums it; each checksum must be the fill's.
qv::Result<void> fill_and_checksum(BlockOperations& block) {
  for (uint64_t value : {uint64_t{0}, uint64_t{0x0101010101010101}}) {
    if (auto filled = block.ops.fill(block.area, value); !filled.is_ok()) return filled;
    auto sum = block.ops.checksum(block.area);
    if (!sum.is_ok()) return std::move(sum).take_error();
    std::printf("  filled with %#llx: checksum %#llx\n", static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(*sum));
    if (const uint64_t expected = checksum_of_fill(block.ops, value); *sum != expected) {
      return qv::Error("the checksum {} does not match a fill of {} (expected {})", *sum, value, expected);
    }
  }
  return {};
}

// The session starts the device on "combined_stripped.dbn": the device
// finds its kernels' tensors there by the names of their address argins.
qv::Result<void> use_memcopy_program(mox::MoxMemoryManager& manager) {
  qv::Result<BlockOperations> block = prepare_block_operations(manager);
  if (!block.is_ok()) return std::move(block).take_error();
  std::printf("  checksum and fill programs ready under prefix \"%s\"\n", block->ops.prefix.c_str());
  report_memory(manager, "with the HBM area and the programs' memory");
  return fill_and_checksum(*block);
}

// ---- the steps ---------------------------------------------------------------

// Writes the models and the memory-copy program; the writers throw on what
// they cannot write.
bool write_files(std::vector<Model>& models, const fx::TempDir& dir) {
  try {
    for (Model& model : models) {
      if (!write_model(model, dir)) return false;
      std::printf("  %s: %s, its metadata and %s (bias %u)\n", model.name.c_str(), model.dbn_path.c_str(),
                  model.weights_path.c_str(), model.bias);
    }
    write_memcopy_program(dir, models.front());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
  return true;
}

// Hardware errors the runtime has seen; on a healthy device there are none,
// which the query answers as an error.
void report_hw_errors() {
  qv::Result<mox::HwError> error = mox::get_hw_error(/*flag=*/true);
  if (!error.is_ok()) {
    std::printf("  %s\n", error.error()->messages().front().c_str());
    return;
  }
  std::printf("  hardware error %u: %s (%s)\n", error->kind, error->text.c_str(), error->details.c_str());
}

// Start-up and everything after it; the library throws std::runtime_error
// for a program it cannot construct and on calls made in the wrong state.
int run_session(std::vector<Model>& models) {
  std::printf("3. construct the programs\n");
  construct_programs(models);
  std::printf("4. initialise the session on the simulated device\n");
  mox::profiler_ns::start_profile();
  qv::Result<mox::MoxMemoryManager> manager = start_session();
  if (!manager.is_ok()) return fail(*manager.error());
  std::printf("5. ask the programs\n");
  for (Model& model : models) {
    if (auto r = query_program(model); !r.is_ok()) return fail(*r.error());
  }
  std::printf("6. ask the memory manager\n");
  report_memory(*manager, "after start-up");
  std::printf("7. run the second model's schedule\n");
  const Model& model = models[1];
  mox::profiler_ns::start_event("run " + model.name);
  if (auto r = teach_device(model); !r.is_ok()) return fail(*r.error());
  if (auto r = run_model(model); !r.is_ok()) return fail(*r.error());
  forget_device_lessons();
  mox::profiler_ns::end_event("run " + model.name);
  report_memory(*manager, "with its scratch, x and y bound");
  std::printf("8. fill and checksum HBM with the memory-copy program\n");
  if (auto r = use_memcopy_program(*manager); !r.is_ok()) return fail(*r.error());
  std::printf("9. ask for hardware errors\n");
  report_hw_errors();
  std::printf("10. save the profile\n");
  mox::profiler_ns::end_profile();
  mox::profiler_ns::save_profile("_out/profile.json");
  std::printf("  _out/profile.json: %llu bytes\n",
              static_cast<unsigned long long>(std::filesystem::file_size("_out/profile.json")));
  std::printf("summary: 2 models written and constructed; the session merged them with the memory-copy program and "
              "ran %sfwd on the simulated device (output x + %u)\n",
              model.prefix().c_str(), model.bias);
  return 0;
}

}  // namespace

int main() {
  // Line by line, so the library's warnings and errors on stderr fall between
  // the steps they belong to.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  use_simulated_device();
  fx::TempDir dir;
  // The session writes its output directory under the working directory.
  if (::chdir(dir.path().c_str()) != 0) {
    std::perror(dir.path().c_str());
    return 1;
  }
  std::vector<Model> models(2);
  models[0].name = "small", models[0].bias = 100;
  models[1].name = "large", models[1].bias = 1000;

  std::printf("1. write the models and the memory-copy program in %s\n", dir.path().c_str());
  if (!write_files(models, dir)) return 1;
  std::printf("2. configure the session\n");
  configure(dir);
  try {
    return run_session(models);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

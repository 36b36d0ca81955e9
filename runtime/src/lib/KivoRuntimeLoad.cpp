// Runtime parameters, the entry points and DBN loading.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "compiler/arch_spec/ArchSpec"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/dbn_api/Logging"
#include "platform/brel/Executor.h"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::runtime {
namespace {

using memory_management::BlockAllocatorType;

// One profile step of the load; a failing step records no end event.
class LoadStep {
 public:
  LoadStep(utils::Profiler& profiler, const char* name) : profiler_(profiler), name_(name) {
    profiler_.start_event(name_);
  }
  void done() { profiler_.end_event(name_); }

 private:
  utils::Profiler& profiler_;
  const char* name_;
};

// Checks the reader cannot make: it ends the process on a file it cannot
// open, while a caller (the Python module) must be able to report it.
qv::Result<void> check_startable(const std::string& path, const KivoRuntimeParameters& parameters) {
  if (parameters.num_worker_threads == 0) {
    return qv::Error(
        "KivoRuntime needs at least one worker thread (Parameters::num_worker_threads is 0): synchronous tensor "
        "writes would wait forever.");
  }
  const std::string& file = parameters.dbn_metadata_path.empty() ? path : parameters.dbn_metadata_path;
  std::ifstream in(file, std::ios::binary);
  if (!in) return qv::Error("Cannot open DBN file \"{}\": {}", file, std::strerror(errno));
  return {};
}

qv::Result<void> classify_symbols(const dbn_api::KivoDbnApi& reader, SchedulesDbnInfo& info) {
  for (const dbn_api::GroupProperty& group : reader.get_symbol_groups()) {
    if (group.sub_symbols.size() < 2) continue;
    info.symbol_groups.try_emplace(group.group_symbol_id, group);
    auto claim = [&](uint32_t id) -> qv::Result<void> {
      if (!info.symbol_group_of.emplace(id, group.group_symbol_id).second) {
        return qv::Error("Symbol {} is in multiple symbol groups!", id);
      }
      return {};
    };
    if (auto claimed = claim(group.group_symbol_id); !claimed.is_ok()) return claimed;
    for (const auto& sub : group.sub_symbols) {
      if (auto claimed = claim(sub.symbol_id); !claimed.is_ok()) return claimed;
    }
  }
  const auto& symbols = info.device_symbols;
  for (const auto& [id, group] : info.symbol_groups) {
    if (id >= symbols.size()) return qv::Error("Symbol group {} is not a symbol of the DBN!", id);
    for (const auto& sub : group.sub_symbols) {
      if (sub.symbol_id >= symbols.size()) {
        return qv::Error("Symbol group {} has sub symbol {}, which is not a symbol of the DBN!", id, sub.symbol_id);
      }
    }
  }

  const std::vector<uint32_t> user = reader.get_user_dbn_symbols();
  size_t next_user = 0;
  for (uint32_t id = 0; id < symbols.size(); ++id) {
    while (next_user < user.size() && user[next_user] < id) ++next_user;
    const bool user_facing = next_user < user.size() && user[next_user] == id;
    const dbn_api::SymbolProperty& property = symbols[id].second;
    if (property.has_init_func) continue;
    if (user_facing) {
      info.user_symbols.emplace(id, property);
    } else if (info.symbol_groups.count(id) == 0) {
      info.intermediate_symbols.emplace(id, property);
    }
  }
  for (const auto& [id, group] : info.symbol_groups) {
    bool any_user = false;
    size_t with_init = 0;
    for (const auto& sub : group.sub_symbols) {
      any_user = any_user || info.user_symbols.count(sub.symbol_id) != 0;
      with_init += symbols[sub.symbol_id].second.has_init_func ? 1 : 0;
    }
    if (with_init != 0 && with_init != group.sub_symbols.size()) {
      return qv::Error("Sub symbols in group {} should all or none of them have symbol init function!", id);
    }
    if (with_init == 0) (any_user ? info.user_symbols : info.intermediate_symbols).emplace(id, symbols[id].second);
    if (symbols[id].second.has_init_func) {
      return qv::Error("Symbol ID {} is a symbol group, but has a symbol init function! Support TBD", id);
    }
  }
  return {};
}

qv::Result<void> compile_prefaces(const dbn_api::KivoDbnApi& reader, KivoRuntime::DbnProperties& properties,
                                  SchedulesDbnInfo& info) {
  std::unique_ptr<brel::Executor> executor;
  const qv::span<const uint8_t> wasm = reader.get_dbn_wasm_functions();
  if (!wasm.empty()) {
    KIVO_DEBUG("Compiling Wasm functions from DBN...");
    executor = std::make_unique<brel::WasmExecutor>(wasm.data(), wasm.size(), nullptr);
  } else {
    KIVO_DEBUG("Compiling C functions from DBN..");
    executor = std::make_unique<brel::CExecutor>(reader.get_dbn_c_functions());
  }
  std::string message;
  if (!executor->compile(message)) return qv::Error("JIT compilation failed: {}", message);

  std::vector<void*> functions(info.schedule_preface_ids.size(), nullptr);
  for (const auto& [schedule, id] : info.schedule_preface_ids) {
    if (id == dbn_api::KivoDbnApi::DBN_NO_PREFACE_FUNC) continue;
    // The table has one entry per schedule; an id past it names a function
    // no schedule table slot can hold.
    if (id >= functions.size()) {
      return qv::Error("Schedule \"{}\" uses preface function {}, but the DBN has only {} preface function slots!",
                       schedule, id, functions.size());
    }
    void* function = executor->get_function(id, message);
    if (function == nullptr) return qv::Error("Couldn't find function 'preface_{}' in DBN functions {}", id, message);
    functions[id] = function;
    KIVO_DEBUG("Compiling preface function preface_{}", id);
  }
  properties.preface_executor = std::move(executor);
  properties.preface_functions = functions;
  info.preface_functions = std::move(functions);
  return {};
}

}  // namespace

utils::Profiler& KivoRuntime::get_default_profiler() {
  static utils::Profiler profiler;
  return profiler;
}

qv::Result<KivoRuntime::LoadHelper> KivoRuntime::LoadHelper::load_dbn(utils::Profiler& profiler,
                                                                       const std::string& path,
                                                                       BlockAllocatorType allocator_type) {
  KIVO_DEBUG("Loading DBN metadata from {} ...", path);
  auto properties = std::make_unique<DbnProperties>();
  SchedulesDbnInfo info;

  LoadStep read(profiler, "read_dbn");
  const dbn_api::KivoDbnApi reader(path);
  read.done();

  const qv::spec::ArchVersion dbn_arch = qv::spec::ArchVersion::parse(reader.get_arch());
  if (!(dbn_arch == qv::spec::ArchSpec::arch())) {
    return qv::Error("Dbn arch is {} but the arch of the resident machine is {}!", dbn_arch,
                     qv::spec::ArchSpec::arch());
  }

  LoadStep argins(profiler, "get_argins");
  const std::vector<std::string> argin_names = reader.get_dbn_argins();
  for (uint32_t i = 0; i < argin_names.size(); ++i) properties->argin_indices[argin_names[i]] = i;
  argins.done();

  LoadStep rng(profiler, "get_rng_argins");
  info.section_rng_argins = reader.get_section_rng_argins();
  rng.done();

  LoadStep counters(profiler, "get_counters");
  properties->runtime_counters = reader.get_runtime_counters();
  counters.done();

  LoadStep symbols(profiler, "get_symbols");
  info.host_symbol_properties = reader.get_host_symbol_properties();
  // The device session takes at most this many dimensions per tensor; a
  // longer shape would be cut short there.
  for (const auto& [name, property] : info.host_symbol_properties) {
    if (property.shape.size() > ZUNTA_MAX_TENSOR_RANK) {
      return qv::Error("Tensor \"{}\" has {} dimensions, but at most {} are supported!", name, property.shape.size(),
                       ZUNTA_MAX_TENSOR_RANK);
    }
  }
  info.device_symbols = reader.get_device_symbol_properties();
  info.dimension_names = reader.get_dbn_dimension_names();
  properties->device_symbols = reader.get_device_symbol_properties();
  auto fifo_base = reader.get_fifo_base_ptr_symbols();
  if (!fifo_base.is_ok()) return std::move(fifo_base).take_error();
  info.fifo_base_ptr_symbols = std::move(*fifo_base);
  for (const auto& [node, symbol] : info.fifo_base_ptr_symbols) {
    if (symbol.first >= info.device_symbols.size()) {
      return qv::Error("FIFO base pointer symbol {} of vsnode {} is not a symbol of the DBN!", symbol.first, node);
    }
  }
  if (auto classified = classify_symbols(reader, info); !classified.is_ok()) return std::move(classified).take_error();
  symbols.done();

  LoadStep sections(profiler, "get_sections");
  info.schedules = reader.get_dbn_schedules();
  info.dynamic_dim_metadata = reader.get_preface_metadatas();
  info.schedule_preface_ids = reader.get_dbn_schedule_name_to_preface_id();
  if (auto compiled = compile_prefaces(reader, *properties, info); !compiled.is_ok()) return std::move(compiled).take_error();
  sections.done();

  LoadStep allocator(profiler, "allocator");
  std::unordered_map<dbn_api::MemoryPool, std::vector<dbn_api::Segment>> segments;
  for (const dbn_api::Segment& segment : reader.get_segments()) segments[segment.pool].push_back(segment);
  LoadHelper loaded{std::move(properties), std::move(info),
                    qv::indirect<KivoAllocator>(std::in_place, allocator_type, segments)};
  allocator.done();
  return loaded;
}

qv::Result<KivoRuntime::Started> KivoRuntime::initialize(const std::string& path, utils::Profiler& profiler, bool mock,
                                                         const Parameters& parameters) {
  if (parameters.allocator_type == BlockAllocatorType::kNoAllocator) {
    return qv::Error("KivoRuntime::initialize() cannot be used with kNoAllocator. Use initialize_static() instead!");
  }
  if (auto ok = check_startable(path, parameters); !ok.is_ok()) return std::move(ok).take_error();
  const std::string& file = parameters.dbn_metadata_path.empty() ? path : parameters.dbn_metadata_path;
  auto loaded = LoadHelper::load_dbn(profiler, file,
                                     parameters.allocator_type.value_or(BlockAllocatorType::kFirstFitBlockAllocator));
  if (!loaded.is_ok()) return std::move(loaded).take_error();
  qv::indirect<KivoAllocator> allocator = std::move(loaded->allocator);
  qv::indirect<KivoRuntime> runtime(std::in_place, path, profiler, mock, parameters, std::move(*loaded));
  qv::Result<void> scratch;
  if (parameters.hbm_scratch) scratch = runtime->allocate_scratch(*allocator, ScratchAllocationKind::kHBM);
  if (scratch.is_ok()) scratch = runtime->allocate_scratch(*allocator, ScratchAllocationKind::kNonHBM);
  if (!scratch.is_ok()) return std::move(scratch).take_error();
  return Started(std::move(allocator), std::move(runtime));
}

qv::Result<KivoRuntime::Started> KivoRuntime::initialize(const std::string& path, const Parameters& parameters) {
  return initialize(path, get_default_profiler(), false, parameters);
}

qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::initialize_static(const std::string& path,
                                                                     utils::Profiler& profiler, bool mock,
                                                                     const Parameters& parameters) {
  if (parameters.allocator_type.has_value() && *parameters.allocator_type != BlockAllocatorType::kNoAllocator) {
    return qv::Error(
        "KivoRuntime::initialize_static() can be used with Parameters::allocator_type = kNoAllocator! Use "
        "initialize() instead for dynamic memory management");
  }
  if (auto ok = check_startable(path, parameters); !ok.is_ok()) return std::move(ok).take_error();
  const std::string& file = parameters.dbn_metadata_path.empty() ? path : parameters.dbn_metadata_path;
  auto loaded = LoadHelper::load_dbn(profiler, file, BlockAllocatorType::kNoAllocator);
  if (!loaded.is_ok()) return std::move(loaded).take_error();
  return qv::indirect<KivoRuntime>(std::in_place, path, profiler, mock, parameters, std::move(*loaded));
}

qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::initialize_static(const std::string& path,
                                                                     const Parameters& parameters) {
  return initialize_static(path, get_default_profiler(), false, parameters);
}

qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::initialize_with_allocator(const std::string& path,
                                                                             KivoAllocator& allocator,
                                                                             utils::Profiler& profiler, bool mock,
                                                                             const Parameters& parameters) {
  if (parameters.allocator_type.has_value() && *parameters.allocator_type != BlockAllocatorType::kNoAllocator) {
    return qv::Error(
        "KivoRuntime::initialize_with_allocator() does not use Parameters::allocator_type. Remove it or set it to "
        "kNoAllocator.");
  }
  if (auto ok = check_startable(path, parameters); !ok.is_ok()) return std::move(ok).take_error();
  const std::string& file = parameters.dbn_metadata_path.empty() ? path : parameters.dbn_metadata_path;
  auto loaded = LoadHelper::load_dbn(profiler, file, BlockAllocatorType::kNoAllocator);
  if (!loaded.is_ok()) return std::move(loaded).take_error();
  { qv::indirect<KivoAllocator> unused = std::move(loaded->allocator); }
  qv::indirect<KivoRuntime> runtime(std::in_place, path, profiler, mock, parameters, std::move(*loaded));
  qv::Result<void> scratch;
  if (parameters.hbm_scratch) scratch = runtime->allocate_scratch(allocator, ScratchAllocationKind::kHBM);
  if (scratch.is_ok()) scratch = runtime->allocate_scratch(allocator, ScratchAllocationKind::kNonHBM);
  if (!scratch.is_ok()) return std::move(scratch).take_error();
  return runtime;
}

qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::initialize_with_allocator(const std::string& path,
                                                                             KivoAllocator& allocator,
                                                                             const Parameters& parameters) {
  return initialize_with_allocator(path, allocator, get_default_profiler(), false, parameters);
}

}  // namespace kivo::runtime

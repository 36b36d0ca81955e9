// Runtime parameters, the entry points and DBN loading.
#include <cstring>

#include "compiler/arch_spec/ArchSpec"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/dbn_api/Logging"
#include "platform/brel/Executor.h"
#include "qvbase/sys/Files"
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
// open, while a caller (the Python module) must be able to report it. The
// file is opened without blocking and must be a regular file: opening a FIFO
// or a device would wait for a writer forever or read without end.
qv::Result<void> check_startable(const std::string& file, const KivoRuntimeParameters& parameters) {
  if (parameters.num_worker_threads == 0) {
    return qv::Error(
        "KivoRuntime needs at least one worker thread (Parameters::num_worker_threads is 0): synchronous tensor "
        "writes would wait forever.");
  }
  const qv::RegularFile opened = qv::open_regular_file(file.c_str());
  if (opened.not_regular) return qv::Error("Cannot open DBN file \"{}\": not a regular file", file);
  if (!opened.fd) return qv::Error("Cannot open DBN file \"{}\": {}", file, std::strerror(opened.error));
  return {};
}

// The DBN's architecture against the process's choice. A target without a
// product name, or one the format does not know, is the file's fault: it is
// reported, not ended on.
qv::Result<void> check_arch(const dbn_api::KivoDbnApi& reader) {
  if (!reader.has_known_target()) {
    return qv::Error("The DBN's target device ({}) is not one this runtime knows!", reader.get_target_name());
  }
  std::string problem;
  const qv::spec::ArchVersion dbn_arch = qv::spec::ArchVersion::expect_parse(reader.get_arch(), problem);
  if (dbn_arch == qv::spec::ArchVersion::vUndefined) {
    return qv::Error("Can't determine the architecture of the DBN: its target device \"{}\" has no product name!",
                     reader.get_target_name());
  }
  if (!qv::spec::ArchSpec::is_arch_set()) {
    return qv::Error("Dbn arch is {} but the arch of the resident machine is unset!", dbn_arch);
  }
  if (!(dbn_arch == qv::spec::ArchSpec::arch())) {
    return qv::Error("Dbn arch is {} but the arch of the resident machine is {}!", dbn_arch,
                     qv::spec::ArchSpec::arch());
  }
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
    QV_TRY(claim(group.group_symbol_id));
    for (const auto& sub : group.sub_symbols) QV_TRY(claim(sub.symbol_id));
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

qv::Result<void> compile_prefaces(const std::string& path, const dbn_api::KivoDbnApi& reader,
                                  KivoRuntime::DbnProperties& properties, SchedulesDbnInfo& info) {
  std::unique_ptr<brel::Executor> executor;
  const brel::CExecutor* c_executor = nullptr;
  const qv::span<const uint8_t> wasm = reader.get_dbn_wasm_functions();
  if (!wasm.empty()) {
    KIVO_DEBUG("Compiling Wasm functions from DBN...");
    executor = std::make_unique<brel::WasmExecutor>(wasm.data(), wasm.size(), nullptr);
  } else {
    KIVO_DEBUG("Compiling C functions from DBN..");
    auto c = std::make_unique<brel::CExecutor>(reader.get_dbn_c_functions());
    c_executor = c.get();
    executor = std::move(c);
  }
  std::string message;
  if (!executor->compile(message)) {
    // The program's own source went past what a compile may take.
    if (c_executor != nullptr && c_executor->past_bounds()) {
      return qv::Error("JIT compilation failed: the C preface functions of DBN \"{}\": {}", path, message);
    }
    // A module is the program's own bytes: say whose.
    if (c_executor == nullptr) {
      return qv::Error("JIT compilation failed: the WebAssembly preface functions of DBN \"{}\": {}", path, message);
    }
    return qv::Error("JIT compilation failed: {}", message);
  }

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
    if (function == nullptr) {
      return qv::Error("Couldn't find function 'preface_{}' in DBN functions {}", id, message)
          .and_then("The {} preface functions of DBN \"{}\" lack one that a schedule uses",
                    c_executor != nullptr ? "C" : "WebAssembly", path);
    }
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

namespace {

// What the load reads of the DBN, before its allocator is made.
struct DbnContent {
  std::unique_ptr<KivoRuntime::DbnProperties> properties;
  SchedulesDbnInfo info;
  std::unordered_map<dbn_api::MemoryPool, std::vector<dbn_api::Segment>> segments;
};

qv::Result<void> read_symbols(const dbn_api::KivoDbnApi& reader, KivoRuntime::DbnProperties& properties,
                              SchedulesDbnInfo& info) {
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
  // The same answer again: a copy costs less than a second read of the file.
  properties.device_symbols = info.device_symbols;
  QV_ASSIGN_OR_RETURN(info.fifo_base_ptr_symbols, reader.get_fifo_base_ptr_symbols());
  for (const auto& [node, symbol] : info.fifo_base_ptr_symbols) {
    if (symbol.first >= info.device_symbols.size()) {
      return qv::Error("FIFO base pointer symbol {} of vsnode {} is not a symbol of the DBN!", symbol.first, node);
    }
  }
  return classify_symbols(reader, info);
}

// Every step of the load but the allocator.
qv::Result<DbnContent> read_dbn(utils::Profiler& profiler, const std::string& path) {
  KIVO_DEBUG("Loading DBN metadata from {} ...", path);
  DbnContent content{std::make_unique<KivoRuntime::DbnProperties>(), {}, {}};
  KivoRuntime::DbnProperties& properties = *content.properties;
  SchedulesDbnInfo& info = content.info;

  LoadStep read(profiler, "read_dbn");
  // The reader's queries end the process on a damaged file; every one is
  // asked once here, where the damage is still an error of the start-up.
  QV_ASSIGN_OR_RETURN(const std::unique_ptr<const dbn_api::KivoDbnApi> checked,
                      dbn_api::KivoDbnApi::open_checked(path), "Cannot read DBN file \"{}\"", path);
  const dbn_api::KivoDbnApi& reader = *checked;
  read.done();
  QV_TRY(check_arch(reader));

  LoadStep argins(profiler, "get_argins");
  const std::vector<std::string> argin_names = reader.get_dbn_argins();
  for (uint32_t i = 0; i < argin_names.size(); ++i) properties.argin_indices[argin_names[i]] = i;
  argins.done();

  LoadStep rng(profiler, "get_rng_argins");
  info.section_rng_argins = reader.get_section_rng_argins();
  rng.done();

  LoadStep counters(profiler, "get_counters");
  properties.runtime_counters = reader.get_runtime_counters();
  counters.done();

  LoadStep symbols(profiler, "get_symbols");
  QV_TRY(read_symbols(reader, properties, info));
  symbols.done();

  LoadStep sections(profiler, "get_sections");
  info.schedules = reader.get_dbn_schedules();
  // The schedules' calls of schedules are expanded by every schedule built
  // from them: refused here, before any is built, where they would multiply
  // the message beyond what its reading may take (the file may hold more,
  // never read).
  QV_TRY(info.check_expansion(reader.message_bytes()));
  info.dynamic_dim_metadata = reader.get_preface_metadatas();
  info.schedule_preface_ids = reader.get_dbn_schedule_name_to_preface_id();
  QV_TRY(compile_prefaces(path, reader, properties, info));
  sections.done();

  for (const dbn_api::Segment& segment : reader.get_segments()) content.segments[segment.pool].push_back(segment);
  return content;
}

qv::indirect<KivoAllocator> make_allocator(utils::Profiler& profiler, const DbnContent& content,
                                           BlockAllocatorType allocator_type) {
  LoadStep allocator(profiler, "allocator");
  qv::indirect<KivoAllocator> made(std::in_place, allocator_type, content.segments);
  allocator.done();
  return made;
}

// The prologue of the three entry points: the checks that need no reader,
// then the load of the file the parameters name.
qv::Result<DbnContent> read_startable(const std::string& path, utils::Profiler& profiler,
                                      const KivoRuntimeParameters& parameters) {
  const std::string& file = parameters.dbn_metadata_path.empty() ? path : parameters.dbn_metadata_path;
  QV_TRY(check_startable(file, parameters));
  return read_dbn(profiler, file);
}

bool allocator_type_is_other_than_none(const KivoRuntimeParameters& parameters) {
  return parameters.allocator_type.has_value() && *parameters.allocator_type != BlockAllocatorType::kNoAllocator;
}

}  // namespace

qv::Result<KivoRuntime::LoadHelper> KivoRuntime::LoadHelper::load_dbn(utils::Profiler& profiler,
                                                                       const std::string& path,
                                                                       BlockAllocatorType allocator_type) {
  QV_ASSIGN_OR_RETURN(DbnContent content, read_dbn(profiler, path));
  qv::indirect<KivoAllocator> allocator = make_allocator(profiler, content, allocator_type);
  return LoadHelper{std::move(content.properties), std::move(content.info), std::move(allocator)};
}

qv::Result<KivoRuntime::Started> KivoRuntime::initialize(const std::string& path, utils::Profiler& profiler, bool mock,
                                                         const Parameters& parameters) {
  if (parameters.allocator_type == BlockAllocatorType::kNoAllocator) {
    return qv::Error("KivoRuntime::initialize() cannot be used with kNoAllocator. Use initialize_static() instead!");
  }
  QV_ASSIGN_OR_RETURN(DbnContent content, read_startable(path, profiler, parameters));
  qv::indirect<KivoAllocator> allocator = make_allocator(
      profiler, content, parameters.allocator_type.value_or(BlockAllocatorType::kFirstFitBlockAllocator));
  QV_ASSIGN_OR_RETURN(qv::indirect<KivoRuntime> runtime,
                      start(path, profiler, mock, parameters, std::move(content.properties), content.info, {}));
  QV_TRY(runtime->allocate_all_scratch(*allocator));
  return Started(std::move(allocator), std::move(runtime));
}

qv::Result<KivoRuntime::Started> KivoRuntime::initialize(const std::string& path, const Parameters& parameters) {
  return initialize(path, get_default_profiler(), false, parameters);
}

qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::initialize_static(const std::string& path,
                                                                     utils::Profiler& profiler, bool mock,
                                                                     const Parameters& parameters) {
  if (allocator_type_is_other_than_none(parameters)) {
    return qv::Error(
        "KivoRuntime::initialize_static() can be used with Parameters::allocator_type = kNoAllocator! Use "
        "initialize() instead for dynamic memory management");
  }
  QV_ASSIGN_OR_RETURN(DbnContent content, read_startable(path, profiler, parameters));
  qv::indirect<KivoAllocator> allocator = make_allocator(profiler, content, BlockAllocatorType::kNoAllocator);
  return start(path, profiler, mock, parameters, std::move(content.properties), content.info, std::move(allocator));
}

qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::initialize_static(const std::string& path,
                                                                     const Parameters& parameters) {
  return initialize_static(path, get_default_profiler(), false, parameters);
}

qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::initialize_with_allocator(const std::string& path,
                                                                             KivoAllocator& allocator,
                                                                             utils::Profiler& profiler, bool mock,
                                                                             const Parameters& parameters) {
  if (allocator_type_is_other_than_none(parameters)) {
    return qv::Error(
        "KivoRuntime::initialize_with_allocator() does not use Parameters::allocator_type. Remove it or set it to "
        "kNoAllocator.");
  }
  // Memory comes from the caller's allocator: the DBN's own is not made.
  QV_ASSIGN_OR_RETURN(DbnContent content, read_startable(path, profiler, parameters));
  QV_ASSIGN_OR_RETURN(qv::indirect<KivoRuntime> runtime,
                      start(path, profiler, mock, parameters, std::move(content.properties), content.info, {}));
  QV_TRY(runtime->allocate_all_scratch(allocator));
  return runtime;
}

qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::initialize_with_allocator(const std::string& path,
                                                                             KivoAllocator& allocator,
                                                                             const Parameters& parameters) {
  return initialize_with_allocator(path, allocator, get_default_profiler(), false, parameters);
}

}  // namespace kivo::runtime

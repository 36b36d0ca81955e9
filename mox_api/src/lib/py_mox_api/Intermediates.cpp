// The DBN methods that look inside one schedule of a checkpoint: its
// instruction count, the intermediate symbols each instruction outputs, and
// reads and writes of intermediate tensors by name or by physical tensor id.
// The program itself is never consulted. Each method holds the checkpoint's
// read guard throughout and gives up the interpreter lock only for the one
// device transfer.
#include "mox_api/src/lib/py_mox_api/Intermediates"

#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Locks"
#include "mox_api/src/lib/py_mox_api/Shapes"
#include "mox_api/src/lib/py_mox_api/TorchInterop"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/strings/Strings"

namespace py = pybind11;

namespace kivo::mox_api::python {

using runtime::physical_tensor_id_t;

namespace {

using InstructionsBySymbol = std::unordered_map<std::string, std::vector<uint32_t>>;

// A name the schedule holds no intermediate tensor of is the caller's
// mistake (ValueError, naming it); an unknown schedule is refused as every
// call that names one refuses it, listing the program's schedules.
[[noreturn]] void throw_unknown_intermediate(const Checkpoint& checkpoint, const std::string& schedule,
                                             const std::string& name) {
  const CheckpointImpl& impl = checkpoint.implementation();
  const std::string refusal = qv::format("Unknown intermediate tensor \"{}\" for schedule \"{}\"!",
                                         qv::nul_escaped(name), qv::nul_escaped(schedule));
  if (!impl.dbn_info->schedule_indices.contains(schedule)) throw std::runtime_error(refusal + impl.known_schedules());
  throw py::value_error(refusal);
}

// Names held on other processes' nodes only are known too.
void refuse_unknown_intermediate(const Checkpoint& checkpoint, const std::string& schedule, const std::string& name) {
  if (checkpoint.intermediate_tensor_layout(schedule, name) != nullptr ||
      checkpoint.implementation().intermediate_elsewhere(schedule, name)) {
    return;
  }
  throw_unknown_intermediate(checkpoint, schedule, name);
}

InstructionsBySymbol instrs_for_symbols(const Checkpoint& checkpoint, const std::string& schedule,
                                        const std::vector<std::string>& names) {
  InstructionsBySymbol found;
  const uint32_t count = unwrap(checkpoint.schedule_instruction_count(schedule));
  for (const std::string& name : names) refuse_unknown_intermediate(checkpoint, schedule, name);
  for (uint32_t i = 0; i < count; ++i) {
    const CheckpointImpl::IntermediateOutputs outputs = unwrap(checkpoint.schedule_intermediate_outputs(schedule, i));
    for (const std::string& name : names) {
      if (outputs.count(name) != 0) found[name].push_back(i);
    }
  }
  return found;
}

// The new tensor and its request entry: the first of a repeated key stays.
template <typename Key>
void add_destination(std::unordered_map<Key, py::object>& result,
                     std::unordered_map<Key, CheckpointImpl::UserTensor>& request, const Key& key,
                     std::shared_ptr<const runtime::ContiguousTensorLayout> layout) {
  if (result.count(key) != 0) return;
  py::object tensor = layout_to_recyclable_tensor(*layout);
  std::byte* data = torch_data_pointer(tensor);
  result.emplace(key, std::move(tensor));
  request.emplace(key, CheckpointImpl::UserTensor{std::move(layout), data});
}

template <typename Request>
void read_intermediates(const Checkpoint& checkpoint, const std::string& schedule, const Request& request) {
  py::gil_scoped_release released;
  unwrap(checkpoint.get_intermediate_tensors(schedule, request));
}

template <typename Request>
void write_intermediates(const Checkpoint& checkpoint, const std::string& schedule, const Request& request) {
  py::gil_scoped_release released;
  unwrap(checkpoint.set_intermediate_tensors(schedule, request));
}

// The ids of intermediate tensors count within the checkpoint's program,
// while the symbol table holds the symbols of every program registered, this
// one's behind those registered before it (the sum wraps at 32 bits).
physical_tensor_id_t runtime_symbol_id(const Checkpoint& checkpoint, physical_tensor_id_t local) {
  return physical_tensor_id_t{local.id + checkpoint.implementation().dbn_info->symbol_base};
}

// The key as the caller wrote it, for refusals of its value.
std::string key_text(const std::string& name) { return "\"" + name + "\""; }
std::string key_text(physical_tensor_id_t id) { return qv::format("{}", id.id); }

// A value of another shape is refused by the name the caller wrote; the
// transfer would refuse it by the merged program's name, or take it where
// only its extents of 1 differ.
template <typename Key>
void refuse_other_shape(const Checkpoint& checkpoint, const std::string& schedule, const Key& key,
                        const CheckpointImpl::UserTensor& value) {
  const std::shared_ptr<const runtime::TensorLayout> layout = checkpoint.intermediate_tensor_layout(schedule, key);
  if (layout == nullptr) return;  // refused by the write, as before
  const qv::span<const uint64_t> shape = layout->logical_layout.shape;
  if (fits_shape(value.first->shape, shape)) return;
  throw std::runtime_error(qv::format("Cannot assign {} which has shape {} from a buffer of shape {}!", key_text(key),
                                      shape, value.first->shape));
}

// Contiguous copies stay referenced by `keep_alive` until the write is over.
template <typename Key>
std::unordered_map<Key, CheckpointImpl::UserTensor> sources(const Checkpoint& checkpoint, const std::string& schedule,
                                                             const std::unordered_map<Key, py::object>& tensors,
                                                             std::vector<py::object>& keep_alive) {
  std::unordered_map<Key, CheckpointImpl::UserTensor> request;
  for (const auto& [key, value] : tensors) {
    CheckpointImpl::UserTensor source = contiguous_user_tensor(value, qv::format("tensors[{}]", key_text(key)),
                                                               keep_alive);
    refuse_other_shape(checkpoint, schedule, key, source);
    request.emplace(key, std::move(source));
  }
  return request;
}

}  // namespace

std::unordered_map<std::string, py::object> extract_intermediate_symbols_name(const MLApp&,
                                                                              const Checkpoint& checkpoint,
                                                                              const std::string& schedule,
                                                                              const std::vector<std::string>& names) {
  import_torch();
  std::unordered_map<std::string, py::object> result;
  CheckpointImpl::UserTensors request;
  std::vector<std::shared_ptr<const runtime::ContiguousTensorLayout>> layouts;
  for (const std::string& name : names) {
    std::shared_ptr<const runtime::TensorLayout> layout = checkpoint.intermediate_tensor_layout(schedule, name);
    // An unknown schedule gives no layout either: then the caller is told
    // which schedules there are, as every refusal of a schedule does.
    if (layout == nullptr) throw_unknown_intermediate(checkpoint, schedule, name);
    layouts.push_back(row_major(layout->logical_layout));
  }
  for (size_t i = 0; i < names.size(); ++i) add_destination(result, request, names[i], layouts[i]);
  read_intermediates(checkpoint, schedule, request);
  return result;
}

std::unordered_map<physical_tensor_id_t, py::object> extract_intermediate_symbols_id(
    const MLApp&, const Checkpoint& checkpoint, const std::string& schedule,
    const std::vector<physical_tensor_id_t>& ids) {
  import_torch();
  std::unordered_map<physical_tensor_id_t, py::object> result;
  CheckpointImpl::UserTensorsById request;
  for (const physical_tensor_id_t& id : ids) {
    std::shared_ptr<const runtime::ContiguousTensorLayout> symbol =
        unwrap(checkpoint.symbol_id_to_ctl(runtime_symbol_id(checkpoint, id)));
    add_destination(result, request, id, row_major(*symbol));
  }
  read_intermediates(checkpoint, schedule, request);
  return result;
}

void set_intermediate_symbols_name(const MLApp&, const Checkpoint& checkpoint, const std::string& schedule,
                                   const std::unordered_map<std::string, py::object>& tensors) {
  import_torch();
  std::vector<py::object> keep_alive;
  write_intermediates(checkpoint, schedule, sources(checkpoint, schedule, tensors, keep_alive));
}

void set_intermediate_symbols_id(const MLApp&, const Checkpoint& checkpoint, const std::string& schedule,
                                 const std::unordered_map<physical_tensor_id_t, py::object>& tensors) {
  import_torch();
  std::vector<py::object> keep_alive;
  write_intermediates(checkpoint, schedule, sources(checkpoint, schedule, tensors, keep_alive));
}

namespace {

// Runs `body` on the checkpoint under its read guard.
template <typename Body>
auto under_read_guard(const CheckpointLock& lock, Body&& body) {
  runtime::ReadGuard<Checkpoint> checkpoint = read_locked(lock, kCheckpointName);
  return body(*checkpoint);
}

// An index past 32 bits names no instruction: cut to 32 bits it would name
// another one. The schedule is looked up first, as for any other index.
qv::Result<CheckpointImpl::IntermediateOutputs> intermediate_outputs(const Checkpoint& checkpoint,
                                                                     const std::string& schedule,
                                                                     uint64_t instruction) {
  if (instruction <= UINT32_MAX) {
    return checkpoint.schedule_intermediate_outputs(schedule, static_cast<uint32_t>(instruction));
  }
  QV_TRY(checkpoint.schedule_instruction_count(schedule));
  return qv::Error("Schedule \"{}\" does not have an instruction {}!", schedule, instruction);
}

}  // namespace

void define_intermediates(DbnClass& cls) {
  cls.def(
      "get_instrs_for_symbols",
      [](const MLApp&, const CheckpointLock& lock, const std::string& schedule,
         const std::vector<std::string>& names) {
        return under_read_guard(lock, [&](const Checkpoint& c) { return instrs_for_symbols(c, schedule, names); });
      },
      py::arg("checkpoint"), py::arg("schedule"), py::arg("intermediate_symbol_names"));
  cls.def(
      "get_instrs_for_symbol",
      [](const MLApp&, const CheckpointLock& lock, const std::string& schedule, const std::string& name) {
        return under_read_guard(lock, [&](const Checkpoint& c) {
          InstructionsBySymbol found = instrs_for_symbols(c, schedule, {name});
          if (found.empty()) {
            throw py::index_error(
                qv::format("No instruction of schedule \"{}\" outputs intermediate tensor \"{}\"", schedule, name));
          }
          return std::move(found.begin()->second);
        });
      },
      py::arg("checkpoint"), py::arg("schedule"), py::arg("intermediate_symbol_name"));
  cls.def(
      "extract_intermediate_symbols",
      [](const MLApp& app, const CheckpointLock& lock, const std::string& schedule,
         const std::vector<std::string>& names) {
        return under_read_guard(
            lock, [&](const Checkpoint& c) { return extract_intermediate_symbols_name(app, c, schedule, names); });
      },
      py::arg("checkpoint"), py::arg("schedule"), py::arg("tensors_list"));
  cls.def(
      "extract_intermediate_symbols",
      [](const MLApp& app, const CheckpointLock& lock, const std::string& schedule,
         const std::vector<physical_tensor_id_t>& ids) {
        return under_read_guard(
            lock, [&](const Checkpoint& c) { return extract_intermediate_symbols_id(app, c, schedule, ids); });
      },
      py::arg("checkpoint"), py::arg("schedule"), py::arg("tensors_list"));
  cls.def(
      "set_intermediate_symbols",
      [](const MLApp& app, const CheckpointLock& lock, const std::string& schedule,
         const std::unordered_map<std::string, py::object>& tensors) {
        under_read_guard(lock, [&](const Checkpoint& c) { set_intermediate_symbols_name(app, c, schedule, tensors); });
      },
      py::arg("checkpoint"), py::arg("schedule"), py::arg("tensors"));
  cls.def(
      "set_intermediate_symbols",
      [](const MLApp& app, const CheckpointLock& lock, const std::string& schedule,
         const std::unordered_map<physical_tensor_id_t, py::object>& tensors) {
        under_read_guard(lock, [&](const Checkpoint& c) { set_intermediate_symbols_id(app, c, schedule, tensors); });
      },
      py::arg("checkpoint"), py::arg("schedule"), py::arg("tensors"));
  cls.def(
      "get_schedule_instruction_count",
      [](const MLApp&, const CheckpointLock& lock, const std::string& schedule) {
        return under_read_guard(lock,
                                [&](const Checkpoint& c) { return unwrap(c.schedule_instruction_count(schedule)); });
      },
      py::arg("checkpoint"), py::arg("schedule"));
  cls.def(
      "get_schedule_intermediate_outputs",
      [](const MLApp&, const CheckpointLock& lock, const std::string& schedule,
         Int<uint64_t, "instruction_id"> instruction_id) {
        return under_read_guard(lock, [&](const Checkpoint& c) {
          return unwrap(intermediate_outputs(c, schedule, instruction_id.value));
        });
      },
      py::arg("checkpoint"), py::arg("schedule"), py::arg("instruction_id"));
}

}  // namespace kivo::mox_api::python

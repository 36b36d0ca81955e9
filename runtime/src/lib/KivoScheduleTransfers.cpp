// Transfers of a schedule's tensors by id or logical name, and the
// intermediate tensors that live in the schedule's scratch memory.
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::runtime {

struct KivoSchedule::XferHelper {
  static std::shared_ptr<const ContiguousTensorLayout> host_layout(void*) { return nullptr; }
  static std::shared_ptr<const ContiguousTensorLayout> host_layout(const HostData& host) { return host.first; }
  static std::byte* host_data(void* host) { return static_cast<std::byte*>(host); }
  static std::byte* host_data(const HostData& host) { return host.second; }

  // Looks every key up first, then calls `operation` once with all of them.
  template <typename Key, typename Host, typename Lookup, typename Operation>
  static qv::Result<void> xfer(XferSpan<Key, Host> tensors, unsigned long queue_id, KivoEventHandle* event_handle,
                               utils::ExtraSetTensorOptions* options, Lookup lookup, Operation operation) {
    std::vector<KivoRuntime::Transfer> transfers;
    transfers.reserve(tensors.size());
    for (const auto& [key, host] : tensors) {
      qv::Result<KivoTensor> tensor = lookup(key);
      if (!tensor.is_ok()) return std::move(tensor).take_error();
      transfers.push_back(KivoRuntime::Transfer{host_data(host), std::move(*tensor), {}, false, host_layout(host)});
    }
    return operation(qv::span<const KivoRuntime::Transfer>(transfers), queue_id, event_handle, options);
  }

  // Defined ahead of its users: a deduced return type is unknown until then.
  static auto operation(const KivoSchedule& schedule, bool write) {
    return [&schedule, write](qv::span<const KivoRuntime::Transfer> transfers, unsigned long queue_id,
                              KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
      KivoRuntime& runtime = schedule.runtime();
      return write ? runtime.set_tensors(transfers, queue_id, event_handle, options)
                   : runtime.get_tensors(transfers, queue_id, event_handle, options);
    };
  }

  template <typename Key, typename Host>
  static qv::Result<void> xfer_tensors_impl(const KivoSchedule& schedule, XferSpan<Key, Host> tensors,
                                            unsigned long queue_id, KivoEventHandle* event_handle,
                                            utils::ExtraSetTensorOptions* options, bool write) {
    return xfer(tensors, queue_id, event_handle, options, [&](const Key& key) { return schedule.tensor(key); },
                operation(schedule, write));
  }

  template <typename Key, typename Host>
  static qv::Result<void> xfer_intermediate_tensors_impl(const KivoSchedule& schedule, XferSpan<Key, Host> tensors,
                                                         unsigned long queue_id, KivoEventHandle* event_handle,
                                                         utils::ExtraSetTensorOptions* options, bool write) {
    return xfer(tensors, queue_id, event_handle, options,
                [&](const Key& key) { return schedule.intermediate_tensor(key); }, operation(schedule, write));
  }

};

#define KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, Key, Host)                                                 \
  qv::Result<void> KivoSchedule::op(XferSpan<Key, Host> tensors, unsigned long queue_id,                      \
                                    KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) const { \
    return XferHelper::impl<Key, Host>(*this, tensors, queue_id, event_handle, options, write);               \
  }
#define KIVO_SCHEDULE_XFER_DEFINE_FORMS(op, impl, write)                 \
  KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, physical_tensor_id_t, void*)    \
  KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, physical_tensor_id_t, HostData) \
  KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, std::string, void*)             \
  KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, std::string, HostData)

KIVO_SCHEDULE_XFER_DEFINE_FORMS(set_tensors, xfer_tensors_impl, true)
KIVO_SCHEDULE_XFER_DEFINE_FORMS(get_tensors, xfer_tensors_impl, false)
KIVO_SCHEDULE_XFER_DEFINE_FORMS(set_intermediate_tensors, xfer_intermediate_tensors_impl, true)
KIVO_SCHEDULE_XFER_DEFINE_FORMS(get_intermediate_tensors, xfer_intermediate_tensors_impl, false)

#undef KIVO_SCHEDULE_XFER_DEFINE_FORMS
#undef KIVO_SCHEDULE_XFER_DEFINE

std::shared_ptr<const TensorLayout> KivoSchedule::intermediate_tensor_layout(physical_tensor_id_t id) const {
  auto found = intermediate_symbols_.find(id);
  if (found == intermediate_symbols_.end()) return tensor_layout(id);
  return tensor_layout_owned(found->second.layout_index);
}

std::shared_ptr<const TensorLayout> KivoSchedule::intermediate_tensor_layout(const std::string& name) const {
  auto found = intermediate_tensors_.find(name);
  if (found == intermediate_tensors_.end()) return tensor_layout(name);
  return tensor_layout_owned(found->second.layout_index);
}

namespace {

// One component symbol of an intermediate tensor as memory in scratch.
qv::Result<std::shared_ptr<memory_management::MemoryAllocation>> scratch_memory(
    const KivoSchedule& schedule, physical_tensor_id_t id, const dbn_api::MemoryPool& pool, uint64_t size) {
  auto table = schedule.scratch_allocations().find(pool);
  if (table == schedule.scratch_allocations().end()) {
    return qv::Error("Schedule \"{}\" has no scratch table for the pool of intermediate symbol {}", schedule.name(),
                     id);
  }
  auto offset = table->second.get_offset(schedule.name(), id);
  if (!offset.is_ok()) return std::move(offset).take_error();
  return schedule.make_scratch_suballocation(pool, *offset, size);
}

}  // namespace

qv::Result<KivoTensor> KivoSchedule::intermediate_tensor(physical_tensor_id_t id) const {
  auto found = intermediate_symbols_.find(id);
  if (found == intermediate_symbols_.end()) return tensor(id);
  std::shared_ptr<const TensorLayout> layout = tensor_layout_owned(found->second.layout_index);
  if (layout->shard_count() == 0) return qv::Error("Intermediate symbol {} has a layout without shards", id);
  auto memory = scratch_memory(*this, id, found->second.pool, layout->shard_layouts[0].byte_size());
  if (!memory.is_ok()) return std::move(memory).take_error();
  return KivoTensor::make_tensor(std::move(layout), {std::move(*memory)});
}

qv::Result<KivoTensor> KivoSchedule::intermediate_tensor(const std::string& name) const {
  auto found = intermediate_tensors_.find(name);
  if (found == intermediate_tensors_.end()) return tensor(name);
  std::shared_ptr<const TensorLayout> layout = tensor_layout_owned(found->second.layout_index);
  const std::vector<physical_tensor_id_t>& components = found->second.components;
  if (components.size() > layout->shard_count()) {
    return qv::Error("Intermediate tensor \"{}\" has {} components but {} shards", name, components.size(),
                     layout->shard_count());
  }
  std::vector<std::shared_ptr<memory_management::MemoryAllocation>> allocations;
  allocations.reserve(components.size());
  for (size_t i = 0; i < components.size(); ++i) {
    auto symbol = intermediate_symbols_.find(components[i]);
    if (symbol == intermediate_symbols_.end()) {
      return qv::Error("Component {} of intermediate tensor \"{}\" is not an intermediate symbol", components[i], name);
    }
    auto memory = scratch_memory(*this, components[i], symbol->second.pool, layout->shard_layouts[i].byte_size());
    if (!memory.is_ok()) return std::move(memory).take_error();
    allocations.push_back(std::move(*memory));
  }
  return KivoTensor::make_tensor(std::move(layout), std::move(allocations));
}

}  // namespace kivo::runtime

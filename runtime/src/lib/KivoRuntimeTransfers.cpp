// Tensor writes and reads: the runtime's entry points, forwarded to the
// transfer engine (transfer/) with what it borrows of the runtime.
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/transfer/internal/TransferEngine"

namespace kivo::runtime {
namespace {

// The runtime's queue operations as the transfer engine asks for them.
class RuntimeQueues final : public transfer::TransferQueues {
 public:
  explicit RuntimeQueues(KivoRuntime& runtime) : runtime_(runtime) {}

  void enqueue_cpu_func(bool (*callback)(void*), queue_id_t queue, KivoEventHandle* event, void* arg) override {
    runtime_.enqueue_cpu_func(callback, queue, event, arg);
  }
  // The runtime waits on a list of events, so the single event is wrapped in a list of one.
  void queue_wait_event(queue_id_t queue, KivoEventHandle* event) override {
    runtime_.queue_wait_events(queue, {event});
  }

 private:
  KivoRuntime& runtime_;
};

// Gathers what the engine needs from the runtime anew for each call. The queues object is a local
// of the calling member, so the context must not be used after that member returns.
transfer::TransferContext context_of(KivoRuntime& runtime, RuntimeQueues& queues) {
  return transfer::TransferContext{runtime.mock(),
                                   runtime.zunta_runtime(),
                                   runtime.device_context(),
                                   runtime.parameters().runtime_dtype_conversion,
                                   runtime.profiler(),
                                   runtime.worker_pool(),
                                   runtime.auxiliary_queue_id(),
                                   queues};
}

}  // namespace

// Deleting needs the complete TransferState type to run its destructor, and this file includes it.
// Code that merely holds the pointer can do with a declaration.
void KivoRuntime::TransferStateDeleter::operator()(transfer::TransferState* state) const { delete state; }

std::unique_ptr<transfer::TransferState, KivoRuntime::TransferStateDeleter> KivoRuntime::make_transfer_state() {
  return std::unique_ptr<transfer::TransferState, TransferStateDeleter>(new transfer::TransferState());
}

// An empty set means no restriction: node 5 is resident when the set is empty, but not when it is
// {0, 1}.
bool KivoRuntime::is_resident_vsnode(uint32_t vsnode_id) const {
  return parameters_.resident_vsnodes.empty() || parameters_.resident_vsnodes.count(vsnode_id) != 0;
}

// Splits writes into two paths. When the pairs involve a zunta_mem allocation, they go to
// set_tensors_zunta_mem with the tensors alone, so queue_id, event_handle and options have no part
// in that path. Otherwise the pairs become Transfer requests for the overload below, which does
// use them.
qv::Result<void> KivoRuntime::set_tensors(qv::span<const TensorPair> tensors, queue_id_t queue_id,
                                          KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  if (const auto* allocation = transfer::zunta_mem_allocation(tensors)) {
    if (!is_resident_vsnode(allocation->pool().vsnode_id)) {
      return qv::Error("Zuntamem transfers to non-resident vsnodes not supported!");
    }
    KIVO_DEBUG("[KivoRuntime] set_tensors: detected zunta_mem pool, forwarding to set_tensors_zunta_mem");
    return set_tensors_zunta_mem(tensors);
  }
  // Kept in a named local because the span on the next line only refers to the requests and does
  // not own them.
  const std::vector<Transfer> transfers = transfer::pair_requests(tensors);
  return set_tensors(qv::span<const Transfer>(transfers), queue_id, event_handle, options);
}

qv::Result<void> KivoRuntime::set_tensors(qv::span<const Transfer> transfers, queue_id_t queue_id,
                                          KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  // Lives on the stack for this one call and routes the engine's queue requests back to this
  // runtime. Writes also pass transfer_state_, which the runtime keeps between calls; reads do
  // not.
  RuntimeQueues queues(*this);
  return transfer::write_tensors(context_of(*this, queues), *transfer_state_, transfers, queue_id, event_handle,
                                 options);
}

// Runs the check on a single request without moving data, under the runtime's own dtype conversion
// setting.
qv::Result<void> KivoRuntime::check_set_tensor(const Transfer& transfer) const {
  return transfer::check_write_request(transfer, parameters_.runtime_dtype_conversion);
}

qv::Result<void> KivoRuntime::set_tensors_zunta_mem(qv::span<const TensorPair> tensors) {
  return transfer::write_zunta_mem(tensors);
}

// Mirrors set_tensors: zunta_mem pairs are read directly after the residency check, without queue,
// event or options, and other pairs are turned into requests for the engine.
qv::Result<void> KivoRuntime::get_tensors(qv::span<const TensorPair> tensors, queue_id_t queue_id,
                                          KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  if (const auto* allocation = transfer::zunta_mem_allocation(tensors)) {
    if (!is_resident_vsnode(allocation->pool().vsnode_id)) {
      return qv::Error("Zuntamem transfers from non-resident vsnodes not supported!");
    }
    KIVO_DEBUG("[KivoRuntime] get_tensors: detected zunta_mem pool, forwarding to get_tensors_zunta_mem");
    return get_tensors_zunta_mem(tensors);
  }
  const std::vector<Transfer> transfers = transfer::pair_requests(tensors);
  return get_tensors(qv::span<const Transfer>(transfers), queue_id, event_handle, options);
}

qv::Result<void> KivoRuntime::get_tensors(qv::span<const Transfer> transfers, queue_id_t queue_id,
                                          KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  RuntimeQueues queues(*this);
  return transfer::read_tensors(context_of(*this, queues), transfers, queue_id, event_handle, options);
}

qv::Result<void> KivoRuntime::get_tensors_zunta_mem(qv::span<const TensorPair> tensors) {
  return transfer::read_zunta_mem(tensors);
}

}  // namespace kivo::runtime

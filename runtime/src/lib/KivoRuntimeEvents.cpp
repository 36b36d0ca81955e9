// Events, queues and host functions run in queue order.
#include <vector>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {
namespace {

// Wraps the device runtime's events and queues, and lets host functions take their place in a
// queue. For a host function, the callback and its argument are packed into a heap object that
// travels through the device runtime to run_cpu_func, which calls the function and frees the
// object. Events can be waited on directly or have their wait placed in a queue. In mock mode
// waits and cancels do nothing, and a host function runs at once in the caller's thread.
struct CpuFunction {
  bool (*function)(void*);
  void* arg;
};

// Turns the callback's bool into a status: true gives 0, false gives 1.
int run_cpu_func(void* wrapped) {
  auto* call = static_cast<CpuFunction*>(wrapped);
  const bool ok = call->function(call->arg);
  // Frees the wrapper but not arg, which stays the caller's. Each wrapper can therefore be run
  // only once.
  delete call;
  return ok ? 0 : 1;
}

}  // namespace

// Needs no device call, so it works the same in mock mode.
KivoEventHandle KivoRuntime::create_event_handle() const {
  auto state = std::make_shared<event_handle_s>();
  state->word[0] = -1;
  state->word[1] = -1;
  return KivoEventHandle{std::move(state)};
}

void KivoRuntime::wait_event(const KivoEventHandle& event_handle) {
  if (mock_) return;
  // The cast reinterprets the handle in place, so KivoEventHandle must keep the layout of
  // event_handle_t.
  KIVO_ASSERT_AS(zunta_rt_->zunta_event_wait(runtime_context_.get(),
                                             reinterpret_cast<const event_handle_t&>(event_handle)) == ZUNTA_SUCCESS,
                 "zunta_rt_->zunta_event_wait(runtime_context_.get(), reinterpret_cast<const event_handle_t &>( "
                 "event_handle)) == ZUNTA_SUCCESS",
                 "Failed to wait on event!");
}

void KivoRuntime::queue_wait_events(uint64_t queue_id, const std::vector<KivoEventHandle*>& events) {
  std::vector<event_handle_t> copies;
  copies.reserve(events.size());
  // The device call takes one contiguous array, while callers pass pointers to separate handles.
  // Each pointer is dereferenced and must not be null.
  for (KivoEventHandle* event : events) copies.push_back(reinterpret_cast<const event_handle_t&>(*event));
  zunta_event_handle_list_s zunta_event_handle_list{copies.size(), copies.empty() ? nullptr : copies.data()};
  if (mock_) return;
  KIVO_ASSERT_AS(
      zunta_rt_->zunta_queue_wait_events(runtime_context_.get(), queue_id, &zunta_event_handle_list) == ZUNTA_SUCCESS,
      "zunta_rt_->zunta_queue_wait_events(runtime_context_.get(), queue_id, &zunta_event_handle_list) == "
      "ZUNTA_SUCCESS",
      "Failed to queue wait events!");
}

void KivoRuntime::enqueue_cpu_func(bool (*cpu_function)(void*), uint64_t queue_id, KivoEventHandle* event_handle,
                                   void* arg) {
  if (mock_) {
    // queue_id and event_handle are not used here; a false result fails the assertion.
    KIVO_ASSERT_AS((*cpu_function)(arg), "(*cpu_function)(arg)", "Failure in CPU function!");
    return;
  }
  // Allocated on the heap because the queued call may run after this function has returned.
  auto* wrapped_arg = new CpuFunction{cpu_function, arg};
  KIVO_ASSERT_AS(zunta_rt_->zunta_enqueue_cpu_func(runtime_context_.get(), run_cpu_func, queue_id,
                                                   reinterpret_cast<event_handle_t*>(event_handle),
                                                   wrapped_arg) == ZUNTA_SUCCESS,
                 "zunta_rt_->zunta_enqueue_cpu_func(runtime_context_.get(), run_cpu_func, queue_id, "
                 "reinterpret_cast<event_handle_t *>(event_handle), wrapped_arg) == ZUNTA_SUCCESS",
                 "Unable to enqueue CPU function!");
}

void KivoRuntime::cancel_all() {
  if (mock_) return;
  // Takes neither a context nor a queue, so the request cannot be narrowed to one queue.
  KIVO_ASSERT_AS(zunta_rt_->zunta_cancel_all() == ZUNTA_SUCCESS, "zunta_rt_->zunta_cancel_all() == ZUNTA_SUCCESS",
                 "Unable to cancel all!");
}

}  // namespace kivo::runtime

#include "mox_api/src/lib/memory/QueueBalancer"

#include <exception>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "runtime/src/lib/KivoRuntime"

namespace kivo::mox_api {
namespace {

// The lowest index among the smallest of `count` loads.
template <typename LoadOf>
uint64_t least_loaded(size_t count, LoadOf&& load_of) {
  uint64_t best = 0;
  for (uint64_t i = 1; i < count; ++i) {
    if (load_of(i) < load_of(best)) best = i;
  }
  return best;
}

}  // namespace

QueueBalancer::QueueBalancer() {
  const uint32_t count = config().checkpoint_loading_threads;
  queues_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    queues_.emplace_back(std::make_shared<runtime::KivoEventHandle>(global_session->create_event_handle()), 0);
  }
}

// A balancer left between submitting and waiting (an error return, an
// exception) would otherwise free handles the device still completes into.
QueueBalancer::~QueueBalancer() {
  try {
    wait();
  } catch (const std::exception&) {
    // Only a session without its runtime refuses the wait, and without a
    // runtime no queue is left to complete into the handles.
  }
}

uint64_t QueueBalancer::least_used_queue() const {
  (void)queues_.at(0);
  // The balancer's own entries, not the configured count read again: the
  // two agree while the configuration is frozen, and the entries are what
  // may be read.
  if (queues_.size() < 2) return 0;
  return least_loaded(queues_.size(), [this](uint64_t i) { return queues_[i].second; });
}

void QueueBalancer::wait() {
  for (Entry& entry : queues_) {
    if (entry.second != 0) global_session->wait_event(*entry.first);
    entry.second = 0;
  }
}

SimpleQueueBalancer::SimpleQueueBalancer() : loads_(config().checkpoint_loading_threads, 0) {}

uint64_t SimpleQueueBalancer::allocate_queue(uint64_t cost) {
  (void)loads_.at(0);
  const uint64_t queue = least_loaded(loads_.size(), [this](uint64_t i) { return loads_[i]; });
  loads_[queue] += cost;
  return queue;
}

}  // namespace kivo::mox_api

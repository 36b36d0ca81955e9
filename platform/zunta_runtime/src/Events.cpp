#include "platform/zunta_runtime/src/Events.h"

#include "platform/zunta_runtime/src/Awake.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_set>

namespace zunta_sim {

struct EventRecord {
  static constexpr uint64_t kNoPending = ~uint64_t{0};

  // Wakes the waiters of this event only: with a queue per caller thread
  // and an event per queue, waking every waiter of every event at each
  // completion costs each of them a futile trip through the table's lock.
  std::condition_variable done;
  std::set<uint64_t> pending;  // sequence numbers of outstanding operations
  // The first of `pending`, or kNoPending when it is empty: changed under
  // the table's lock, read without it by a waiter that is still awake.
  std::atomic<uint64_t> first_pending{kNoPending};
  uint64_t next_seq = 0;
  uint64_t holders = 0;  // wait points taken and not yet released
  zunta_errno_t status = ZUNTA_SUCCESS;
  bool detached = false;  // the caller's state no longer points here
};

namespace {

constexpr uint64_t kCookie = 0x5a17e7e47c0ffee5ull;

struct EventTable {
  std::mutex mu;
  std::unordered_set<EventRecord*> live;
};

EventTable& table() {
  static EventTable* t = new EventTable();
  return *t;
}

int64_t to_word(uint64_t v) { return static_cast<int64_t>(v); }

// Finds the record that `state` points at, or null when it is idle or fresh.
// Caller holds the table lock.
zunta_errno_t lookup(EventTable& t, event_handle_s* state, EventRecord** out) {
  const int64_t w0 = state->word[0], w1 = state->word[1];
  *out = nullptr;
  if (w0 == -1 || w0 == 0) return ZUNTA_SUCCESS;
  auto* record = reinterpret_cast<EventRecord*>(w0);
  if (w1 != to_word(static_cast<uint64_t>(w0) ^ kCookie) || !t.live.count(record)) {
    return ZUNTA_ERROR_INVALID_HANDLE;
  }
  *out = record;
  return ZUNTA_SUCCESS;
}

zunta_errno_t idle_status(const event_handle_s* state) {
  return state->word[0] == 0 ? static_cast<zunta_errno_t>(state->word[1]) : ZUNTA_SUCCESS;
}

// Once no operation is outstanding the caller's state is set idle at once:
// the caller may drop it as soon as its own wait returns, while wait points
// queued on other queues still hold the record, which must then no longer
// write to the state. The record goes when nothing holds it. Caller holds
// the lock.
void maybe_retire(EventTable& t, EventRecord* record, event_handle_s* state) {
  if (!record->pending.empty()) return;
  if (!record->detached) {
    state->word[0] = 0;
    state->word[1] = record->status;
    record->detached = true;
  }
  if (record->holders != 0) return;
  t.live.erase(record);
  delete record;
}

}  // namespace

zunta_errno_t record_event(event_handle_s* state, EventTicket* ticket) {
  *ticket = EventTicket{};
  if (state == nullptr) return ZUNTA_SUCCESS;
  EventTable& t = table();
  std::lock_guard lock(t.mu);
  EventRecord* record = nullptr;
  if (zunta_errno_t s = lookup(t, state, &record); s != ZUNTA_SUCCESS) return s;
  if (record == nullptr) {
    record = new EventRecord();
    record->status = idle_status(state);
    t.live.insert(record);
    state->word[0] = to_word(reinterpret_cast<uint64_t>(record));
    state->word[1] = to_word(reinterpret_cast<uint64_t>(record) ^ kCookie);
  }
  const uint64_t seq = ++record->next_seq;
  record->pending.insert(seq);
  if (record->pending.size() == 1) record->first_pending.store(seq, std::memory_order_release);
  *ticket = EventTicket{record, seq, state};
  return ZUNTA_SUCCESS;
}

void complete_event(const EventTicket& ticket, zunta_errno_t status) {
  if (ticket.record == nullptr) return;
  EventTable& t = table();
  std::lock_guard lock(t.mu);
  EventRecord* record = ticket.record;
  record->pending.erase(ticket.seq);
  record->first_pending.store(record->pending.empty() ? EventRecord::kNoPending : *record->pending.begin(),
                              std::memory_order_release);
  if (status != ZUNTA_SUCCESS && record->status == ZUNTA_SUCCESS) record->status = status;
  // Waiters hold the record, so it stays until they have woken; without
  // holders nobody waits, and the record may go now.
  if (record->holders != 0) record->done.notify_all();
  maybe_retire(t, record, ticket.state);
}

zunta_errno_t take_wait_point(event_handle_s* state, EventWaitPoint* point) {
  *point = EventWaitPoint{};
  if (state == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  EventTable& t = table();
  std::lock_guard lock(t.mu);
  EventRecord* record = nullptr;
  if (zunta_errno_t s = lookup(t, state, &record); s != ZUNTA_SUCCESS) return s;
  point->state = state;
  if (record == nullptr) {
    point->idle_status = idle_status(state);
    return ZUNTA_SUCCESS;
  }
  ++record->holders;
  point->record = record;
  point->target = record->next_seq;
  return ZUNTA_SUCCESS;
}

zunta_errno_t wait_and_release(const EventWaitPoint& point) {
  if (point.record == nullptr) return point.idle_status;
  EventTable& t = table();
  std::unique_lock lock(t.mu);
  EventRecord* record = point.record;
  // The waiter holds the record: it stays while the lock is let go.
  const auto reached = [&] { return record->first_pending.load(std::memory_order_acquire) > point.target; };
  if (!reached()) {
    lock.unlock();
    wait_awake(reached);
    lock.lock();
  }
  record->done.wait(lock, reached);
  const zunta_errno_t status = record->status;
  --record->holders;
  maybe_retire(t, record, point.state);
  return status;
}

void release_wait_point(const EventWaitPoint& point) {
  if (point.record == nullptr) return;
  EventTable& t = table();
  std::lock_guard lock(t.mu);
  --point.record->holders;
  maybe_retire(t, point.record, point.state);
}

zunta_errno_t wait_event(event_handle_s* state) {
  EventWaitPoint point;
  if (zunta_errno_t s = take_wait_point(state, &point); s != ZUNTA_SUCCESS) return s;
  return wait_and_release(point);
}

}  // namespace zunta_sim

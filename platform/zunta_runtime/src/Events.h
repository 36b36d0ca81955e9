// Events of the simulated device.
//
// An event lives in the caller's two-word state (event_handle_s). While
// operations recorded on it are outstanding, word 0 points at a bookkeeping
// record of ours and word 1 holds that pointer xor a cookie; once they have
// all completed and nobody waits, the record goes and the state reads
// {0, status}, status being 0 or the first failure. A fresh state is {-1, -1}.
//
// One state can be recorded again and again. A wait covers the operations
// recorded before it started, not later ones, and reports the first failure
// the event has ever seen (failures are sticky).
#pragma once

#include <cstdint>

#include "platform/zunta_api/zunta_runtime.h"

namespace zunta_sim {

struct EventRecord;

// One operation recorded on an event.
struct EventTicket {
  EventRecord* record = nullptr;
  uint64_t seq = 0;
  event_handle_s* state = nullptr;
};

// A point to wait for: every operation recorded on the event so far.
struct EventWaitPoint {
  EventRecord* record = nullptr;  // null: nothing outstanding
  uint64_t target = 0;
  event_handle_s* state = nullptr;
  zunta_errno_t idle_status = ZUNTA_SUCCESS;
};

// Records an operation. A null state gives an empty ticket.
zunta_errno_t record_event(event_handle_s* state, EventTicket* ticket);
void complete_event(const EventTicket& ticket, zunta_errno_t status);

zunta_errno_t take_wait_point(event_handle_s* state, EventWaitPoint* point);
// Blocks until the point is reached, then releases it. Returns the event's status.
zunta_errno_t wait_and_release(const EventWaitPoint& point);

// Gives a point up without waiting.
void release_wait_point(const EventWaitPoint& point);

// take_wait_point + wait_and_release.
zunta_errno_t wait_event(event_handle_s* state);

}  // namespace zunta_sim

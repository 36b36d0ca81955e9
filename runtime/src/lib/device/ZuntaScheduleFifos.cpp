// FIFO control of device schedules: setup, addresses, tails, counters and the
// two busy-polling waits.
#include "runtime/src/lib/device/ZuntaSchedule"

#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {
namespace {

// The largest 32-bit value, so a wait without a limit still ends, after about 4.29 billion polls.
constexpr uint32_t kNoLimit = 4294967295u;

// Zero asks for no limit: poll_limit(0) gives 4294967295, while poll_limit(5) gives 5.
uint32_t poll_limit(uint32_t max_polls) { return max_polls == 0 ? kNoLimit : max_polls; }

int code(zunta_errno_t status) { return static_cast<int>(status); }

}  // namespace

// Returns a pointer to the stored entry itself, not to a copy, or an error for an id that
// update_fifo_address has not recorded.
qv::Result<ZuntaSchedule::FifoState*> ZuntaSchedule::find_fifo(uint32_t fifo_id) {
  auto it = fifo_states_.find(fifo_id);
  if (it == fifo_states_.end()) return qv::Error("FIFO ID {} not found", fifo_id);
  return &it->second;
}

// Programs the device only and adds nothing to fifo_states_, so the waits still do not find this
// FIFO until update_fifo_address has run for it.
qv::Result<void> ZuntaSchedule::setup_fifo(uint32_t node, uint32_t tile, uint32_t agcu, uint64_t base_address) {
  if (mock()) return {};  // no device: FIFOs stay unknown
  const zunta_errno_t status = zunta_rt_->zunta_setup_fifo(host_->device_context(), zunta_fifo_loc_t{node, tile, agcu, 0},
                                                           base_address, false, 0, nullptr);
  if (status != ZUNTA_SUCCESS) {
    return qv::Error("Failed to setup FIFO CSRs for AGCU/TILE/NODE:{}/{}/{} error code {}", agcu, tile, node,
                     code(status));
  }
  return {};
}

qv::Result<void> ZuntaSchedule::update_fifo_address(const dbn_api::Fifo& fifo) {
  if (mock()) return {};
  uint64_t address = 0;
  volatile uint64_t* signal_word = nullptr;
  const zunta_errno_t status = zunta_rt_->zunta_get_fifo_address(host_->device_context(), fifo_location(fifo), &address,
                                                                 &signal_word, false, 0, nullptr);
  if (status != ZUNTA_SUCCESS) {
    return qv::Error("Failed to get FIFO address for '{}': error code {}", fifo.name, code(status));
  }
  // Reached only after the device call succeeded, so a failed refresh leaves an earlier entry as
  // it was. A second success for the same id replaces the entry.
  fifo_states_[fifo_id(fifo)] = FifoState{fifo, address, signal_word};
  return {};
}

// Works for consumer FIFOs only. ZuntaSchedule::run tries it on the known FIFOs until one
// succeeds, which passes over producers, and stores the result as the start that fifo_write_ready
// measures from.
qv::Result<zunta_instruction_t> ZuntaSchedule::get_instruction_counter(uint32_t fifo_id) {
  QV_ASSIGN_OR_RETURN(FifoState* state, find_fifo(fifo_id));
  if (fifo_direction(state->fifo) != kConsumerFifo) return qv::Error("Cannot update tail of producer FIFO ID {}", fifo_id);
  zunta_instruction_t counter = 0;
  const zunta_errno_t status = zunta_rt_->zunta_fifo_get_instr_ctr(host_->device_context(), fifo_location(state->fifo),
                                                                   &counter, false, 0, nullptr);
  if (status != ZUNTA_SUCCESS) return qv::Error("Failed to get instruction counter: error code {}", code(status));
  return counter;
}

qv::Result<void> ZuntaSchedule::update_fifo_tail(uint32_t fifo_id, uint32_t count) {
  QV_ASSIGN_OR_RETURN(FifoState* state, find_fifo(fifo_id));
  if (fifo_direction(state->fifo) != kConsumerFifo) return qv::Error("Cannot update tail of producer FIFO ID {}", fifo_id);
  const zunta_errno_t status = zunta_rt_->zunta_update_fifo_tail(host_->device_context(), fifo_location(state->fifo),
                                                                 uint64_t{count}, false, 0, nullptr);
  if (status != ZUNTA_SUCCESS) return qv::Error("Failed to update FIFO tail: error code {}", code(status));
  return {};
}

// Spins without sleeping until the signal word of a producer FIFO becomes nonzero, so the calling
// thread stays busy for the whole wait.
qv::Result<void> ZuntaSchedule::wait_on_fifo(uint32_t fifo_id, uint32_t max_polls) {
  QV_ASSIGN_OR_RETURN(FifoState* state, find_fifo(fifo_id));
  if (fifo_direction(state->fifo) != kProducerFifo) return qv::Error("Cannot wait on consumer FIFO ID {}", fifo_id);
  // The polling loop counts in 64 bits because a 32-bit count could never exceed a limit of
  // 4294967295, and the wait would then never time out.
  const uint32_t limit = poll_limit(max_polls);
  volatile uint64_t* signal_word = state->signal_word;
  // The device library may report a FIFO address without a signal word.
  if (signal_word == nullptr) return qv::Error("FIFO ID {} has no signal word to wait on", fifo_id);
  // The device writes the word; every read must reach memory.
  for (uint64_t empty_reads = 0; *signal_word == 0 && empty_reads <= limit; ++empty_reads) {
  }
  // The loop tests the word before the limit, so with a limit of 1 it reads at counts 0, 1 and 2.
  // This further read decides the outcome, so a signal that lands just after the loop gave up
  // still counts. Zeroing the word makes the next wait depend on a new signal.
  if (*signal_word != 0) {
    *signal_word = 0;
    return {};
  }
  return qv::Error("FIFO wait timeout after {} polls", limit);
}

// Polls the instruction counter of a consumer FIFO until it has moved far enough past the value
// stored at the start of the run. It relies on run having stored that start first.
qv::Result<void> ZuntaSchedule::fifo_write_ready(uint32_t fifo_id, uint32_t instr_id, uint32_t max_polls,
                                                 bool any_progress) {
  QV_ASSIGN_OR_RETURN(FifoState* state, find_fifo(fifo_id));
  if (fifo_direction(state->fifo) != kConsumerFifo) return qv::Error("Cannot update tail of producer FIFO ID {}", fifo_id);
  const uint32_t limit = poll_limit(max_polls);
  const zunta_fifo_loc_t location = fifo_location(state->fifo);
  // Unsigned 32-bit arithmetic: the counter wraps around.
  auto ready = [&](uint32_t counter) {
    // With a start of 10, any_progress is satisfied by a counter of 11, whatever instr_id is;
    // otherwise instr_id 2 needs 13, since ids count from 0. Subtracting first keeps the second
    // form right across a wrap: start 4294967294 and counter 1 differ by 3, which completes
    // instr_id 2.
    return any_progress ? counter >= uint32_t(start_counter() + 1)
                        : uint32_t(counter - start_counter()) >= uint32_t(instr_id + 1);
  };
  auto read = [&](zunta_instruction_t& counter) {
    return zunta_rt_->zunta_fifo_get_instr_ctr(host_->device_context(), location, &counter, false, 0, nullptr);
  };

  zunta_instruction_t counter = 0;
  // This first read is not counted as a poll, so a limit of 1 allows two reads in total. A failed
  // read ends the wait at once instead of being retried.
  if (zunta_errno_t status = read(counter); status != ZUNTA_SUCCESS) {
    return qv::Error("Failed to get instruction counter: error code {}", code(status));
  }
  if (ready(counter)) return {};
  for (uint64_t polls = 1; polls <= limit; ++polls) {
    if (zunta_errno_t status = read(counter); status != ZUNTA_SUCCESS) {
      return qv::Error("Failed to get instruction counter: error code {}", code(status));
    }
    if (any_progress) {
      KIVO_TRACE("(curr_ctr, start_ctr) = ({}, {}) poll_count={}", counter, start_counter(), polls);
    } else {
      KIVO_TRACE("(curr_ctr, start_ctr, instr_id) = ({}, {}, {}) poll_count={}", counter, start_counter(),
                        instr_id, polls);
    }
    if (ready(counter)) return {};
  }
  return qv::Error(
      "FIFO write ready timeout: instruction counter did not reach expected value (instr_id={}, start_ctr={}) after "
      "{} polls",
      instr_id, start_counter(), limit);
}

}  // namespace kivo::runtime

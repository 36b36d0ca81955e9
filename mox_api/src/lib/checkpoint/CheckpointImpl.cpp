/*
 * Creates checkpoints for an app, either from a path or as a weight-sharing copy of another
 * checkpoint, and counts the inputs of a schedule that still lack validation. Both factories hand
 * the app to a constructor guarded by a private key, which draws a new id and makes one empty slot
 * per app schedule. The schedules themselves have to be put into those slots afterwards.
 */
#include "kivo/mox_api/CheckpointImpl"

#include <atomic>

#include "kivo/mox_api/MoxApiImpl"

namespace kivo::mox_api {

namespace {

// Ids are never reused, not even by a weight-sharing copy of a checkpoint.
std::atomic<uint64_t> kNextCheckpointId{0};

uint64_t next_checkpoint_id() { return kNextCheckpointId.fetch_add(1); }

}  // namespace

CheckpointImpl::ScheduleState::ScheduleState(size_t num_inputs, qv::indirect<runtime::KivoSchedule> schedule_object)
    : schedule(std::move(schedule_object)),
      invalid_input_count(static_cast<int32_t>(num_inputs)),
      input_valid(num_inputs) {}

// The exchange succeeds for the first caller alone, so the count drops once per input even when
// threads race. With 3 inputs, marking input 1 twice takes the count from 3 to 2 and leaves it
// there. An index out of range throws.
void CheckpointImpl::ScheduleState::mark_input_valid(unsigned input) const {
  uint8_t expected = 0;
  if (input_valid.at(input).compare_exchange_strong(expected, 1)) invalid_input_count.fetch_sub(1);
}

CheckpointImpl::CheckpointImpl(private_key, const MLAppImpl& app, const std::string& checkpoint_path)
    : id(next_checkpoint_id()),
      swappable(app.swappable),
      path(checkpoint_path),
      dbn_info(app.dbn_info),
      schedule_states(app.schedules.size()),
      shared_allocations(std::make_shared<SharedAllocationsHandle>()),
      execution_group(std::make_shared<ExecutionGroup>()),
      ddr_swap_handle(std::make_shared<DDRSwapHandle>()) {}

// Shares the source's allocation and swap handles, but gets its own execution group and empty
// schedule slots.
CheckpointImpl::CheckpointImpl(private_key, const MLAppImpl& app, const CheckpointImpl& source)
    : id(next_checkpoint_id()),
      swappable(source.swappable),
      path(source.path),
      dbn_info(app.dbn_info),
      schedule_states(app.schedules.size()),
      shared_allocations(source.shared_allocations),
      resident_allocations(source.resident_allocations),
      execution_group(std::make_shared<ExecutionGroup>()),
      ddr_swap_handle(source.ddr_swap_handle) {}

CheckpointImpl::~CheckpointImpl() = default;

qv::indirect<CheckpointImpl> MLAppImpl::construct_checkpoint(const std::string& checkpoint_path) const {
  return qv::indirect<CheckpointImpl>(std::in_place, CheckpointImpl::private_key{}, *this, checkpoint_path);
}

qv::indirect<CheckpointImpl> MLAppImpl::construct_checkpoint(const CheckpointImpl& source) const {
  return qv::indirect<CheckpointImpl>(std::in_place, CheckpointImpl::private_key{}, *this, source);
}

}  // namespace kivo::mox_api

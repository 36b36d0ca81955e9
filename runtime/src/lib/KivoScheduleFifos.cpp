// FIFO streaming by FIFO name: programming the FIFOs' control blocks when the
// runtime starts on a device, and the blocking writes, reads and waits.
#include "compiler/arch_spec/CommonConstants"
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

#include <unordered_set>

namespace kivo::runtime {

qv::Result<const std::pair<uint32_t, dbn_api::Fifo>*> KivoSchedule::find_fifo(const std::string& name) const {
  auto found = fifos_.find(name);
  if (found == fifos_.end()) return qv::Error("FIFO '{}' not found in schedule '{}'", name, name_);
  return &found->second;
}

namespace {

// The device schedule, for the FIFO waits: they spin outside the finalisation
// lock (a run holding it may be what the wait waits for), and touch only FIFO
// state that is fixed once the runtime has started.
ZuntaSchedule& device_for_waits(const Mutex<KivoSchedule::FinalizationState>& finalization) {
  return *finalization.lock()->device_schedule;
}

}  // namespace

qv::Result<uint64_t> KivoSchedule::calculate_fifo_base_address(uint32_t agcu, uint32_t entry, uint32_t /*unused*/,
                                                               uint32_t node) const {
  auto found = fifo_base_pointers_.find(node);
  if (found == fifo_base_pointers_.end()) return qv::Error("No FIFO base pointer symbol found for LVU {}", node);
  // Each AGCU owns agus x contexts entries of 16 bytes; 32-bit arithmetic.
  const uint32_t per_agcu = qv::spec::agcu_agus() * qv::spec::agu_numctxts();
  const uint32_t entry_bytes = 16u * entry;
  const uint32_t agcu_bytes = 16u * agcu * per_agcu;
  return found->second.second + entry_bytes + agcu_bytes;
}

qv::Result<void> KivoSchedule::setup_all_fifos() {
  std::unordered_set<uint32_t> programmed;
  for (const auto& [name, entry] : fifos_) {
    const dbn_api::Fifo& fifo = entry.second;
    const uint32_t agcu = fifo_agcu(fifo);
    if (programmed.insert(agcu).second) {
      auto base = calculate_fifo_base_address(agcu, 0, 0, fifo_node(fifo));
      if (!base.is_ok()) return qv::Error("Failed to calculate FIFO base address for '{}': {}", name, *base.error());
      auto state = finalization_.lock();
      if (auto set = state->device_schedule->setup_fifo(fifo_node(fifo), fifo_tile(fifo), agcu, *base); !set.is_ok()) {
        return set;
      }
    }
    auto state = finalization_.lock();
    QV_TRY(state->device_schedule->update_fifo_address(fifo));
  }
  return {};
}

qv::Result<void> KivoSchedule::write_fifo_buffer(const std::string& name, const buffer_with_shape_t& buffer) {
  QV_ASSIGN_OR_RETURN(const auto* found, find_fifo(name));
  if (fifo_direction(found->second) == kProducerFifo) return qv::Error("Cannot write to producer FIFO '{}'", name);
  if (buffer.second == nullptr) return qv::Error("Invalid buffer provided for FIFO '{}'", name);
  return write_fifo_data(name, buffer);
}

qv::Result<void> KivoSchedule::write_fifo_commit(const std::string& name, bool blocking, uint32_t max_polls) {
  QV_ASSIGN_OR_RETURN(const auto* found, find_fifo(name));
  const auto& [instruction, fifo] = *found;
  if (fifo_direction(fifo) == kProducerFifo) return qv::Error("Cannot write to producer FIFO '{}'", name);
  if (!blocking) return qv::Error("Non-blocking write_fifo_commit is not yet supported");
  if (!device_for_waits(finalization_).fifo_write_ready(fifo_id(fifo), instruction, max_polls, true).is_ok()) {
    return qv::Error("Failed while waiting for fifo section to be active.");
  }
  auto state = finalization_.lock();
  return state->device_schedule->update_fifo_tail(fifo_id(fifo), 1);
}

qv::Result<void> KivoSchedule::write_to_fifo(const std::string& name, const buffer_with_shape_t& buffer, bool blocking,
                                             uint32_t max_polls) {
  QV_ASSIGN_OR_RETURN(const auto* found, find_fifo(name));
  const auto& [instruction, fifo] = *found;
  if (fifo_direction(fifo) == kProducerFifo) return qv::Error("Cannot write to producer FIFO '{}'", name);
  if (buffer.second == nullptr) return qv::Error("Invalid buffer provided for FIFO '{}'", name);
  QV_TRY(write_fifo_data(name, buffer));
  if (!blocking) return qv::Error("Non-blocking write_to_fifo is not implemented");
  if (auto ready = device_for_waits(finalization_).fifo_write_ready(fifo_id(fifo), instruction, max_polls, false);
      !ready.is_ok()) {
    return qv::Error("Failed while waiting for fifo section to be active: {}", *ready.error());
  }
  auto state = finalization_.lock();
  return state->device_schedule->update_fifo_tail(fifo_id(fifo), 1);
}

qv::Result<void> KivoSchedule::read_from_fifo(const std::string& name, const buffer_with_shape_t& buffer,
                                              bool blocking, uint32_t max_polls) {
  QV_ASSIGN_OR_RETURN(const auto* found, find_fifo(name));
  const dbn_api::Fifo& fifo = found->second;
  if (fifo_direction(fifo) != kProducerFifo) return qv::Error("Cannot read from consumer FIFO '{}'", name);
  if (buffer.second == nullptr) return qv::Error("Invalid buffer provided for FIFO '{}'", name);
  if (!blocking) return qv::Error("read_from_fifo: non-blocking solution is not supported today");
  if (auto waited = device_for_waits(finalization_).wait_on_fifo(fifo_id(fifo), max_polls); !waited.is_ok()) {
    return waited;
  }
  return read_fifo_data(name, buffer);
}

qv::Result<void> KivoSchedule::wait_on_fifo(const std::string& name, uint32_t max_polls) {
  QV_ASSIGN_OR_RETURN(const auto* found, find_fifo(name));
  return device_for_waits(finalization_).wait_on_fifo(fifo_id(found->second), max_polls);
}

// --- The FIFO's data: the schedule's tensor of the FIFO's name ----------------
//
// Queue 0 and no event: the data is on the device (or in the buffer) when the
// call returns, so a commit that follows never publishes a half-written entry.

qv::Result<void> KivoSchedule::write_fifo_data(const std::string& name, const buffer_with_shape_t& buffer) {
  const std::pair<std::string, HostData> transfer{name, buffer};
  auto written = set_tensors(XferSpan<std::string, HostData>(&transfer, 1), 0, nullptr, nullptr);
  if (!written.is_ok()) return qv::Error("Failed to write data to FIFO symbol '{}': {}", name, *written.error());
  return {};
}

qv::Result<void> KivoSchedule::read_fifo_data(const std::string& name, const buffer_with_shape_t& buffer) {
  const std::pair<std::string, HostData> transfer{name, buffer};
  auto read = get_tensors(XferSpan<std::string, HostData>(&transfer, 1), 0, nullptr, nullptr);
  if (!read.is_ok()) return qv::Error("Failed to read data from FIFO symbol '{}': {}", name, *read.error());
  return {};
}

}  // namespace kivo::runtime

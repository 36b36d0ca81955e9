// FIFO streaming by FIFO name: programming the FIFOs' control blocks when the
// runtime starts on a device, and the blocking writes, reads and waits.
#include "compiler/arch_spec/CommonConstants"
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

#include <unordered_set>

namespace kivo::runtime {

namespace {

// The device schedule, for the FIFO waits: they spin outside the finalisation
// lock (a run holding it may be what the wait waits for), and touch only FIFO
// state that is fixed once the runtime has started.
ZuntaSchedule& device_for_waits(const Mutex<KivoSchedule::FinalizationState>& finalization) {
  return *finalization.lock()->device_schedule;
}

}  // namespace

struct KivoSchedule::Fifos {
  // Returns a pointer into `fifos_`, valid as long as the entry stays in the map. The pair holds
  // the instruction that belongs to the FIFO and the FIFO's description.
  static qv::Result<const std::pair<uint32_t, dbn_api::Fifo>*> find(const KivoSchedule& s, const std::string& name) {
    auto found = s.fifos_.find(name);
    if (found == s.fifos_.end()) return qv::Error("FIFO '{}' not found in schedule '{}'", name, s.name_);
    return &found->second;
  }

  // Address of one entry in a node's FIFO area: the node's base pointer, plus the entries of all
  // AGCUs before `agcu`, plus the entries before `entry` within it. A node without a base pointer
  // is an error.
  static qv::Result<uint64_t> calculate_fifo_base_address(const KivoSchedule& s, uint32_t agcu, uint32_t entry,
                                                          uint32_t /*unused*/, uint32_t node) {
    auto found = s.fifo_base_pointers_.find(node);
    if (found == s.fifo_base_pointers_.end()) return qv::Error("No FIFO base pointer symbol found for LVU {}", node);
    // Each AGCU owns agus x contexts entries of 16 bytes; 32-bit arithmetic.
    const uint32_t per_agcu = qv::spec::agcu_agus() * qv::spec::agu_numctxts();
    const uint32_t entry_bytes = 16u * entry;
    // If an AGCU had 12 entries, agcu 2 and entry 3 would give 16 * 2 * 12 = 384 and 16 * 3 = 48,
    // so the address would lie 432 bytes above the base.
    const uint32_t agcu_bytes = 16u * agcu * per_agcu;
    return found->second.second + entry_bytes + agcu_bytes;
  }

  // Stops at the first failure and leaves what was set up before it in place. A schedule without
  // FIFOs succeeds without touching the device.
  static qv::Result<void> setup_all_fifos(KivoSchedule& s) {
    std::unordered_set<uint32_t> programmed;
    for (const auto& [name, entry] : s.fifos_) {
      const dbn_api::Fifo& fifo = entry.second;
      const uint32_t agcu = fifo_agcu(fifo);
      // Several FIFOs can sit on one AGCU, but its base is programmed once, by the first of them
      // that the loop meets.
      if (programmed.insert(agcu).second) {
        // Entry 0 gives the start of the AGCU's block, which is what the set-up call takes.
        auto base = calculate_fifo_base_address(s, agcu, 0, 0, fifo_node(fifo));
        if (!base.is_ok()) return qv::Error("Failed to calculate FIFO base address for '{}': {}", name, *base.error());
        // This guard lives only in the inner block, so the lock is free again when it is taken
        // below for the address update.
        auto state = s.finalization_.lock();
        if (auto set = state->device_schedule->setup_fifo(fifo_node(fifo), fifo_tile(fifo), agcu, *base);
            !set.is_ok()) {
          return set;
        }
      }
      // Done for every FIFO, also when its AGCU was programmed in an earlier round, and always
      // after that programming.
      auto state = s.finalization_.lock();
      QV_TRY(state->device_schedule->update_fifo_address(fifo));
    }
    return {};
  }

  // First half of a split write: copies the data but leaves the tail alone, so a call to
  // write_fifo_commit has to follow to publish the entry. Only FIFOs that are not producers accept
  // writes from the host.
  static qv::Result<void> write_fifo_buffer(KivoSchedule& s, const std::string& name,
                                            const buffer_with_shape_t& buffer) {
    QV_ASSIGN_OR_RETURN(const auto* found, find(s, name));
    if (fifo_direction(found->second) == kProducerFifo) return qv::Error("Cannot write to producer FIFO '{}'", name);
    if (buffer.second == nullptr) return qv::Error("Invalid buffer provided for FIFO '{}'", name);
    return write_data(s, name, buffer);
  }

  // Second half of a split write: waits until the FIFO can take the entry, then moves the tail by
  // one. It copies no data and does not check that any was written.
  static qv::Result<void> write_fifo_commit(KivoSchedule& s, const std::string& name, bool blocking,
                                            uint32_t max_polls) {
    QV_ASSIGN_OR_RETURN(const auto* found, find(s, name));
    const auto& [instruction, fifo] = *found;
    if (fifo_direction(fifo) == kProducerFifo) return qv::Error("Cannot write to producer FIFO '{}'", name);
    // Refused before the wait, so the tail has not moved when this error comes back.
    if (!blocking) return qv::Error("Non-blocking write_fifo_commit is not yet supported");
    if (!device_for_waits(s.finalization_).fifo_write_ready(fifo_id(fifo), instruction, max_polls, true).is_ok()) {
      return qv::Error("Failed while waiting for fifo section to be active.");
    }
    // The lock is taken again only after the wait and only for the tail update. Holding it during
    // the wait could block the very run that would make the FIFO ready.
    auto state = s.finalization_.lock();
    return state->device_schedule->update_fifo_tail(fifo_id(fifo), 1);
  }

  // Copy and commit in one call, for callers that do not need to separate write_fifo_buffer from
  // write_fifo_commit.
  static qv::Result<void> write_to_fifo(KivoSchedule& s, const std::string& name, const buffer_with_shape_t& buffer,
                                        bool blocking, uint32_t max_polls) {
    QV_ASSIGN_OR_RETURN(const auto* found, find(s, name));
    const auto& [instruction, fifo] = *found;
    if (fifo_direction(fifo) == kProducerFifo) return qv::Error("Cannot write to producer FIFO '{}'", name);
    if (buffer.second == nullptr) return qv::Error("Invalid buffer provided for FIFO '{}'", name);
    // A failed copy returns from here with the tail unmoved, so an incomplete entry is not
    // published.
    QV_TRY(write_data(s, name, buffer));
    if (!blocking) return qv::Error("Non-blocking write_to_fifo is not implemented");
    if (auto ready = device_for_waits(s.finalization_).fifo_write_ready(fifo_id(fifo), instruction, max_polls, false);
        !ready.is_ok()) {
      return qv::Error("Failed while waiting for fifo section to be active: {}", *ready.error());
    }
    auto state = s.finalization_.lock();
    return state->device_schedule->update_fifo_tail(fifo_id(fifo), 1);
  }

  // Counterpart of the writes: reads only from producer FIFOs, the ones that refuse host writes.
  // The wait comes first, because the buffer may be filled only once the FIFO has data.
  static qv::Result<void> read_from_fifo(KivoSchedule& s, const std::string& name, const buffer_with_shape_t& buffer,
                                         bool blocking, uint32_t max_polls) {
    QV_ASSIGN_OR_RETURN(const auto* found, find(s, name));
    const dbn_api::Fifo& fifo = found->second;
    if (fifo_direction(fifo) != kProducerFifo) return qv::Error("Cannot read from consumer FIFO '{}'", name);
    if (buffer.second == nullptr) return qv::Error("Invalid buffer provided for FIFO '{}'", name);
    if (!blocking) return qv::Error("read_from_fifo: non-blocking solution is not supported today");
    // A failed wait is returned unchanged, and the caller's buffer has not been touched.
    if (auto waited = device_for_waits(s.finalization_).wait_on_fifo(fifo_id(fifo), max_polls); !waited.is_ok()) {
      return waited;
    }
    return read_data(s, name, buffer);
  }

  // Waits without moving data. Unlike the reads and writes it does not look at the direction; the
  // one requirement is that the name exists.
  static qv::Result<void> wait_on_fifo(KivoSchedule& s, const std::string& name, uint32_t max_polls) {
    QV_ASSIGN_OR_RETURN(const auto* found, find(s, name));
    return device_for_waits(s.finalization_).wait_on_fifo(fifo_id(found->second), max_polls);
  }

  // --- The FIFO's data: the schedule's tensor of the FIFO's name ----------------
  //
  // Queue 0 and no event: the data is on the device (or in the buffer) when the
  // call returns, so a commit that follows never publishes a half-written entry.

  static qv::Result<void> write_data(KivoSchedule& s, const std::string& name, const buffer_with_shape_t& buffer) {
    // The transfer interface takes a list of name and buffer pairs, so a list of one is made from
    // a local. That is enough because the local is needed no longer than the call itself.
    const std::pair<std::string, HostData> transfer{name, buffer};
    auto written = s.set_tensors(XferSpan<std::string, HostData>(&transfer, 1), 0, nullptr, nullptr);
    if (!written.is_ok()) return qv::Error("Failed to write data to FIFO symbol '{}': {}", name, *written.error());
    return {};
  }

  static qv::Result<void> read_data(KivoSchedule& s, const std::string& name, const buffer_with_shape_t& buffer) {
    const std::pair<std::string, HostData> transfer{name, buffer};
    // Goes through the ordinary tensor path, so the FIFO's name must also be the name of a tensor
    // in the schedule; if the transfer fails, the error is wrapped with that name.
    auto read = s.get_tensors(XferSpan<std::string, HostData>(&transfer, 1), 0, nullptr, nullptr);
    if (!read.is_ok()) return qv::Error("Failed to read data from FIFO symbol '{}': {}", name, *read.error());
    return {};
  }
};

// --- The members, forwarded --------------------------------------------------

qv::Result<uint64_t> KivoSchedule::calculate_fifo_base_address(uint32_t agcu, uint32_t entry, uint32_t unused,
                                                               uint32_t node) const {
  return Fifos::calculate_fifo_base_address(*this, agcu, entry, unused, node);
}

qv::Result<void> KivoSchedule::setup_all_fifos() {
  return Fifos::setup_all_fifos(*this);
}

qv::Result<void> KivoSchedule::write_fifo_buffer(const std::string& name, const buffer_with_shape_t& buffer) {
  return Fifos::write_fifo_buffer(*this, name, buffer);
}

qv::Result<void> KivoSchedule::write_fifo_commit(const std::string& name, bool blocking, uint32_t max_polls) {
  return Fifos::write_fifo_commit(*this, name, blocking, max_polls);
}

qv::Result<void> KivoSchedule::write_to_fifo(const std::string& name, const buffer_with_shape_t& buffer, bool blocking,
                                             uint32_t max_polls) {
  return Fifos::write_to_fifo(*this, name, buffer, blocking, max_polls);
}

qv::Result<void> KivoSchedule::read_from_fifo(const std::string& name, const buffer_with_shape_t& buffer,
                                              bool blocking, uint32_t max_polls) {
  return Fifos::read_from_fifo(*this, name, buffer, blocking, max_polls);
}

qv::Result<void> KivoSchedule::wait_on_fifo(const std::string& name, uint32_t max_polls) {
  return Fifos::wait_on_fifo(*this, name, max_polls);
}

}  // namespace kivo::runtime

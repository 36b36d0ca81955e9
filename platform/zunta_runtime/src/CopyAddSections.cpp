// The ready-made "copy and add" section behaviour of the simulated device
// (zunta_sim_set_copy_add_sections in zunta_sim.h).
#include <mutex>
#include <vector>

#include "platform/zunta_runtime/src/Memory.h"
#include "platform/zunta_runtime/src/Sim.h"

namespace {

// Emulates sections that copy 32-bit words within one node's memory, optionally adding a second
// source and a constant. The setter replaces the shared table, then installs copy_add as the
// section hook with listed beside it to tell which sections it covers. Both look sections up by id
// in that table under its mutex, so a new list takes effect at the next lookup.
struct CopyAddTable {
  std::mutex mu;
  std::vector<zunta_sim_copy_add_s> sections;
};

CopyAddTable& table() {
  static CopyAddTable t;
  return t;
}

// The first match wins; an absent id reads as 0, just like an argin whose value is 0.
uint32_t argin(const zunta_sim_argin_s* argins, uint64_t count, uint32_t id) {
  for (uint64_t i = 0; i < count; ++i) {
    if (argins[i].id == id) return argins[i].value;
  }
  return 0;
}

// Widening before the shift keeps the high half: lo 0x1000 and hi 0x2 give 0x200001000.
uint64_t address(const zunta_sim_argin_s* argins, uint64_t count, uint32_t lo, uint32_t hi) {
  return uint64_t{argin(argins, count, lo)} | (uint64_t{argin(argins, count, hi)} << 32);
}

int copy_add(zunta_context_t, const char*, uint32_t, uint32_t section_id, const zunta_sim_argin_s* argins,
             uint64_t num_argins, void*) {
  // Entries are copied out so that the lock is not held during memory transfers. They run in table
  // order, and a failure leaves the writes of earlier entries in place.
  std::vector<zunta_sim_copy_add_s> matching;
  {
    std::lock_guard lock(table().mu);
    for (const zunta_sim_copy_add_s& s : table().sections) {
      if (s.section_id == section_id) matching.push_back(s);
    }
  }
  for (const zunta_sim_copy_add_s& s : matching) {
    const uint64_t src = address(argins, num_argins, s.src_lo, s.src_hi);
    const uint64_t dst = address(argins, num_argins, s.dst_lo, s.dst_hi);
    const uint32_t add = s.add_argin == ZUNTA_SIM_NO_ARGIN ? 0 : argin(argins, num_argins, s.add_argin);
    // Widened first, since a count of 0x40000000 would wrap to 0 bytes in 32 bits.
    const uint64_t bytes = uint64_t{s.count} * 4;
    if (!zunta_sim::DeviceMemory::valid_range(src, bytes) || !zunta_sim::DeviceMemory::valid_range(dst, bytes)) {
      return ZUNTA_ERROR_INVALID_ARGUMENT;
    }
    std::vector<uint32_t> words(s.count);
    zunta_sim::device_memory().read(s.vsnode, src, words.data(), bytes);
    if (s.src2_lo != ZUNTA_SIM_NO_ARGIN) {
      const uint64_t src2 = address(argins, num_argins, s.src2_lo, s.src2_hi);
      if (!zunta_sim::DeviceMemory::valid_range(src2, bytes)) return ZUNTA_ERROR_INVALID_ARGUMENT;
      std::vector<uint32_t> second(s.count);
      zunta_sim::device_memory().read(s.vsnode, src2, second.data(), bytes);
      // Unsigned sums wrap modulo 2^32: 0xFFFFFFFF + 2 gives 1.
      for (uint32_t i = 0; i < s.count; ++i) words[i] += second[i];
    }
    for (uint32_t& w : words) w += add;
    if (!zunta_sim::device_memory().write(s.vsnode, dst, words.data(), bytes)) return ZUNTA_ERROR_OUT_OF_MEMORY;
  }
  return 0;
}

// Takes the table's non-recursive mutex, so the caller must not hold it.
bool listed(uint32_t section_id) {
  std::lock_guard lock(table().mu);
  for (const zunta_sim_copy_add_s& s : table().sections) {
    if (s.section_id == section_id) return true;
  }
  return false;
}

}  // namespace

extern "C" {

void zunta_sim_set_copy_add_sections(const zunta_sim_copy_add_s* sections, uint64_t count) {
  {
    std::lock_guard lock(table().mu);
    // A null list counts as empty whatever the count says.
    table().sections.assign(sections, sections + (sections == nullptr ? 0 : count));
  }
  // The sections not listed keep their block kernels: a memory-copy program
  // beside the listed sections still moves its data.
  zunta_sim::set_section_hook({count == 0 || sections == nullptr ? nullptr : copy_add, nullptr, listed});
}

}  // extern "C"

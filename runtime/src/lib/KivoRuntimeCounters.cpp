// Hardware performance counters: one by unit and register, one the DBN
// names, or all of a section's counters of one type.
#include <string_view>

#include "compiler/arch_spec/CommonConstants"
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {
namespace {

using dbn_api::Counter;

// Reads hardware performance counters through the device runtime, one 64-bit value per device
// call. A request names a unit either by text and raw register offset or by a counter record of
// the DBN; both are turned into a unit kind and a register id, then into a device unit by hw_unit.
// Section queries look the records up in dbn_properties_->runtime_counters, filter them by type
// and, when values are wanted, go through the single-record read for each one. In mock mode, or
// for a vsnode outside a non-empty resident set, a read gives 0 without reaching the device.
constexpr uint32_t kAgcu = 0, kSwitch = 1, kPmu = 2, kPcu = 3;

// Row and column are cut to 8 bits first and then reduced modulo the tile offsets. With an offset
// of 10, for example, row 13 becomes row 3 of its tile; the tile itself is taken from the tile
// argument, not derived from the row.
zunta_hw_unit_s hw_unit(uint32_t kind, uint32_t vsnode, uint32_t tile, uint32_t row, uint32_t col) {
  // Rows and columns count inside the tile.
  const auto tile_row = static_cast<uint8_t>(static_cast<uint8_t>(row) % qv::spec::tile_row_offset());
  const auto tile_col = static_cast<uint8_t>(static_cast<uint8_t>(col) % qv::spec::tile_col_offset());
  return zunta_hw_unit_s{kind, vsnode, tile, tile_row, tile_col};
}

// ALL is a wildcard of the request: it matches whatever type the counter has.
bool selected(const Counter& counter, Counter::CounterType type) {
  return type == Counter::CounterType::ALL || counter.counter_type == type;
}

// Must stay in step with the unit types that get_counter(const Counter&) maps: a type accepted
// here but not mapped there would reach its KIVO_FATAL.
bool readable(const Counter& counter) {
  return counter.unit_type == Counter::UnitType::PMU || counter.unit_type == Counter::UnitType::PCU;
}

}  // namespace

// Being nested, it may use the runtime's non-public members; it has no state of its own and takes
// the runtime as an argument.
struct KivoRuntime::Counters {
  static uint64_t get_counter(KivoRuntime& r, std::string unit_type, uint32_t vsnode_id, uint32_t tile_id, uint32_t row,
                              uint32_t col, uint32_t csr_offset) {
    uint32_t kind;
    if (unit_type == "AGCU") {
      kind = kAgcu;
    } else if (unit_type == "SWITCH") {
      kind = kSwitch;
    } else if (unit_type == "PMU") {
      kind = kPmu;
    } else if (unit_type == "PCU") {
      kind = kPcu;
    } else {
      // kind has no value on this path, so the code below relies on KIVO_FATAL not returning. The
      // name is checked before the mock test, so a wrong one fails in mock mode as well.
      KIVO_FATAL("Invalid Unit Type!");
    }
    const zunta_hw_unit_s unit = hw_unit(kind, vsnode_id, tile_id, row, col);
    if (r.mock_) return 0;
    const auto& resident = r.parameters_.resident_vsnodes;
    // An empty resident set means no restriction, not that no vsnode is resident.
    if (!resident.empty() && resident.count(vsnode_id) == 0) return 0;
    uint64_t val = 0;
    KIVO_ASSERT_AS(
        r.zunta_rt_->zunta_get_counters(r.runtime_context_.get(), &unit, 1, &csr_offset, &val) == ZUNTA_SUCCESS,
        "zunta_rt_->zunta_get_counters(runtime_context_.get(), &hw_unit, 1, &csr_offset, &val) == "
        "ZUNTA_SUCCESS",
        "Failed to retreive perf counters");
    return val;
  }

  static uint64_t get_counter(KivoRuntime& r, const Counter& counter) {
    uint32_t id;
    uint32_t kind;
    if (counter.unit_type == Counter::UnitType::PCU) {
      kind = kPcu;
      // The record's counter number is translated to a register id, not passed on: on a PCU 7
      // gives 1 and any other number gives 16.
      id = counter.counter_num == 7 ? 1 : 16;
    } else if (counter.unit_type == Counter::UnitType::PMU) {
      kind = kPmu;
      // On a PMU 8 gives 0, 9 gives 1 and any other number gives 12, so the same number can mean
      // different ids on the two unit kinds.
      id = counter.counter_num == 8 ? 0 : counter.counter_num == 9 ? 1 : 12;
    } else {
      KIVO_FATAL("Encountered Unsupported Counter Type!");
    }
    const zunta_hw_unit_s unit = hw_unit(kind, counter.vsnode_id, counter.vstile_id, counter.row, counter.col);
    if (r.mock_) return 0;
    const auto& resident = r.parameters_.resident_vsnodes;
    if (!resident.empty() && resident.count(counter.vsnode_id) == 0) return 0;
    uint64_t val = 0;
    KIVO_ASSERT_AS(r.zunta_rt_->zunta_get_counters(r.runtime_context_.get(), &unit, 1, &id, &val) == ZUNTA_SUCCESS,
                   "zunta_rt_->zunta_get_counters(runtime_context_.get(), &hw_unit, 1, &id, &val) == ZUNTA_SUCCESS",
                   "Failed to retreive perf counters");
    return val;
  }

  // A section the DBN records no counters for has none: 0 and an empty map.
  static uint64_t num_counters_of_type(const KivoRuntime& r, int section_id, Counter::CounterType type) {
    auto found = r.dbn_properties_->runtime_counters.find(static_cast<uint32_t>(section_id));
    if (found == r.dbn_properties_->runtime_counters.end()) return 0;
    uint64_t n = 0;
    // Counts records on unreadable units too, so a non-zero count does not promise that
    // get_counters succeeds for the same section and type.
    for (const Counter& counter : found->second) n += selected(counter, type) ? 1 : 0;
    return n;
  }

  static qv::Result<std::map<std::string, uint64_t>> get_counters(KivoRuntime& r, int section_id,
                                                                  Counter::CounterType type) {
    std::map<std::string, uint64_t> values;
    auto found = r.dbn_properties_->runtime_counters.find(static_cast<uint32_t>(section_id));
    if (found == r.dbn_properties_->runtime_counters.end()) return values;
    // The DBN may list counters of every unit kind; reading one the device
    // cannot read would end the process, so the request is refused whole.
    for (const Counter& counter : found->second) {
      // Only selected counters can cause the refusal; an unreadable one of another type does not
      // block the request.
      if (selected(counter, type) && !readable(counter)) {
        return qv::Error("Counter \"{}\" of section {} is on a unit of type {}, whose counters cannot be read",
                         counter.name, section_id, counter.unit_type);
      }
    }
    for (const Counter& counter : found->second) {
      if (!selected(counter, type)) continue;
      const uint64_t value = get_counter(r, counter);
      const std::string key = qv::format(
          "[{}(vs:{} vt:{} r:{} c:{})]: {}", counter.unit_type, counter.vsnode_id, counter.vstile_id,
          static_cast<uint32_t>(static_cast<uint8_t>(counter.row) % qv::spec::tile_row_offset()),
          static_cast<uint32_t>(static_cast<uint8_t>(counter.col) % qv::spec::tile_col_offset()), counter.name);
      // The key uses the folded row and column, as the device unit does. Records that agree in
      // unit, folded position and name share one entry, and the last one read stays.
      values[key] = value;
    }
    return values;
  }
};

// --- The members, forwarded --------------------------------------------------

uint64_t KivoRuntime::get_counter(std::string unit_type, uint32_t vsnode_id, uint32_t tile_id, uint32_t row,
                                  uint32_t col, uint32_t csr_offset) {
  return Counters::get_counter(*this, std::move(unit_type), vsnode_id, tile_id, row, col, csr_offset);
}

uint64_t KivoRuntime::get_counter(const Counter& counter) {
  return Counters::get_counter(*this, counter);
}

uint64_t KivoRuntime::num_counters_of_type(int section_id, Counter::CounterType type) const {
  return Counters::num_counters_of_type(*this, section_id, type);
}

qv::Result<std::map<std::string, uint64_t>> KivoRuntime::get_counters(int section_id, Counter::CounterType type) {
  return Counters::get_counters(*this, section_id, type);
}

}  // namespace kivo::runtime

// A section bitfile image for device-program-control tests and the register
// values a state should leave in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/dbn/tests/BitfileFields.h"
#include "dbn/dbn_device_program_control"

namespace dbn_utils::testing {

using Position = DeviceProgramControlPosition;
using Stages = DeviceProgramControlStages;
using State = DeviceProgramControlBitfileState;

// Large enough for the registers the operations write on every generation.
constexpr size_t kImageBytes = 256 * 1024;

inline uint32_t FirstAgcu(uint16_t target) { return target == 5 ? 4100 : target >= 3 ? 4099 : 4103; }

struct Image {
  uint16_t target;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kImageBytes, 0);

  explicit Image(uint16_t t) : target(t) {}
  void* data() { return bytes.data(); }
  uint64_t Agcu(uint64_t reg) const { return ReadRegister(target, bytes.data(), FirstAgcu(target), uint32_t(reg)); }
  uint64_t Switch00(uint64_t reg) const { return ReadRegister(target, bytes.data(), 0, uint32_t(reg)); }
};

inline dbn2_0_0::DbnTargetDev Target(uint16_t t) { return static_cast<dbn2_0_0::DbnTargetDev>(t); }

}  // namespace dbn_utils::testing

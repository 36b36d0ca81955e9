// Builders for the answers a scripted management service gives: platform
// information and hardware inventories, healthy or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/src/qvml/protos/qvml_rpc.pb.h"

namespace qv::testing::qvml_inventory {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

struct Dimm {
  uint64_t size = 0;  // bytes
  ::qvml::v4::InventoryState state = ::qvml::v4::PRESENT;
  std::string serial{};
  bool has_info = true;  // false: the DIMM carries no `info` at all (reads as ABSENT)
};

struct DdrChannel {
  uint32_t number = 0;
  std::vector<Dimm> dimms{};
};

struct HbmModule {
  uint32_t relative_id = 0;
  uint64_t capacity = 0;  // bytes
};

struct Lvu {
  uint32_t id = 0;
  ::qvml::v4::InventoryState state = ::qvml::v4::PRESENT;
  std::vector<DdrChannel> ddr{};
  std::vector<HbmModule> hbm{};
};

struct Xlvu {
  uint32_t id = 0;
  ::qvml::v4::InventoryState state = ::qvml::v4::PRESENT;
  std::string serial{};
  std::vector<Lvu> lvus{};
};

// An inventory answer holding exactly these units, in this order.
::qvml::v4::QvmlNodeData make_inventory(const std::vector<Xlvu>& xlvus);

// A healthy host: `xlvus` present units of `lvus_per_xlvu` present chips; each
// chip has `ddr_channels` channels with one present DIMM of `dimm_size` bytes
// and `hbm_modules` HBM modules of `hbm_capacity` bytes.
::qvml::v4::QvmlNodeData uniform_inventory(uint32_t xlvus, uint32_t lvus_per_xlvu, uint32_t ddr_channels,
                                           uint64_t dimm_size, uint32_t hbm_modules, uint64_t hbm_capacity);

// A platform-information answer naming `platform_name`.
::qvml::v4::SystemPlatformInfo platform_info(const std::string& platform_name);

}  // namespace qv::testing::qvml_inventory

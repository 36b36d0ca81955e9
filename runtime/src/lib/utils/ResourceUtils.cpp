/*
 * Settles which chip generation the process runs as, and how much DDR a vsnode and HBM a pool may
 * use. The generation comes from a mock variable in the environment or else from a QVML platform
 * query, and is fixed once in ArchSpec. Both size queries go through live_inventory, which fixes
 * the generation first and then fetches the hardware inventory. In mock mode, or when that query
 * fails, they return defaults, and the DDR default depends on the generation.
 */
#include "runtime/src/lib/utils/ResourceUtils"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/CommonConstants"
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/qvml/QvmlChannel.h"
#include "runtime/src/qvml/QvmlQuery.h"

namespace kivo::runtime::utils {
namespace {

using qvml_client::QvmlCallFailure;
using qvml_client::QvmlServiceErrors;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The mock value and the variable it comes from (null when neither is set).
struct MockValue {
  // Points at one of the literals in mock_setting, so it needs no owner.
  const char* variable = nullptr;
  std::string value;
};

// The first variable that is set wins, even when it is set to an empty string; the second is then
// not read, and mock mode is off.
MockValue mock_setting() {
  for (const char* variable : {"TORCH_LVU_JIT_MOCK", "KIVO_RUNTIME_MOCK"}) {
    if (const char* value = std::getenv(variable)) return {variable, value};
  }
  return {};
}

std::string mock_value() { return mock_setting().value; }

// Reads the environment on each call, so the answer follows later changes to the variables, unlike
// the generation, which stays as first set.
bool mock_mode() { return !mock_value().empty(); }

// Names must match exactly. Two platforms may share a generation, as the two QV3 entries do.
const std::unordered_map<std::string, std::string>& platform_to_arch() {
  static const std::unordered_map<std::string, std::string> table = {
      {"Stackform QV1-8", "qv1"},
      {"Stackform QV2-8", "qv2"},
      {"Stackform QV3-8", "qv3"},
      {"Stackform QV3-16", "qv3"},
      {"Stackform QV4-16", "qv4"},
  };
  return table;
}

// Returns the generation's name, or an empty string with the reason in `error`. Errors reported by
// the service are told apart from a call that failed; a failure without call details gets code -1
// and its general text.
std::string detect_hardware_arch(std::string& error) {
  auto info = qvml_client::query_system_platform_info();
  if (!info.is_ok()) {
    const qv::Error& failure = *info.error();
    if (const auto* errors = failure.find_payload<QvmlServiceErrors>()) {
      error = "QVML GetSystemPlatformInfo reported errors: " + qvml_client::join_errors(errors->details);
    } else {
      const auto* call = failure.find_payload<QvmlCallFailure>();
      error = qv::format("Failed to detect hardware architecture: QVML GetSystemPlatformInfo failed ({}): {}",
                         call != nullptr ? call->code : -1,
                         call != nullptr ? call->message : qv::format("{}", failure));
    }
    return {};
  }
  auto found = platform_to_arch().find(info->platform_name());
  if (found == platform_to_arch().end()) {
    error = "Unsupported hardware platform: \"" + info->platform_name() + "\"";
    return {};
  }
  return found->second;
}

// Logs the cause of a failure itself, so callers only have to choose what to use instead.
std::optional<::qvml::v4::QvmlNodeData> get_static_resource_from_qvml() {
  auto inventory = qvml_client::query_static_resource();
  if (!inventory.is_ok()) {
    const qv::Error& failure = *inventory.error();
    if (const auto* errors = failure.find_payload<QvmlServiceErrors>()) {
      KIVO_ERROR("QVML GetStaticResource reported errors: {}", qvml_client::join_errors(errors->details));
    } else {
      const auto* call = failure.find_payload<QvmlCallFailure>();
      KIVO_ERROR("Failed to retrieve static resources from QVML ({}): {}", call != nullptr ? call->code : -1,
                 call != nullptr ? call->message : qv::format("{}", failure));
    }
    return std::nullopt;
  }
  KIVO_DEBUG("Retrieved static resources from QVML...");
  return std::move(*inventory);
}

bool present(const ::qvml::v4::ComponentInformation& info) {
  return info.inv_state() == ::qvml::v4::InventoryState::PRESENT;
}

// 512 GiB on major version 4 and 768 GiB on the others; the generation must be set before this is
// called.
uint64_t default_ddr_per_vsnode() { return qv::spec::arch_version().major == 4 ? 512 * kGiB : 768 * kGiB; }

// The factor makes this zero on a generation without HBM support.
uint64_t default_hbm_per_pool() {
  return 4 * kGiB * qv::spec::hbm_support_present();
}

// The summed size of an LVU's present DIMMs; nothing when the sum does not
// fit in 64 bits.
std::optional<uint64_t> lvu_ddr_sum(const ::qvml::v4::QvmlLvuData& lvu) {
  // Stays 0 when no DIMM is present, which the caller takes as a real size and not as a failure.
  uint64_t physical_ddr = 0;
  for (const auto& channel : lvu.memory().ddr_memory()) {
    KIVO_TRACE("      DDRCH: {}", channel.ddrch_num());
    for (const auto& dimm : channel.dimm()) {
      if (!present(dimm.info())) {
        KIVO_TRACE("        Dimm not present!");
        continue;
      }
      KIVO_TRACE("        Dimm size: {}\tSerial: {}", dimm.size(), dimm.info().ser_num());
      // The builtin reports a sum that does not fit, and the wrapped value it stores is dropped by
      // returning at once.
      if (__builtin_add_overflow(physical_ddr, dimm.size(), &physical_ddr)) return std::nullopt;
    }
  }
  return physical_ddr;
}

}  // namespace

namespace {

// What to do when the management service gave no generation: where it was
// asked, how to name another one, and how to run without it.
std::string without_generation_hint() {
  // Opens with a space and a bracket because it is appended directly to an error message.
  return qv::format(
      " (the management service was asked at \"{}\"; QVML_SERVER names its target, as host:port or "
      "unix:///path/to/socket, and KIVO_RUNTIME_MOCK set to a chip name (qv1, qv2, qv3 or qv4) runs in mock "
      "mode, without the service or a device)",
      qvml_client::qvml_channel_target());
}

}  // namespace

// On success the value tells whether mock mode is on: true for a mocked chip, false for real
// hardware. Failures come back as errors, so the caller decides whether the process can go on.
qv::Result<bool> try_set_arch_info() {
  const MockValue setting = mock_setting();
  const std::string& mock = setting.value;
  // A generation that is already set is kept and neither parsed nor queried again; only the mock
  // state is reported.
  if (qv::spec::ArchSpec::is_arch_set()) return !mock.empty();
  std::string error;
  // The service is asked only without a mock value, so mock mode works where no service runs.
  const std::string product = mock.empty() ? detect_hardware_arch(error) : mock;
  if (product.empty()) return qv::Error("{}{}", error, without_generation_hint());
  const qv::spec::ArchVersion version = qv::spec::ArchVersion::expect_parse(product, error);
  // A name can be found and still not parse. The message then blames the variable for a mocked
  // name, and adds the service hint for a detected one.
  if (version == qv::spec::ArchVersion::vUndefined) {
    // The parse message speaks of a tool's option; say which variable held the name.
    if (!mock.empty()) return qv::Error("{} names no chip: {}", std::string_view(setting.variable), error);
    return qv::Error("{}{}", error, without_generation_hint());
  }
  qv::spec::ArchSpec::set_arch(version);
  return !mock.empty();
}

// The variant for callers that cannot go on without a generation: a failure is fatal and shows the
// first message of the error. The value is read after that, so the fatal log must not return.
bool set_arch_info() {
  qv::Result<bool> fixed = try_set_arch_info();
  if (!fixed.is_ok()) KIVO_FATAL("{}", fixed.error()->messages().front());
  return *fixed;
}

namespace {

// The static inventory from QVML, or nothing when mocked or when the query
// fails; a failure is warned about, naming the default `fallback` used instead.
std::optional<::qvml::v4::QvmlNodeData> live_inventory(const char* fallback) {
  // Comes before the mock check because the callers' defaults read the generation, also when
  // nothing is queried.
  set_arch_info();
  if (mock_mode()) return std::nullopt;
  auto inventory = get_static_resource_from_qvml();
  if (!inventory.has_value()) KIVO_WARN("QVML query failed; falling back to default {}.", fallback);
  return inventory;
}

}  // namespace

// Takes the DDR of one LVU as the size, after checking that the LVUs of every usable XLVU agree on
// it. DIMMs that are absent do not count towards the sum.
uint64_t available_ddr_per_vsnode() {
  auto inventory = live_inventory("DDR size per vsnode");
  if (!inventory.has_value()) return default_ddr_per_vsnode();
  std::optional<uint64_t> lvu_ddr_size;
  for (const auto& xlvu : inventory->xlvu()) {
    bool all_present = true;
    // One absent LVU rules out its whole XLVU, so a partly fitted one cannot trip the equal size
    // check below.
    for (const auto& lvu : xlvu.lvu()) all_present = all_present && present(lvu.info());
    if (!all_present) {
      KIVO_TRACE("  XLVU {} not present!", xlvu.xlvu_id());
      continue;
    }
    KIVO_TRACE("  XLVU: {}\tInv State: {}\tSerial: {}", xlvu.xlvu_id(), static_cast<int>(xlvu.info().inv_state()),
               xlvu.info().ser_num());
    for (const auto& lvu : xlvu.lvu()) {
      KIVO_TRACE("    LVU: {}", lvu.lvu_id());
      const std::optional<uint64_t> summed = lvu_ddr_sum(lvu);
      if (!summed.has_value()) {
        // Wrapped, the sum could match another LVU's and pass for a real size.
        KIVO_ERROR("QVML GetStaticResource reported more DDR on LVU {} than 64 bits can count", lvu.lvu_id());
        KIVO_WARN("QVML query failed; falling back to default DDR size per vsnode.");
        return default_ddr_per_vsnode();
      }
      const uint64_t physical_ddr = *summed;
      KIVO_TRACE("    Total DDR: {}", physical_ddr);
      // The first LVU sets the size that the later ones are held to.
      if (!lvu_ddr_size.has_value()) {
        lvu_ddr_size = physical_ddr;
      } else {
        KIVO_ASSERT_AS(lvu_ddr_size.value() == physical_ddr, "lvu_ddr_size.value() == physical_ddr",
                       "Unsupported HW configuration: not all LVUs have the same amount of DDR!");
      }
    }
  }
  // Fails when no XLVU was usable. That differs from a failed query, which has already returned
  // the default.
  KIVO_ASSERT_AS(lvu_ddr_size.has_value(), "lvu_ddr_size.has_value()", "No LVUs reported by QVML!");
  uint64_t size = lvu_ddr_size.value();
  // This version gets half of the LVU's memory: 768 GiB becomes 384 GiB.
  if (qv::spec::arch_version() == qv::spec::ArchVersion::v2_1_0) size >>= 1;
  return size;
}

// Follows the DDR query with two differences: an XLVU is judged by its own state and not by that
// of its LVUs, and finding no module is allowed and gives 0.
uint64_t available_hbm_per_pool() {
  auto inventory = live_inventory("HBM size per pool");
  if (!inventory.has_value()) return default_hbm_per_pool();
  std::optional<uint64_t> hbm_module_size;
  for (const auto& xlvu : inventory->xlvu()) {
    if (!present(xlvu.info())) {
      KIVO_TRACE("  XLVU {} not present!", xlvu.xlvu_id());
      continue;
    }
    KIVO_TRACE("  XLVU: {}\tInv State: {}\tSerial: {}", xlvu.xlvu_id(), static_cast<int>(xlvu.info().inv_state()),
               xlvu.info().ser_num());
    for (const auto& lvu : xlvu.lvu()) {
      KIVO_TRACE("    LVU: {}", lvu.lvu_id());
      for (const auto& hbm : lvu.memory().hbm_memory()) {
        KIVO_TRACE("      HBM: {}\tMemory size: {}", hbm.lvu_relative_id(), hbm.capacity());
        if (!hbm_module_size.has_value()) {
          hbm_module_size = hbm.capacity();
        } else {
          // One size stands for all pools, so a module of another capacity ends in the assertion
          // and is not averaged or ignored.
          KIVO_ASSERT_AS(hbm_module_size.value() == hbm.capacity(), "hbm_module_size.value() == hbm.capacity()",
                         "Unsupported HW configuration: not all HBM modules are the same size!");
        }
      }
    }
  }
  // A pool gets a quarter of a module, so 16 GiB gives 4 GiB.
  return hbm_module_size.value_or(0) >> 2;
}

}  // namespace kivo::runtime::utils

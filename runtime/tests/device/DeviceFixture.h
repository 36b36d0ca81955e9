// What the device binding tests share: the bound simulated device, its
// test hooks, a stand-in for the runtime that owns device schedules, and the
// comparison of assertion output.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/device/CompatibleZuntaRuntime"
#include "runtime/src/lib/device/DeviceScheduleHost"

namespace kivo::runtime::device_test {

// The table bound once per test process for the newest device runtime.
inline utils::CompatibleZuntaRuntime& bound_runtime() {
  static utils::CompatibleZuntaRuntime* rt = utils::get_compatible_zunta_runtime({4, 12, 5}).release();
  return *rt;
}

inline ZuntaSimHooks& sim() {
  static ZuntaSimHooks hooks = [] {
    bound_runtime();
    ZuntaSimHooks h;
    EXPECT_TRUE(h.find());
    return h;
  }();
  return hooks;
}

// Source lines in assertion output change with every edit; compare them as "N".
inline std::string without_line_numbers(const std::string& text) {
  static const std::regex line(R"((\.cpp|/[A-Za-z]+):[0-9]+\])");
  return std::regex_replace(text, line, "$1:N]");
}

inline std::string assertion(const std::string& file, const std::string& condition, const std::string& message) {
  return "[kivo_runtime] [error]: Assert failed: [" + file + ":N] " + condition + "\n[kivo_runtime] [error]: " +
         message + "\n";
}

// The runtime, as far as device schedules see it.
class TestHost : public DeviceScheduleHost {
 public:
  explicit TestHost(bool mock = false) : mock_(mock) {}

  bool mock() const override { return mock_; }
  utils::CompatibleZuntaRuntime* zunta_runtime() const override { return mock_ ? nullptr : &bound_runtime(); }
  zunta_context_t device_context() const override { return context; }
  const utils::Version& target_zunta_runtime_version() const override { return version; }
  const std::unordered_map<std::string, uint32_t>& argin_indices() const override { return argins; }
  void profile_begin(std::string_view name) override { events.push_back("B " + std::string(name)); }
  void profile_end(std::string_view name) override { events.push_back("E " + std::string(name)); }

  bool mock_;
  zunta_context_t context = nullptr;
  utils::Version version{4, 12, 5};
  std::unordered_map<std::string, uint32_t> argins;
  std::vector<std::string> events;
};

// A device session on the simulated device for each test.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim().zunta_sim_reset(), ZUNTA_SUCCESS);
    host_.context = bound_runtime().zunta_create("program.dbn", nullptr, nullptr, 0, 4, 8);
    ASSERT_NE(host_.context, nullptr);
  }
  void TearDown() override {
    sim().zunta_sim_enable_call_log(false);
    sim().zunta_sim_set_section_hook(nullptr, nullptr);
    EXPECT_EQ(bound_runtime().zunta_destroy(host_.context), ZUNTA_SUCCESS);
  }

  std::string call_log() {
    std::string log(sim().zunta_sim_call_log(nullptr, 0), '\0');
    sim().zunta_sim_call_log(log.data(), log.size());
    return log;
  }
  void start_call_log() {
    sim().zunta_sim_clear_call_log();
    sim().zunta_sim_enable_call_log(true);
  }

  utils::CompatibleZuntaRuntime& rt() { return bound_runtime(); }
  zunta_context_t ctx() { return host_.context; }

  TestHost host_;
};

}  // namespace kivo::runtime::device_test

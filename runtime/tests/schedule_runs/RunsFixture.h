// Programs that run: schedules with address argins bound to allocated
// memory, on generation jy (the one with random-number argins), started in
// mock mode or on the simulated device.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "runtime/src/lib/utils/Rng"
#include "runtime/tests/kivo_runtime/RuntimeFixture.h"

namespace kivo::runtime::test {

inline std::string error_text(const qv::Error& error) {
  const std::string* text = error.payload_if<std::string>();
  return text != nullptr ? *text : "<no text>";
}

template <typename T>
std::string error_of(const qv::Result<T>& result) {
  return result.is_ok() ? "<ok>" : error_text(*result.error());
}

// A user argin; returns its index.
inline uint32_t UserArgin(ProgramBuilder& b, const std::string& name,
                          fx::DbnArginAnnotation annotation = fx::DbnArginAnnotation::NONE, uint32_t section = 0) {
  fx::Argin argin;
  argin.name = name;
  argin.annotation = annotation;
  argin.destinations = {{0, 0, section}};
  b.p.argins.push_back(argin);
  return static_cast<uint32_t>(b.p.argins.size() - 1);
}

// "x" (4 words at DDR 0) in, "y" (4 words at DDR 512) out, section 0 in
// one instruction of the main schedule, argin "bias" added by the section.
struct CopyProgram {
  ProgramBuilder b;
  uint32_t x = 0, y = 0;
  fx::SectionCallArg x_arg, y_arg;
  uint32_t bias = 0;

  CopyProgram() {
    b.p.target = fx::DbnTargetDev::JY;
    x = b.Symbol("x", {4}, 0);
    y = b.Symbol("y", {4}, 512);
    x_arg = b.Arg(x, 0);
    y_arg = b.Arg(y, 1);
    bias = UserArgin(b, "bias");
    b.p.main_schedule.CallSection({0, {x_arg, y_arg}});
  }

  // The simulated device's section 0 copies x to y adding "bias".
  zunta_sim_copy_add_s section() const {
    return zunta_sim_copy_add_s{0, 0, x_arg.argin_id_lo, x_arg.argin_id_hi, y_arg.argin_id_lo, y_arg.argin_id_hi,
                                bias, 4, ZUNTA_SIM_NO_ARGIN, ZUNTA_SIM_NO_ARGIN};
  }
};

class RunsTest : public RuntimeTest {
 protected:
  static void SetUpTestSuite() {
    if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv3"));
  }
  void SetUp() override {
    ASSERT_EQ(sim().zunta_sim_reset(), ZUNTA_SUCCESS);
    sim().zunta_sim_clear_call_log();
  }
  void TearDown() override {
    sim().zunta_sim_enable_call_log(false);
    sim().zunta_sim_set_section_hook(nullptr, nullptr);
  }

  KivoRuntimeParameters RunParams() {
    KivoRuntimeParameters params = Params();
    params.hbm_scratch = true;  // both scratch kinds installed: schedules can finalise
    return params;
  }

  // Allocates every logical tensor of `s`.
  static void AllocateAll(KivoSchedule& s, KivoAllocator& allocator) {
    for (const std::string& name : s.logical_tensors()) {
      auto made = s.allocate_tensor(allocator, name);
      ASSERT_TRUE(made.is_ok()) << qv::format("{}", *made.error());
    }
  }

  static uint64_t address_of(const KivoSchedule& s, const std::string& name) {
    auto t = s.tensor(name);
    EXPECT_TRUE(t.is_ok());
    return t.is_ok() ? t->allocations[0]->address() : 0;
  }

  // The argin value the device holds for an instruction.
  static uint32_t device_argin(const KivoRuntime& runtime, const char* schedule, uint32_t instruction, uint32_t id) {
    uint32_t value = 0;
    EXPECT_EQ(sim().zunta_sim_schedule_instruction_argin(runtime.device_context(), schedule, instruction, id, &value),
              ZUNTA_SUCCESS);
    return value;
  }

  static size_t count_calls(const std::string& name) {
    const std::string log = call_log();
    size_t n = 0;
    for (size_t at = log.find(name); at != std::string::npos; at = log.find(name, at + 1)) ++n;
    return n;
  }
};

}  // namespace kivo::runtime::test

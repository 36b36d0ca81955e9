// The generation classes themselves: the objects the other tests use, and
// computed constants, which follow their source accessor through the virtual
// interface in a derived class and stay defined for any width. (This is the
// one test file that includes the generation classes' declarations, which
// are slow to compile.)
#include "compiler/arch_spec/tests/constants/ConstantsTestSupport.h"

#include <cstdint>
#include <regex>

#include "compiler/arch_spec/gen/Generations"

namespace qv::spec::constants_test {

const Generations& generations() {
  static const QoConstants* qo = new QoConstants;
  static const QotConstants* qot = new QotConstants;
  static const JyConstants* jy = new JyConstants;
  static const JyeConstants* jye = new JyeConstants;
  static const Generations objects{*qo, *qot, *jy, *jye};
  return objects;
}

std::string FatalLinePattern(const std::string& message) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return "F[0-9]+\\[[^\\]\n]*\\] " + std::regex_replace(message, special, R"(\$&)") + "\n";
}

bool StartsWithFatalLine(const std::string& text, const std::string& message) {
  return std::regex_search(text, std::regex("^" + FatalLinePattern(message)));
}

::testing::AssertionResult EndsWithFatal(const std::function<void()>& body, const std::string& message) {
  qv::testing::ChildResult child = qv::testing::RunInChild(body);
  if (!child.exited) {
    return ::testing::AssertionFailure() << "child killed by signal " << child.signal << "; stderr:\n" << child.err;
  }
  if (child.exit_code != 1) {
    return ::testing::AssertionFailure() << "exit status " << child.exit_code << "; stderr:\n" << child.err;
  }
  if (!StartsWithFatalLine(child.err, message)) {
    return ::testing::AssertionFailure() << "stderr does not start with the Fatal line \"" << message
                                         << "\":\n" << child.err;
  }
  if (!child.out.empty()) return ::testing::AssertionFailure() << "unexpected stdout: " << child.out;
  return ::testing::AssertionSuccess();
}

}  // namespace qv::spec::constants_test

namespace qv::spec {
namespace {

struct CounterWidth : QoConstants {
  explicit CounterWidth(arch_const_t width) : width(width) {}
  arch_const_t pcu_ctrchain_ctr_width() const override { return width; }
  arch_const_t width;
};

struct PmuWidths : QoConstants {
  arch_const_t pmu_ctr_max_width() const override { return 12; }
  arch_const_t pmu_ctr_stride_width() const override { return 3; }
  size_t pmu_datapath_bits() const override { return 64; }
  arch_const_t pmu_regs() const override { return 10; }
};

TEST(ComputedConstants, FollowTheirSourceInADerivedClass) {
  const CounterWidth sixteen(16);
  EXPECT_EQ(sixteen.pcu_counter_max_max(), 65535u);
  EXPECT_EQ(sixteen.pcu_counter_stride_max(), 65535u);
  const PmuWidths pmu;
  EXPECT_EQ(pmu.pmu_counter_max_max(), 4095u);
  EXPECT_EQ(pmu.pmu_counter_stride_max(), 7u);
  EXPECT_EQ(pmu.pmu_datapath_max_value(), UINT64_MAX);
  EXPECT_EQ(pmu.pmu_total_regs(), 12u);
}

// Widths of 64 and more saturate to all ones; 0 gives an empty mask.
TEST(ComputedConstants, MaskWidthsAtAndBeyondTheArithmetic) {
  EXPECT_EQ(CounterWidth(0).pcu_counter_max_max(), 0u);
  EXPECT_EQ(CounterWidth(1).pcu_counter_max_max(), 1u);
  EXPECT_EQ(CounterWidth(63).pcu_counter_max_max(), UINT64_MAX >> 1);
  EXPECT_EQ(CounterWidth(64).pcu_counter_max_max(), UINT64_MAX);
  EXPECT_EQ(CounterWidth(65).pcu_counter_stride_max(), UINT64_MAX);
  EXPECT_EQ(CounterWidth(UINT64_MAX).pcu_counter_max_max(), UINT64_MAX);
}

// Generation jye forms its PMU stride maximum in 32-bit arithmetic.
TEST(ComputedConstants, JyeStrideMaskIs32Bit) {
  struct Stride : JyeConstants {
    explicit Stride(arch_const_t width) : width(width) {}
    arch_const_t pmu_ctr_stride_width() const override { return width; }
    arch_const_t width;
  };
  EXPECT_EQ(Stride(24).pmu_counter_stride_max(), 16777215u);
  EXPECT_EQ(Stride(31).pmu_counter_stride_max(), 0x7FFFFFFFu);
  EXPECT_EQ(Stride(32).pmu_counter_stride_max(), 0xFFFFFFFFu);
  EXPECT_EQ(Stride(40).pmu_counter_stride_max(), 0xFFFFFFFFu);
  // The other jye maxima are 64-bit.
  struct Width : JyeConstants {
    arch_const_t pmu_ctr_max_width() const override { return 40; }
  };
  EXPECT_EQ(Width().pmu_counter_max_max(), (uint64_t{1} << 40) - 1);
}

// jy and jye answer pmu_total_regs with a fixed number, not from pmu_regs.
TEST(ComputedConstants, JyTotalRegsIsFixed) {
  struct Regs : JyConstants {
    arch_const_t pmu_regs() const override { return 10; }
  };
  EXPECT_EQ(Regs().pmu_total_regs(), 8u);
}

}  // namespace
}  // namespace qv::spec

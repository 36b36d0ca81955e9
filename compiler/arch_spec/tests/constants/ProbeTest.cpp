// The test probe prints any named constant, feature or constraint of a
// product, and stops like the library does for an undefined one.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/constants/ConstantsTestSupport.h"

namespace qv::spec::constants_test {
namespace {

// Without the environment variable the path is relative to the current directory, so the tests
// then have to be started from the directory that contains bin.
std::string ProbePath() {
  const char* dir = std::getenv("QV_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/arch_spec_constants_probe";
}

// The arguments are taken by value because execv wants writable char pointers. `argv` holds only
// pointers into `path` and `args`, so both must stay alive and unchanged until the call.
qv::testing::ChildResult RunProbe(std::vector<std::string> args) {
  return qv::testing::RunInChild([&] {
    std::string path = ProbePath();
    std::vector<char*> argv{path.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    // Reached only if execv fails, since a successful call does not return. No test here expects
    // 127, so a probe that cannot be started shows up as a wrong exit code.
    std::_Exit(127);
  });
}

TEST(ConstantsProbe, PrintsValuesOfEveryKind) {
  // Doubles appear in their shortest form, fixed or scientific: 107374182400 stays as it is, while
  // 115200000000 becomes 1.152e+11. "QV2" covers the letter case of product names.
  struct Case {
    const char* product;
    const char* name;
    const char* printed;
  } const cases[] = {
      {"qv1", "ddr_bandwidth", "107374182400"},
      {"qv2", "ddr_bandwidth", "71618579660"},
      {"QV2", "num_chips_per_host", "16"},
      {"qv3", "tile_col_offset", "11"},
      {"qv4", "tile_col_offset", "10"},
      {"qv1", "cycle_time", "7.1428571428e-10"},
      {"qv4", "rng_capacity", "4294967295"},
      {"qv1", "pmu_total_regs", "8"},
      {"qv1", "agcu_rows", "{7, 23}"},
      {"qv2", "parallel_bitfile_fcmu_padding_location", "{{}}"},
      {"qv3", "reduce_operand_to_hbm_submodule", "{{0, -1}, {1, 0}, {0, 4}, {1, 4}, {0, 1}, {1, 1}, {0, 5}, {1, 5}}"},
      {"qv3", "pcu_systolic_dotp_datatype", "{\"INT8\", \"UINT8\"}"},
      {"qv3", "die_rotation", "{false, true}"},
      {"qv4", "program_ctrl_trigger_last_value", "135"},
      {"qv1", "hbm_support", "{false, {}, 0, 0, 0, 0, 0, 0}"},
      {"qv3", "hbm_support", "{true, {1.8432e+12, 1.3824e+12}, 4, 240, 1.152e+11, 4294967296, 2, 4}"},
      {"qv4", "pcu_output_throttle", "{true, 255}"},
      {"qv3", "pcu_jy_216_timing_flop", "{true, 1}"},
      {"qv4", "fp32_unaligned_macc_with_input_b_reuse_requires_padding", "16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + c.name);
    qv::testing::ChildResult r = RunProbe({c.product, c.name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.printed) + "\n");
  }
  qv::testing::ChildResult several = RunProbe({"qv4", "num_tiles", "num_agcus_per_tile", "vector_size_in_bytes"});
  EXPECT_EQ(several.out, "4\n8\n64\n");
}

TEST(ConstantsProbe, UndefinedAndUnknownNames) {
  qv::testing::ChildResult undefined = RunProbe({"qv1", "vector_size_in_bytes", "d2d_pln_bandwidth"});
  EXPECT_EQ(undefined.exit_code, 1);
  // The probe flushes after each value, so the 64 is already written when the second name ends the
  // process.
  EXPECT_EQ(undefined.out, "64\n");
  EXPECT_TRUE(StartsWithFatalLine(undefined.err, NotImplemented("d2d_pln_bandwidth"))) << undefined.err;
  qv::testing::ChildResult unknown = RunProbe({"qv1", "no_such_constant"});
  // The probe itself returns 2 for a name found in none of its tables; the 1 above comes from the
  // library's own failure.
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "unknown name: no_such_constant\n");
}

TEST(ConstantsProbe, ListsEveryName) {
  qv::testing::ChildResult r = RunProbe({"--list"});
  ASSERT_EQ(r.exit_code, 0);
  size_t lines = 0;
  for (char ch : r.out) lines += ch == '\n';
  // 6451 is 594 plain constants, 5839 encodings and 18 lists; with 114 features and 42 constraints
  // the list has 6607 lines.
  EXPECT_EQ(lines, 6451u + 114u + 42u);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "ag_addr_width");
}

}  // namespace
}  // namespace qv::spec::constants_test

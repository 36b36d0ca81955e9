// Running totals of generated functions: counts, the merged-program limit
// (summed in 64 bits) and malformed definitions.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

fx::Program WithSource(const std::string& source) {
  fx::Program p;
  p.c_functions = source;
  return p;
}

std::string MergedSource(std::initializer_list<std::string> sources) {
  Inputs inputs;
  for (const auto& s : sources) inputs.Add(WithSource(s));
  auto run = RunMerge(inputs);
  EXPECT_TRUE(run.ok) << run.error;
  return run.ok ? run.root().getTopoInfo()[0].getCFunctions().getSource().cStr() : "";
}

TEST(FunctionTotals, LaterInputsMoveByTheLargestNumbersOfEarlierOnes) {
  const std::string merged = MergedSource({"int32_t argin_3(x) {}\nint32_t argin_7(x) {}\nint8_t preface_0(x) {}\n",
                                           "int32_t argin_1(x) {}\nint8_t preface_0(x) {}\nint8_t preface_(x) {}\n"});
  EXPECT_NE(merged.find("int32_t argin_8(x)"), std::string::npos) << merged;
  EXPECT_NE(merged.find("int8_t preface_1(x)"), std::string::npos) << merged;
  // An empty number reads as 0: it moves to the offset itself.
  EXPECT_EQ(merged.find("int8_t preface_(x)"), std::string::npos) << merged;
}

// Every definition and prototype of a later input moves (here by 9, the
// largest argin number before it), numbers growing by a digit or more as
// they move; the text between them stays as it was.
TEST(FunctionTotals, EveryNumberOfALaterInputMovesWhateverItsWidth) {
  std::string first;
  for (int k = 0; k < 10; ++k) first += "int32_t argin_" + std::to_string(k) + "(x) {}\n";
  std::string second;
  std::string expected;
  for (int k = 0; k < 2000; ++k) {
    second += "int32_t argin_" + std::to_string(k) + "(x);\nint8_t preface_" + std::to_string(k % 7) + "(y) {} ";
    expected += "int32_t argin_" + std::to_string(k + 9) + "(x);\nint8_t preface_" + std::to_string(k % 7) + "(y) {} ";
  }
  const std::string merged = MergedSource({first, second});
  ASSERT_GE(merged.size(), expected.size());
  EXPECT_EQ(merged.substr(merged.size() - expected.size()), expected);
}

TEST(FunctionTotals, LimitAppliesToTheWholeMergedProgram) {
  {
    Inputs inputs{WithSource("int32_t argin_60000(x)"), WithSource("int host_func_40000(x)")};
    auto run = RunMerge(inputs);
    EXPECT_TRUE(run.ok) << run.error;
  }
  Inputs inputs{WithSource("int32_t argin_60000(x)"), WithSource("int host_func_40001(x)")};
  auto run = RunMerge(inputs);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "Maximum number of DBN functions exceeded: found 100001, maximum = 100000");
}

TEST(FunctionTotals, NumbersThatWouldWrapIn32BitsAreRefused) {
  // 4294967295 argin functions and one host function sum to 2^32, which a
  // 32-bit total would read as 0.
  Inputs inputs{WithSource("int32_t argin_4294967295(x)\nint host_func_1(x)")};
  auto run = RunMerge(inputs);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "Maximum number of DBN functions exceeded: found 4294967296, maximum = 100000");
  // Far more digits than any integer holds.
  Inputs huge{WithSource("void sym_init_99999999999999999999999999(x)")};
  run = RunMerge(huge);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error.rfind("Maximum number of DBN functions exceeded: found ", 0), 0u) << run.error;
}

TEST(FunctionTotals, MalformedDefinitionsAreRefused) {
  struct Case {
    std::vector<std::string> sources;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"int host_func_12x(void)"}, "Found non-numeric character between 'int host_func_' and '(' in DBN 1 C functions"},
      {{"", "int32_t argin_"}, "Couldn't find '(' after 'int32_t argin_' in DBN 2 C functions"},
  };
  for (const auto& c : cases) {
    Inputs inputs;
    for (const auto& s : c.sources) inputs.Add(WithSource(s));
    auto run = RunMerge(inputs);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.message);
  }
}

}  // namespace
}  // namespace dbn_merge

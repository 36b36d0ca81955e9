// Linked preface groups: the merged parameter list, the generated group
// function's text, and that function compiled and run.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "platform/brel/Executor.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

// The number must equal the function's index in its program, since parameter entries and source
// text are matched by it. The default body writes no output and reports success.
std::string Preface(uint32_t n, const std::string& body = "return 1;") {
  return "int8_t preface_" + std::to_string(n) +
         "(int64_t *in, int64_t n_in, int64_t *out, int64_t n_out, char *msg) { " + body + " }\n";
}

fx::HostAttr Attr(const std::string& name) {
  fx::HostAttr a;
  a.name = name;
  return a;
}

fx::Argin Argin(const std::string& name) {
  fx::Argin a;
  a.name = name;
  return a;
}

// Input 0 function 2 reads host attribute b and writes argin x; input 1
// function 0 reads b and c and writes x. They form one group; input 1's
// `second_output` decides whether they agree.
Inputs Grouped(const std::string& second_output) {
  fx::Program a;
  a.host_attrs = {Attr("a"), Attr("b")};
  a.argins = {Argin("x")};
  // Each entry pairs the host attributes a function reads with the outputs it writes, both as
  // indices into this program's own lists. Function 2 therefore reads index 1, which is b, and
  // writes argin 0, which is x. Functions 0, 1 and 3 share nothing with input 1 and stay outside
  // the group.
  a.preface_funcs = {{{0}, {}}, {{}, {}}, {{1}, {{fx::DbnPrefaceOutputType::ARGIN, 0}}}, {{}, {}}};
  a.c_functions = Preface(0) + Preface(1) + Preface(2, "out[0] = in[0] * 2; return 1;") + Preface(3);
  fx::Program b;
  b.host_attrs = {Attr("b"), Attr("c")};
  b.argins = {Argin("x")};
  // Indices are local to this input: 0 is b here, while input 0 has b at index 1. The merge has to
  // translate them before the two functions can be seen to share b.
  b.preface_funcs = {{{0, 1}, {{fx::DbnPrefaceOutputType::ARGIN, 0}}}};
  b.c_functions = Preface(0, "out[0] = " + second_output + "; return 1;");
  return Inputs{a, b};
}

dbn_merging_options HackOptions() {
  dbn_merging_options options;
  options.hack_prefaces = true;
  options.strip_wasm = true;
  options.link_dbns = true;
  options.linked_host_attr_names = {"b"};
  return options;
}

// The expected text holds the numbering rules of the merge. Input 0's four functions keep numbers
// 0 to 3, input 1's function 0 becomes preface_4, and the group takes the next number, 5. The
// group's inputs are the distinct attributes of its members, b then c, so preface_2 gets only
// inputs[0] and preface_4 gets both. Each member writes to its own array, which lets the shared
// output be compared before anything reaches outputs.
constexpr const char* kGroupFunction =
    "int8_t preface_5(int64_t *inputs, int64_t len_inputs_dim_0, int64_t *outputs, int64_t len_outputs_dim_0, char "
    "error_msg[255]) {\n"
    "  int64_t err_i;\n"
    "  err_i = 0;\n"
    "  error_msg[((int32_t) err_i)] = 0;\n"
    "  if (!(len_inputs_dim_0 == 2)) {\n"
    "    err_i = append_str((char*)error_msg, 255, err_i, (char*)\"Unexpected number of linked preface inputs. Expect 2 "
    "but got \", 58);\n"
    "    err_i = append_int((char*)error_msg, 255, err_i, len_inputs_dim_0);\n"
    "    return 0;\n"
    "  }\n"
    "  if (!(len_outputs_dim_0 == 1)) {\n"
    "    err_i = append_str((char*)error_msg, 255, err_i, (char*)\"Unexpected number of linked preface outputs. Expect "
    "1 but got \", 59);\n"
    "    err_i = append_int((char*)error_msg, 255, err_i, len_outputs_dim_0);\n"
    "    return 0;\n"
    "  }\n"
    "  int64_t outputs_0[1];\n"
    "  int64_t inputs_0[1];\n"
    "  inputs_0[0] = inputs[0];\n"
    "  if ((!preface_2(inputs_0, 1, outputs_0, 1, error_msg))) {\n"
    "    return 0;\n"
    "  }\n"
    "  int64_t outputs_1[1];\n"
    "  int64_t inputs_1[2];\n"
    "  inputs_1[0] = inputs[0];\n"
    "  inputs_1[1] = inputs[1];\n"
    "  if ((!preface_4(inputs_1, 2, outputs_1, 1, error_msg))) {\n"
    "    return 0;\n"
    "  }\n"
    "  if (outputs_0[0] != outputs_1[0]) {\n"
    "    err_i = 0;\n"
    "    err_i = append_str((char*)error_msg, 255, err_i, (char*)\"Linked preface functions disagree on shared output: "
    "\", 52);\n"
    "    err_i = append_int((char*)error_msg, 255, err_i, outputs_0[0]);\n"
    "    err_i = append_str((char*)error_msg, 255, err_i, (char*)\" != \", 5);\n"
    "    err_i = append_int((char*)error_msg, 255, err_i, outputs_1[0]);\n"
    "    return 0;\n"
    "  }\n"
    "  outputs[0] = outputs_0[0];\n"
    "  return 1;\n"
    "}\n\n";

TEST(LinkedPreface, GroupGetsOneElementAndOneFunction) {
  Inputs inputs = Grouped("in[0] * 2");
  const auto options = HackOptions();
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto topo = run.root().getTopoInfo()[0];
  auto params = topo.getPrefaceFuncParamInfo();
  ASSERT_EQ(params.size(), 6u);  // 5 functions and one group
  // Members 2 and 4 keep their places in the list so that the other indices stay valid; their
  // parameters move to the group's entry. That entry has two inputs, not three, because b is read
  // by both members but counted once.
  EXPECT_EQ(params[2].getInputs().size(), 0u);  // grouped: left empty
  EXPECT_EQ(params[4].getInputs().size(), 0u);
  EXPECT_EQ(params[5].getInputs().size(), 2u);
  EXPECT_EQ(params[5].getOutputs().size(), 1u);
  EXPECT_EQ(params[0].getInputs()[0].getHostAttrIndex(), 0u);  // standalone, translated
  const std::string source = topo.getCFunctions().getSource().cStr();
  // The group function comes last in the source, so only the tail is compared. This check comes
  // first because the unsigned subtraction below would wrap on a shorter source.
  ASSERT_GE(source.size(), std::string(kGroupFunction).size());
  EXPECT_EQ(source.substr(source.size() - std::string(kGroupFunction).size()), kGroupFunction);
}

using PrefaceFn = int8_t (*)(int64_t*, int64_t, int64_t*, int64_t, char*);

PrefaceFn Compile(brel::CExecutor& executor, uint32_t id) {
  std::string message;
  // EXPECT is used because the ASSERT macros need a function returning void. A null result is
  // returned to the caller, which stops on it.
  EXPECT_TRUE(executor.compile(message)) << message;
  auto* f = reinterpret_cast<PrefaceFn>(executor.get_function(id, message));
  EXPECT_NE(f, nullptr) << message;
  return f;
}

TEST(LinkedPreface, GroupFunctionRunsItsMembersAndComparesOutputs) {
  for (const std::string& second : {std::string("in[0] * 2"), std::string("in[0] * 2 + in[1]")}) {
    Inputs inputs = Grouped(second);
    const auto options = HackOptions();
    auto run = RunMerge(inputs, &options);
    ASSERT_TRUE(run.ok) << run.error;
    brel::CExecutor executor(run.root().getTopoInfo()[0].getCFunctions().getSource().cStr());
    PrefaceFn f = Compile(executor, 5);
    ASSERT_NE(f, nullptr);
    // With b = 21 and c = 3, member 2 gives 42. The second member gives 42 as well in the first
    // round, and 42 + 3 = 45 in the second.
    int64_t in[2] = {21, 3};
    int64_t out[1] = {0};
    char msg[255];
    const bool agree = second == "in[0] * 2";
    EXPECT_EQ(f(in, 2, out, 1, msg), agree ? 1 : 0);
    EXPECT_STREQ(msg, agree ? "" : "Linked preface functions disagree on shared output: 42 != 45");
    // On disagreement the function returns before it copies to outputs, so out is checked only
    // when the members agree.
    if (agree) {
      EXPECT_EQ(out[0], 42);
    }
    // The length is checked before any input is read, so claiming three elements for an array of
    // two reads nothing past its end.
    EXPECT_EQ(f(in, 3, out, 1, msg), 0);
    EXPECT_STREQ(msg, "Unexpected number of linked preface inputs. Expect 2 but got 3");
  }
}

TEST(LinkedPreface, WithoutHackingFunctionsAreConcatenatedAndTranslated) {
  Inputs inputs = Grouped("1");
  dbn_merging_options options;
  options.link_dbns = true;
  options.linked_host_attr_names = {"b"};
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto params = run.root().getTopoInfo()[0].getPrefaceFuncParamInfo();
  ASSERT_EQ(params.size(), 5u);
  // Input 0 names b by index 1 and input 1 by index 0; after translation both must give the same
  // merged index.
  EXPECT_EQ(params[4].getInputs()[0].getHostAttrIndex(), params[2].getInputs()[0].getHostAttrIndex());
  EXPECT_EQ(params[4].getOutputs()[0].getIndex(), 0u);
}

TEST(LinkedPreface, RefusalsOfTheGroupMerge) {
  {
    Inputs inputs = Grouped("1");
    auto options = HackOptions();
    options.strip_wasm = false;
    auto run = RunMerge(inputs, &options);
    EXPECT_EQ(run.error,
              "If --hack-prefaces option set, must also set --strip-wasm (only support hacking together preface c "
              "functions, not wasm modules)");
  }
  fx::Program p;
  // An output type without a known name is refused by its raw number. No options are passed, so
  // this check does not depend on hacking prefaces.
  p.preface_funcs = {{{}, {{static_cast<fx::DbnPrefaceOutputType>(2), 0}}}};
  Inputs inputs{p};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error, "Unsupported preface output type: UNKNOWN (Raw: 2)");
}

TEST(LinkedPreface, ManyFunctionsSharingOneAttributeFormOneGroup) {
  // Grouping joins neighbours of each list, so a long list costs one union
  // per function.
  fx::Program p;
  p.host_attrs = {Attr("shared")};
  std::string source;
  for (uint32_t k = 0; k < 2000; ++k) {
    p.preface_funcs.push_back({{0}, {}});
    source += Preface(k);
  }
  p.c_functions = source;
  Inputs inputs{p};
  // The linked name b does not occur in this program: functions of a single input are grouped by
  // the attribute they share.
  const auto options = HackOptions();
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto params = run.root().getTopoInfo()[0].getPrefaceFuncParamInfo();
  // The 2000 functions are followed by their group at index 2000, whose single input is the shared
  // attribute.
  ASSERT_EQ(params.size(), 2001u);
  EXPECT_EQ(params[2000].getInputs().size(), 1u);
}

}  // namespace
}  // namespace dbn_merge

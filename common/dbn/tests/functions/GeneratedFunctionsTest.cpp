// Host functions, the merged C source, symbol-init data and WebAssembly
// modules follow the merged function numbering.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "platform/brel/Compiler.h"
#include "platform/brel/Wasm.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

// Builds a program whose host functions are written as Cap'n Proto text. Names and C source are
// passed separately and not matched, so a test can make them differ. The section count is part of
// each FIFO symbol's name, as in fifo_host_func_1_3, which keeps programs with different counts
// from clashing. Segment ID 0xffffffff stands for no segment; a FIFO symbol with a real one is
// refused.
fx::Program HostFunctions(std::vector<std::string> names, const std::string& source, uint32_t sections = 1) {
  fx::Program p;
  for (uint32_t s = 0; s < sections; ++s) p.sections.push_back({"s" + std::to_string(s), {}});
  p.c_functions = source;
  std::string text = "(hostFunctions = [";
  for (size_t k = 0; k < names.size(); ++k) {
    text += (k == 0 ? "" : ", ") + std::string("(name = \"") + names[k] + "\", fifo = [(sectionIndex = 0, symbol = "
            "(name = \"fifo_" + names[k] + "_" + std::to_string(sections) + "\", segmentId = 0xffffffff))])";
  }
  p.topo_text = text + "])";
  return p;
}

TEST(GeneratedFunctions, HostFunctionsAndTheirDefinitionsMoveTogether) {
  // Function numbers of the second input move up by the 2 functions of the first, so 7 becomes 9.
  // The name is written with a leading zero and the definition without, which shows that the
  // number is parsed and not handled as text.
  Inputs inputs{HostFunctions({"host_func_1", "host_func_2"}, "int host_func_1(x) {}\nint host_func_2(x) {}\n", 3),
                HostFunctions({"host_func_07"}, "int host_func_7(x) {}\n")};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto topo = run.root().getTopoInfo()[0];
  auto functions = topo.getHostFunctions();
  ASSERT_EQ(functions.size(), 3u);
  EXPECT_EQ(functions[2].getName(), "host_func_9");
  // The FIFO pointed at section 0 of its own program, and the first input's 3 sections now come
  // before it.
  EXPECT_EQ(functions[2].getFifo()[0].getSectionIndex(), 3u);
  const std::string source = topo.getCFunctions().getSource().cStr();
  EXPECT_NE(source.find("int host_func_9(x)"), std::string::npos) << source;
  // The recorded size includes the terminating zero byte.
  EXPECT_EQ(topo.getCFunctions().getSourceSize(), source.size() + 1);
  // The utilities and includes come first; the inputs' own includes do not.
  EXPECT_NE(source.find("append_str"), std::string::npos);
  // If the include were missing, find would return npos, the largest value, and the comparison
  // would fail as well.
  EXPECT_LT(source.find("#include <math.h>"), source.find("int host_func_1(x)"));
}

TEST(GeneratedFunctions, HostFunctionRefusals) {
  struct Case {
    std::vector<fx::Program> programs;
    std::string message;
  };
  const std::string path = "At DbnMain::topoInfo[0].DbnTopoInfo::hostFunctions";
  fx::Program segment = HostFunctions({"host_func_1"}, "");
  // Replaces the generated text with a FIFO symbol in segment 0, which counts as a real segment.
  segment.topo_text = "(hostFunctions = [(name = \"host_func_1\", fifo = [(symbol = (name = \"f\", segmentId = 0))])])";
  // In the second case both programs use the same function name and one section. The functions
  // themselves would be renumbered, but both FIFO symbols are called fifo_host_func_1_1, and that
  // is the clash. The index 1 in its path is the position in the merged list, not in the input.
  const std::vector<Case> cases = {
      {{HostFunctions({"host_func_1a"}, "")},
       path + "[0]::DbnFunction::name, found name \"host_func_1a\", but expected all function names to be of the "
              "form host_func_XXX where XXX is a positive integer!"},
      {{HostFunctions({"host_func_1"}, ""), HostFunctions({"host_func_1"}, "")},
       path + "[1].DbnFunction::fifo[0].DbnFifoInfo::symbol.DbnSymbolInfo::name, found a symbol of name "
              "\"fifo_host_func_1_1\", but we already have a symbol with this name!"},
      {{segment},
       path + "[0].DbnFunction::fifo[0].DbnFifoInfo::symbol.DbnSymbolInfo::segmentId, found a real segmentID, but "
              "FIFO symbols are not allowed to have a segment!"},
  };
  for (const auto& c : cases) {
    Inputs inputs;
    for (const auto& p : c.programs) inputs.Add(p);
    auto run = RunMerge(inputs);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.message);
  }
}

TEST(GeneratedFunctions, FailedUtilityCompilationIsRefused) {
  brel::testing::force_compile_failure("no kernel compiler today");
  fx::Program p;
  p.c_functions = "";
  Inputs inputs{p};
  auto run = RunMerge(inputs);
  // The forced failure stays active until cleared, so it is lifted right after the merge and
  // before any check, or later tests would fail to compile too.
  brel::testing::force_compile_failure(std::nullopt);
  EXPECT_EQ(run.error, "Cannot generate C/wasm code: no kernel compiler today");
}

// Function and record counts are independent, so tests can build lists that are too short or too
// long. Functions are numbered from 1 and record r belongs to function r, which leaves record 0
// without one. SymInit(2, 3) gives symbols 20, 21 and 22.
fx::Program SymInit(uint32_t functions, uint32_t records) {
  fx::Program p;
  std::string source;
  for (uint32_t f = 1; f <= functions; ++f) source += "void sym_init_" + std::to_string(f) + "(x) {}\n";
  p.c_functions = source;
  // Record r of a program with f functions names symbol 10 f + r.
  std::string text = "(symInitData = [";
  for (uint32_t r = 0; r < records; ++r) {
    text += (r == 0 ? "(symbolId = " : ", (symbolId = ") + std::to_string(r + 10 * functions) + ")";
  }
  p.topo_text = text + "])";
  return p;
}

TEST(GeneratedFunctions, SymbolInitRecordsLandAtTheirMergedNumbers) {
  Inputs inputs{SymInit(2, 3), SymInit(1, 2)};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto records = run.root().getTopoInfo()[0].getSymInitData();
  // One leading element plus 2 and 1 functions make 4. The first input's records 1 and 2 keep
  // their places, and the second's record 1 lands at 2 + 1 = 3. Both inputs' own element 0,
  // symbols 20 and 10, are dropped.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].getSymbolId(), 0u);  // element 0 stands for no function
  EXPECT_EQ(records[1].getSymbolId(), 21u);
  EXPECT_EQ(records[2].getSymbolId(), 22u);
  EXPECT_EQ(records[3].getSymbolId(), 11u);

}

TEST(GeneratedFunctions, ProgramsWithoutSymbolInitRecordsContributeNone) {
  struct Case {
    const char* name;
    Inputs inputs;
    std::vector<uint32_t> symbols;  // merged element k's symbol id; 0 where no record
  };
  // The merged length follows the number of functions, not of records. In the short list, function
  // 2 has no record, so element 2 stays 0 and the second program's symbol 11 still lands at 3.
  Case cases[] = {
      {"empty last", {SymInit(2, 3), SymInit(0, 0)}, {0, 21, 22}},
      {"empty first", {SymInit(0, 0), SymInit(1, 2)}, {0, 11}},
      {"empty between", {SymInit(1, 2), SymInit(0, 0), SymInit(1, 2)}, {0, 11, 11}},
      // A program with fewer records than functions keeps the next
      // program's records under that program's own numbers.
      {"short list", {SymInit(2, 2), SymInit(1, 2)}, {0, 21, 0, 11}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunMerge(c.inputs);
    ASSERT_TRUE(run.ok) << run.error;
    auto records = run.root().getTopoInfo()[0].getSymInitData();
    // Has to be fatal, because the loop below indexes c.symbols by the merged length.
    ASSERT_EQ(records.size(), c.symbols.size());
    for (uint32_t k = 0; k < records.size(); ++k) EXPECT_EQ(records[k].getSymbolId(), c.symbols[k]) << k;
  }
}

TEST(GeneratedFunctions, SymbolInitListsLongerThanTheirProgramsFunctionsAreRefused) {
  struct Case {
    Inputs inputs;
    const char* error;
  };
  // In the first case the merged list has 2 elements for 5 records. In the second it has 1 + 1 + 3
  // = 5, so 3 records would fit, but record 2 would take number 2, which belongs to the second
  // program's first function.
  Case cases[] = {
      // More records than functions would write past the merged list.
      {{SymInit(1, 5)},
       "At DbnMain::topoInfo[0].DbnTopoInfo::symInitData, found more symbol-init records than symbol init "
       "functions (1) in input 0!"},
      // Within the merged total, but into the next program's numbers.
      {{SymInit(1, 3), SymInit(3, 2)},
       "At DbnMain::topoInfo[0].DbnTopoInfo::symInitData, found more symbol-init records than symbol init "
       "functions (1) in input 0!"},
  };
  for (Case& c : cases) {
    auto run = RunMerge(c.inputs);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.error);
  }
}

fx::Program Wasm(std::array<uint32_t, 3> version, uint32_t modules) {
  fx::Program p;
  p.version = version;
  // The 8 bytes are the WebAssembly magic and version 1, which is a valid module without sections.
  // The length must be given because the first byte is zero.
  for (uint32_t m = 0; m < modules; ++m) p.wasm_modules.push_back(std::string("\0asm\1\0\0\0", 8));
  return p;
}

TEST(GeneratedFunctions, WebAssemblyModulesMergeIntoOneFromVersion2271) {
  Inputs inputs{Wasm({2, 27, 1}, 1), Wasm({2, 30, 0}, 1)};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto modules = run.root().getTopoInfo()[0].getWasmModules();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].getFormat(), 0u);
  auto bytes = modules[0].getBytes();
  // The reader works on bytes inside the message that run holds. run is reassigned further down,
  // so modules and bytes may not be used after that.
  brel::WasmBinReader reader(bytes.begin(), bytes.size());
  reader.load();
  // Neither input module has a section, so both sections found here were added by the merge.
  EXPECT_EQ(reader.sections().size(), 2u);

  // One input below 2.27.1, or one without a module, is enough to leave the result without any.
  // The merge still succeeds.
  for (const auto& [programs, size] : std::vector<std::pair<std::vector<fx::Program>, uint32_t>>{
           {{Wasm({2, 27, 0}, 1), Wasm({2, 30, 0}, 1)}, 0}, {{Wasm({2, 30, 0}, 1), Wasm({2, 30, 0}, 0)}, 0}}) {
    Inputs old;
    for (const auto& p : programs) old.Add(p);
    run = RunMerge(old);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.root().getTopoInfo()[0].getWasmModules().size(), size);
  }
  // Two modules within a single DBN are an error, unlike one module in each of two inputs.
  Inputs two{Wasm({2, 30, 0}, 2)};
  run = RunMerge(two);
  EXPECT_EQ(run.error,
            "For now the compiler generates only one wasm module per DBN, so the merge tool supports only that use "
            "case for now.");
  // A module that is no module: the merge fails, no exception leaves it.
  fx::Program bad = Wasm({2, 30, 0}, 0);
  // Four bytes are too few for the 8-byte module header, which is the length named in the error.
  bad.wasm_modules = {"junk"};
  Inputs junk{bad};
  run = RunMerge(junk);
  EXPECT_EQ(run.error, "merge_dbns: malformed input DBN: length 8 runs past the end of the module");
  // The same inputs merge once modules are stripped, so a module that is to be dropped does not
  // have to be readable.
  dbn_merging_options strip;
  strip.strip_wasm = true;
  run = RunMerge(junk, &strip);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getTopoInfo()[0].getWasmModules().size(), 0u);
}

}  // namespace
}  // namespace dbn_merge

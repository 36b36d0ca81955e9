/*
 * Compiles small preface modules to C and checks the text by running it, along with the messages
 * of refused modules and of a forced failure. Compile carries each test's source to the compiler
 * and hands back the C, with the outcome in ok and error. The two utility tests append a C
 * function to that text and call it through a CExecutor, which must compile before it is asked for
 * a function.
 */
#include "platform/brel/Compiler.h"

#include <gtest/gtest.h>

#include "platform/brel/Executor.h"

namespace {

std::string Compile(const std::string& source, bool& ok, std::string& error) {
  std::string c;
  // Filled beforehand so that the empty check shows the call cleared it, whether it succeeded or
  // failed.
  std::vector<uint8_t> wasm{1, 2, 3};
  ok = brel::compile_brel_to_c_wasm(source, c, wasm, error);
  EXPECT_TRUE(wasm.empty());
  return c;
}

TEST(CompilerTest, UtilityModuleCompilesToCThatRuns) {
  bool ok = false;
  std::string error;
  const std::string c =
      Compile("module merging_funcs\nimport system\n" + brel::get_preface_utils_code(), ok, error);
  ASSERT_TRUE(ok) << error;
  // The utilities, called as generated preface code calls them.
  brel::CExecutor executor(c +
                           "int8_t preface_0(int64_t *in, int64_t n, int64_t *out, int64_t m, char msg[255]) {\n"
                           "  int64_t e = 0;\n"
                           "  e = append_str((char*)msg, 255, e, (char*)\"got \", 4);\n"
                           "  e = append_int((char*)msg, 255, e, in[0]);\n"
                           "  return (int8_t)e;\n}\n");
  std::string message;
  ASSERT_TRUE(executor.compile(message)) << message;
  auto* f = reinterpret_cast<int8_t (*)(int64_t*, int64_t, int64_t*, int64_t, char*)>(
      executor.get_function(0, message));
  ASSERT_NE(f, nullptr) << message;
  int64_t in[1] = {-1207};
  char msg[255];
  // "got " is 4 characters and "-1207" is 5, so the returned end position is 9.
  EXPECT_EQ(f(in, 1, nullptr, 0, msg), 9);
  EXPECT_STREQ(msg, "got -1207");
}

TEST(CompilerTest, AppendStopsAtTheBufferEnd) {
  bool ok = false;
  std::string error;
  const std::string c = Compile("module m\n" + brel::get_preface_utils_code(), ok, error);
  ASSERT_TRUE(ok) << error;
  brel::CExecutor executor(c +
                           "int8_t preface_1(void) {\n  char b[4];\n  int64_t e = append_str(b, 4, 0, (char*)\"abcdef\", "
                           "2);\n  e = append_int(b, 4, e, 5);\n  return (int8_t)(e * 10 + (b[3] == 0));\n}\n");
  std::string message;
  ASSERT_TRUE(executor.compile(message)) << message;
  auto* f = reinterpret_cast<int8_t (*)()>(executor.get_function(1, message));
  ASSERT_NE(f, nullptr) << message;
  // append_str copies 2 characters, so e is 2; append_int adds the digit 5, so e is 3 and b holds
  // "ab5" with its terminator in b[3]: 3 * 10 + 1 = 31.
  EXPECT_EQ(f(), 31);
}

TEST(CompilerTest, RefusesModulesWithoutHeaderOrWithUnknownImports) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"int x;\n", "missing module declaration"},
      {"import system\nmodule m\n", "import before the module declaration: import system"},
      {"module m\nimport network\n", "unknown module imported: network"},
      {"module m\nmodule n\n", "second module declaration: module n"},
  };
  for (const auto& [source, message] : cases) {
    bool ok = true;
    std::string error;
    Compile(source, ok, error);
    EXPECT_FALSE(ok) << source;
    EXPECT_EQ(error, message);
  }
}

TEST(CompilerTest, TestHookForcesAFailure) {
  brel::testing::force_compile_failure("forced");
  bool ok = true;
  std::string error;
  Compile("module m\n", ok, error);
  // nullopt clears the hook, so that the last compile here is not forced to fail too.
  brel::testing::force_compile_failure(std::nullopt);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "forced");
  Compile("module m\n", ok, error);
  EXPECT_TRUE(ok);
}

}  // namespace

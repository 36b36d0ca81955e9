// Session initialisation in mock mode: the output directory, the target
// version, the segment sizes entered into the merge, the loader environment,
// the configuration it completes and prints, the virtual nodes of a process,
// a second call and a retry, and the follower's configuration entry point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compiler/arch_spec/CommonConstants"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "mox_api/tests/session/SessionFixture.h"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/RuntimeVersions"
#include "runtime/src/lib/utils/ResourceUtils"
#include "testing/mox_fixtures/MemCopyProgram.h"
#include "testing/mox_fixtures/PlanProgram.h"
#include "testing/support/WasmTools.h"

namespace kivo::mox_api::test {
namespace {

// A registered program and mock mode, inside a child whose working directory
// is `dir`.
void Prepare(const fx::TempDir& dir, const std::string& program) {
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* name : {"SLURM_TMPDIR", "PMI_SIZE", "PMI_RANK", "CMD_PIPELINE", "CMD_PIPELINE_OPT", "PROG_LOAD",
                           "ARG_LOAD", "PROG_UNLOAD"}) {
    unsetenv(name);
  }
  UseMockMode();
  ASSERT_TRUE(global_session.add_dbn(program, 1, 1, "qv4", qv::nullopt).is_ok());
}

// A plan program whose "fwd" makes 2,000 section calls.
bool WriteLongPlanProgram(const std::string& path) {
  mox_fixtures::PlanProgramSpec spec;
  spec.symbols = {{"x"}, {"y"}};
  spec.graphs = {{"fwd", {"x"}, {"y"}, {"x"}, nlohmann::json::object(),
                  std::vector<std::vector<std::string>>(2000, {"y"})}};
  return mox_fixtures::write_plan_program(path, spec);
}

std::string error_of(const qv::Result<MoxMemoryManager>& r) {
  return r.is_ok() ? "ok" : r.error()->messages().front();
}

class InitializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.File("p.dbn");
    WriteSessionProgram(program_);
  }
  fx::TempDir dir_;
  std::string program_;
};

TEST_F(InitializeTest, OutputDirectoryByEnvironmentAndRank) {
  struct Case {
    const char* slurm;  // relative to the test directory
    const char* pmi_size;
    const char* pmi_rank;
    int32_t dynamic_rank;
    std::string directory;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, -1, "./_out/"},
      {nullptr, nullptr, nullptr, 3, "./_out_3/"},
      {"slurm", nullptr, nullptr, -1, "slurm/_out/"},
      // Several processes without scale-out: each its own directory, no
      // virtual nodes of its own.
      {nullptr, "4", "2", -1, "./_out_2/"},
      {nullptr, "4", "2", 5, "./_out_5/"},
      {nullptr, "1", "2", -1, "./_out/"},
  };
  for (const Case& c : cases) {
    ExpectPassesInChild([&] {
      Prepare(dir_, program_);
      if (c.slurm != nullptr) setenv("SLURM_TMPDIR", c.slurm, 1);
      if (c.pmi_size != nullptr) setenv("PMI_SIZE", c.pmi_size, 1);
      if (c.pmi_rank != nullptr) setenv("PMI_RANK", c.pmi_rank, 1);
      config_mutable().dynamic_rank = c.dynamic_rank;
      qv::Result<MoxMemoryManager> started = global_session.initialize(-1, -1);
      ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
      EXPECT_TRUE(std::filesystem::exists(c.directory + "combined.dbn")) << c.directory;
      EXPECT_TRUE(std::filesystem::exists(c.directory + "combined_stripped.dbn")) << c.directory;
    });
  }
}

// Every level is created; levels that exist (of any kind) are passed over,
// and the first level that cannot be made is named with the error number.
TEST_F(InitializeTest, CreateDirectoriesLevelByLevel) {
  const std::string deep = dir_.File("a/b/c/");
  ASSERT_TRUE(KivoRuntimeAccessor::create_directories(deep, 0775).is_ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(KivoRuntimeAccessor::create_directories(deep, 0775).is_ok());
  EXPECT_TRUE(KivoRuntimeAccessor::create_directories("", 0775).is_ok());
  auto blocked = KivoRuntimeAccessor::create_directories(program_ + "/x/", 0775);
  ASSERT_FALSE(blocked.is_ok());
  EXPECT_EQ(blocked.error()->messages().front(), "Failed to create directory \"" + program_ + "/x/\": 20");
}

// Only versions of the table compatible with 1.3.x start; a failed call can
// be retried, a successful one not repeated.
TEST_F(InitializeTest, TargetVersionsSecondCallAndRetry) {
  ExpectPassesInChild([&] {
    Prepare(dir_, program_);
    const std::string kOld = "Target runtime API version must be >= 1.3.X, but the target version provided is ";
    const std::string kUnlisted = "The target runtime version 1.3.0 is not supported. Supported runtimes: " +
                                  runtime::utils::supported_target_runtimes() +
                                  ". Please supply a supported version via --target-runtime-version.";
    const std::pair<const char*, std::string> cases[] = {
        {"1.2.9", kOld + "1.2.9"}, {"2.3.0", kOld + "2.3.0"}, {"1.3.0", kUnlisted}, {"LATEST", "ok"}};
    for (const auto& [version, expected] : cases) {
      config_mutable().set_target_runtime_version(version);
      EXPECT_EQ(error_of(initialize(-1, -1)), expected) << version;
    }
    EXPECT_TRUE(initialized());
    EXPECT_EQ(error_of(initialize(-1, -1)), "Mox API is already initialized!");
  });
}

// An older target writes both files in its DBN format version, and the
// runtime starts on the stripped one.
TEST_F(InitializeTest, OlderTargetStartsOnDowngradedFiles) {
  qv::testing::ChildResult r = ExpectPassesInChild([&] {
    Prepare(dir_, program_);
    config_mutable().set_target_runtime_version("1.12.0");
    ASSERT_TRUE(initialize(-1, -1).is_ok());
  });
  EXPECT_NE(r.err.find("[mox_api][warn]: Mox API: Merged DBN file ./_out/combined.dbn downgraded to version 2.24.0\n"
                       "[mox_api][warn]: Mox API: Merged DBN file ./_out/combined_stripped.dbn downgraded to version "
                       "2.24.0\n"),
            std::string::npos)
      << r.err;
}

TEST_F(InitializeTest, NothingRegisteredIsRefused) {
  ExpectPassesInChild([] {
    UseMockMode();
    EXPECT_EQ(error_of(initialize()), "Attempting to initialize Mox API without creating any MLApps!");
  });
}

// Without a mock variable or a management service no chip generation can
// be fixed: initialisation returns why, and the process goes on.
TEST_F(InitializeTest, NoChipGenerationIsReturned) {
  ExpectPassesInChild([&] {
    Prepare(dir_, program_);
    ::unsetenv("KIVO_RUNTIME_MOCK");
    ::setenv("QVML_SERVER", "unix:///nonexistent/qvml.sock", 1);
    const std::string error = error_of(initialize());
    EXPECT_EQ(error.rfind("Failed to detect hardware architecture: QVML GetSystemPlatformInfo failed (14): ", 0), 0u)
        << error;
    EXPECT_NE(error.find("KIVO_RUNTIME_MOCK"), std::string::npos) << error;
    EXPECT_FALSE(initialized());
  });
}

// The session's program, its main schedule calling the first of a chain of
// 32 schedules that each call the next twice: 2^31 section calls.
void WriteDoublingProgram(const std::string& path) {
  fx::Program p = SessionProgram();
  p.argins.clear();
  p.main_schedule = {};
  p.schedules.resize(32);
  for (uint32_t i = 0; i < 32; ++i) {
    p.schedules[i].name = "s" + std::to_string(i);
    if (i == 31) p.schedules[i].CallSection({0, {}});
    for (int call = 0; i < 31 && call < 2; ++call) p.schedules[i].CallSchedule(i + 1);
  }
  p.main_schedule.CallSchedule(0);
  fx::WriteProgram(p, path);
}

// The session's program, its tensor of more dimensions than a device
// session takes.
void WriteProgramOf129Dimensions(const std::string& path) {
  fx::Program p = SessionProgram();
  p.symbols[0].host_format->dims = std::vector<uint64_t>(129, 1);
  p.symbols[0].host_format->dims[0] = 16;
  p.symbols[0].device_format = p.symbols[0].host_format;
  fx::WriteProgram(p, path);
}

// A registered program whose schedules each call the next twice: start-up
// refuses the 2^31 section calls they expand to, and initialisation returns
// the refusal as its error, below the registered DBN it names.
TEST_F(InitializeTest, SchedulesExpandingBeyondTheProgramAreRefused) {
  const std::string doubling = dir_.File("doubling.dbn");
  WriteDoublingProgram(doubling);
  ExpectPassesInChild([&] {
    Prepare(dir_, doubling);
    const qv::Result<MoxMemoryManager> started = initialize(-1, -1);
    ASSERT_FALSE(started.is_ok());
    ASSERT_EQ(started.error()->messages().size(), 2u) << qv::format("{}", *started.error());
    EXPECT_EQ(error_of(started), "Cannot start the runtime on the registered DBNs \"" + doubling +
                                     "\" (merged into \"./_out/combined.dbn\")");
    const std::string error = started.error()->messages().back();
    EXPECT_EQ(error.rfind("DBN schedules expand to section calls taking more than 1073741824 bytes, the floor of the "
                          "bound (64 times the ",
                          0),
              0u)
        << error;
    EXPECT_TRUE(error.ends_with(")!")) << error;
    EXPECT_FALSE(initialized());
  });
}

// Preface functions that do not compile, among several registered DBNs,
// name the DBN at fault: the one whose functions fail when it is merged
// alone, in the form the runtime compiles (the C text, or the WebAssembly
// module when the merge keeps the modules), or every DBN when the fault is
// only in what they make together (two definitions of one helper).
TEST_F(InitializeTest, PrefaceFunctionsThatDoNotCompileNameTheDbnAtFault) {
  // Defined as compiled programs define them: the merge carries a program's
  // text from its first generated definition on.
  const std::string good =
      "int8_t preface_0(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
      "  out[0] = in[0];\n"
      "  return 0;\n"
      "}\n";
  std::string broken = good;
  broken.replace(broken.find("in[0];"), 6, "in[0]");
  const std::string helper = good + "int shared_helper(void) { return 1; }\n";
  const std::string module = qv::testing::CToWasm("#include <stdint.h>\n" + good);
  const std::string refused = qv::testing::WatToWasm(R"((module
    (import "env" "not_a_utility" (func))
    (memory (export "memory") 1)))");
  struct Case {
    const char* what;
    std::vector<std::string> c_functions;
    std::vector<std::string> modules;  // none: the C form
    std::string named;                 // of a, b, c
  };
  const std::vector<Case> cases = {
      {"C, one at fault", {good, broken, good}, {}, "b"},
      {"C, two at fault", {broken, good, broken}, {}, "a c"},
      {"C, at fault together", {helper, good, helper}, {}, "a b c"},
      {"WebAssembly, one refused", {good, good, good}, {module, refused, module}, "b"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < 3; ++i) {
      fx::Program p = SessionProgram();
      p.preface_funcs = {{}};
      p.c_functions = c.c_functions[i];
      if (!c.modules.empty()) p.wasm_modules = {c.modules[i]};
      paths.push_back(dir_.File(std::string(1, static_cast<char>('a' + i)) + ".dbn"));
      fx::WriteProgram(p, paths.back());
    }
    std::string named;
    for (const char name : c.named) {
      if (name == ' ') continue;
      named += (named.empty() ? "" : ", ") + std::string("\"") + paths[static_cast<size_t>(name - 'a')] + "\"";
    }
    ExpectPassesInChild([&] {
      Prepare(dir_, paths[0]);
      for (size_t i = 1; i < paths.size(); ++i) {
        ASSERT_TRUE(global_session.add_dbn(paths[i], 1, 1, "qv4", qv::nullopt).is_ok());
      }
      config_mutable().strip_wasm = c.modules.empty();
      const qv::Result<MoxMemoryManager> started = initialize(-1, -1);
      ASSERT_FALSE(started.is_ok()) << c.what;
      const std::string error = qv::format("{}", *started.error());
      EXPECT_NE(error.find("Cannot compile the preface functions of the registered DBNs " + named +
                           " (merged into \"./_out/combined.dbn\")"),
                std::string::npos)
          << c.what << ": " << error;
      EXPECT_NE(error.find(c.modules.empty() ? "JIT compilation failed: " : "the WebAssembly preface functions"),
                std::string::npos)
          << c.what << ": " << error;
    });
  }
}

// A registered DBN that the runtime does not start on, among several, is
// named above the runtime's refusal (which speaks of the merged program and
// its merged symbol names): the DBNs on which the runtime does not start
// when each is merged alone, as the preface functions' compile finds them.
TEST_F(InitializeTest, ARuntimeThatDoesNotStartNamesTheRegisteredDbnAtFault) {
  const std::string good = program_, doubling = dir_.File("doubling.dbn"), wide = dir_.File("wide.dbn");
  WriteDoublingProgram(doubling);
  WriteProgramOf129Dimensions(wide);
  struct Case {
    const char* what;
    std::vector<std::string> registered;
    std::string named;
    std::string refusal;  // the start of the runtime's own text
  };
  const std::vector<Case> cases = {
      {"schedules that expand too far", {good, doubling, good}, "\"" + doubling + "\"",
       "DBN schedules expand to section calls"},
      {"a tensor of 129 dimensions", {wide, good}, "\"" + wide + "\"",
       "Tensor \"dbn_0_x\" has 129 dimensions, but at most 20 are supported!"},
      {"two at fault", {doubling, good, wide}, "\"" + doubling + "\", \"" + wide + "\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectPassesInChild([&] {
      Prepare(dir_, c.registered[0]);
      for (size_t i = 1; i < c.registered.size(); ++i) {
        ASSERT_TRUE(global_session.add_dbn(c.registered[i], 1, 1, "qv4", qv::nullopt).is_ok());
      }
      const qv::Result<MoxMemoryManager> started = initialize(-1, -1);
      ASSERT_FALSE(started.is_ok());
      const std::vector<std::string> messages = started.error()->messages();
      EXPECT_EQ(messages.front(), "Cannot start the runtime on the registered DBNs " + c.named +
                                      " (merged into \"./_out/combined.dbn\")");
      EXPECT_EQ(messages.back().rfind(c.refusal, 0), 0u) << messages.back();
      EXPECT_FALSE(initialized());
    });
  }
}

// On the simulated device: a program the device cannot read (a copy stream
// without its length argin) refuses the device session, whose refusal names
// only the session's own copy of the merged program; the registered DBN is
// named above it, and the intact one beside it is not.
TEST_F(InitializeTest, ADeviceThatRefusesTheProgramNamesTheRegisteredDbnAtFault) {
  const std::string intact = dir_.File("intact.dbn"), damaged = dir_.File("damaged.dbn");
  fx::WriteProgram(qv::testing::mox::MakeMemCopyProgram({}), intact);
  fx::Program program = qv::testing::mox::MakeMemCopyProgram({});
  program.argins[0].name = "length";
  fx::WriteProgram(program, damaged);
  ExpectPassesInChild([&] {
    Prepare(dir_, intact);
    ASSERT_TRUE(global_session.add_dbn(damaged, 1, 1, "qv4", qv::nullopt).is_ok());
    UseSimulatedDevice();
    const qv::Result<MoxMemoryManager> started = initialize(-1, -1);
    ASSERT_FALSE(started.is_ok());
    const std::vector<std::string> messages = started.error()->messages();
    EXPECT_EQ(messages.front(), "Cannot start the runtime on the registered DBNs \"" + damaged +
                                    "\" (merged into \"./_out/combined.dbn\")");
    EXPECT_EQ(messages.back().rfind("Unable to create runtime session for DBN at \"./_out/.combined_stripped.dbn.", 0),
              0u)
        << messages.back();
    EXPECT_FALSE(initialized());
  });
}

// Programs with long schedules start, as the runtime and the reader take
// them: a plan program whose "fwd" makes 2,000 section calls; chains of
// schedules that each call the next, 200 that each run a section and the
// 2,000 of the start-up benchmark whose last runs one; a schedule that
// calls a schedule of 100 section calls 100 times. The merge's walks of the
// schedules read each schedule's lists once: read again per instruction,
// they charged the square of a schedule's length to the bound on what the
// merge may read of a file, and the start was refused as a malformed input.
TEST_F(InitializeTest, ProgramsWithLongSchedulesStart) {
  const std::string plan = dir_.File("plan.dbn");
  ASSERT_TRUE(WriteLongPlanProgram(plan));
  auto write_chain = [&](const std::string& path, uint32_t length, bool each_runs_a_section) {
    fx::Program p = SessionProgram();
    const fx::SectionCall call = p.main_schedule.section_calls.at(0);
    p.schedules.resize(length);
    for (uint32_t i = 0; i < length; ++i) {
      p.schedules[i].name = "s" + std::to_string(i);
      if (each_runs_a_section || i + 1 == length) p.schedules[i].CallSection(call);
      if (i + 1 < length) p.schedules[i].CallSchedule(i + 1);
    }
    p.main_schedule.CallSchedule(0);
    fx::WriteProgram(p, path);
  };
  const std::string chain = dir_.File("chain.dbn");
  write_chain(chain, 200, true);
  const std::string long_chain = dir_.File("long_chain.dbn");
  write_chain(long_chain, 2000, false);
  const std::string repeated = dir_.File("repeated.dbn");
  {
    fx::Program p = SessionProgram();
    const fx::SectionCall call = p.main_schedule.section_calls.at(0);
    p.schedules.resize(2);
    p.schedules[0].name = "outer";
    for (int k = 0; k < 100; ++k) p.schedules[0].CallSchedule(1);
    p.schedules[1].name = "inner";
    for (int k = 0; k < 100; ++k) p.schedules[1].CallSection(call);
    fx::WriteProgram(p, repeated);
  }
  for (const std::string& program : {plan, chain, long_chain, repeated}) {
    SCOPED_TRACE(program);
    ExpectPassesInChild([&] {
      Prepare(dir_, program);
      qv::Result<MoxMemoryManager> started = global_session.initialize(-1, -1);
      ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
    });
  }
}

// Another session started in the same output directory (a second process in
// this working directory) removes and replaces "combined.dbn" and
// "combined_stripped.dbn" while this one starts: here a thread doing what it
// does, as fast as it can. The session still starts on the programs it
// merged, and leaves nothing of its own but what it published.
TEST_F(InitializeTest, AnotherSessionInTheSameDirectoryNeverChangesWhatThisOneStarts) {
  const std::string plan = dir_.File("plan.dbn");
  ASSERT_TRUE(WriteLongPlanProgram(plan));
  // The other session's program: schedules of other names.
  fx::Program other = SessionProgram();
  other.schedules.resize(1);
  other.schedules[0].name = "other";
  for (int k = 0; k < 2000; ++k) other.schedules[0].CallSection(other.main_schedule.section_calls.at(0));
  const std::string other_path = dir_.File("other.dbn");
  fx::WriteProgram(other, other_path);
  const std::string other_bytes = fx::ReadFileBytes(other_path);
  // The other session made the directory: its writes start at once.
  std::filesystem::create_directories(dir_.File("_out"));

  for (int attempt = 0; attempt < 5; ++attempt) {
    ExpectPassesInChild([&] {
      Prepare(dir_, plan);
      std::atomic<bool> done{false};
      std::thread rival([&] {
        while (!done.load()) {
          for (const char* name : {"_out/combined.dbn", "_out/combined_stripped.dbn"}) {
            ::unlink(name);
            const std::string staged = std::string(name) + ".other";
            fx::WriteFileBytes(staged, other_bytes);
            ::rename(staged.c_str(), name);
          }
        }
      });
      qv::Result<MoxMemoryManager> started = global_session.initialize(-1, -1);
      done = true;
      rival.join();
      ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
      std::vector<std::string> names;
      for (const auto& [name, schedule] : global_session->schedules()) names.push_back(name);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"", "dbn_0___main__", "dbn_0_fwd"})) << qv::format_compact(names);
    });
  }
  // The other session published last; this one's own names are gone.
  for (const char* name : {"_out/combined.dbn", "_out/combined_stripped.dbn"}) {
    EXPECT_EQ(fx::ReadFileBytes(dir_.File(name)), other_bytes) << name;
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("_out"))) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"combined.dbn", "combined_stripped.dbn"}));
}

// The loader variables per strategy, with values already present or not,
// and the LRU cache of activated checkpoints only for kLru.
TEST_F(InitializeTest, LoaderEnvironmentAndCachePerStrategy) {
  struct Case {
    BitfileStrategy strategy;
    bool preset;  // PROG_LOAD and CMD_PIPELINE set beforehand (ARG_LOAD always)
    std::string prog_load, arg_load, cmd_pipeline;  // "-": unset afterwards
    bool lru;
  };
  const Case cases[] = {
      {BitfileStrategy::kNone, false, "DDR", "HOST", "1", false},
      {BitfileStrategy::kNone, true, "HBM", "HOST", "0", false},
      {BitfileStrategy::kStaticDistribution, true, "-", "-", "0", false},
      {BitfileStrategy::kDefault, false, "-", "-", "1", false},
      {BitfileStrategy::kLru, true, "DDR", "DDR", "0", true},
  };
  auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value == nullptr ? "-" : value;
  };
  for (const Case& c : cases) {
    ExpectPassesInChild([&] {
      Prepare(dir_, program_);
      if (c.preset) {
        setenv("PROG_LOAD", "HBM", 1);
        setenv("CMD_PIPELINE", "0", 1);
      }
      setenv("ARG_LOAD", "HOST", 1);
      config_mutable().bitfile_strategy = c.strategy;
      qv::Result<MoxMemoryManager> started = initialize(-1, -1);
      ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
      EXPECT_EQ(env("PROG_LOAD"), c.prog_load);
      EXPECT_EQ(env("ARG_LOAD"), c.arg_load);
      EXPECT_EQ(env("PROG_UNLOAD"), c.prog_load == "-" ? "-" : "DDR");
      EXPECT_EQ(env("CMD_PIPELINE"), c.cmd_pipeline);
      EXPECT_EQ(env("CMD_PIPELINE_OPT"), "1");
      EXPECT_EQ(started->impl().lru_cache.enabled, c.lru);
    });
  }
  ExpectPassesInChild([&] {
    Prepare(dir_, program_);
    config_mutable().bitfile_strategy = static_cast<BitfileStrategy>(7);
    EXPECT_EQ(thrown_text([] { (void)initialize(-1, -1); }),
              "[mox_api][error]: Unknown bitfile strategy: BitfileStrategy(7)");
    EXPECT_FALSE(initialized());
  });
}

// Sizes the configuration leaves open get the chip's defaults; the merge
// receives them for every virtual node, with the spare HBM offered to
// program artifacts under static distribution only.
TEST_F(InitializeTest, SegmentSizesEnteredIntoTheMerge) {
  struct Case {
    BitfileStrategy strategy;
    std::optional<uint64_t> hbm;  // configured HBM size
    std::optional<uint64_t> limit;
    uint64_t merged_limit;
  };
  const Case cases[] = {
      {BitfileStrategy::kStaticDistribution, std::nullopt, std::nullopt, 0},
      {BitfileStrategy::kStaticDistribution, uint64_t{1} << 20, uint64_t{3} << 30, uint64_t{4} << 30},
      {BitfileStrategy::kLru, uint64_t{1} << 20, (uint64_t{1} << 36) + 1, uint64_t{1} << 37},
      {BitfileStrategy::kNone, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    ExpectPassesInChild([&] {
      Prepare(dir_, program_);
      config_mutable().bitfile_strategy = c.strategy;
      if (c.hbm) config_mutable().override_hbm_size = *c.hbm;
      if (c.limit) config_mutable().ddr_segment_size_limit = *c.limit;
      config_mutable().override_host_size = 4096;
      ASSERT_TRUE(initialize(-1, -1).is_ok());
      const uint64_t ddr = runtime::utils::available_ddr_per_vsnode();
      const uint64_t pool = runtime::utils::available_hbm_per_pool();
      ASSERT_EQ(qv::spec::hbm_support_present(), 1);
      const uint64_t hbm = c.hbm.value_or(15 * (pool / 16));
      EXPECT_EQ(config().override_ddr_size, qv::optional<uint64_t>(7 * (ddr / 8)));
      EXPECT_EQ(config().override_hbm_size, qv::optional<uint64_t>(hbm));
      const auto options = global_session.registrations().merge_options;
      const uint64_t artifacts =
          c.strategy == BitfileStrategy::kStaticDistribution && pool > hbm ? 15 * ((pool - hbm) / 16) : 0;
      EXPECT_EQ(options.hbm_bytes_for_artifacts, artifacts);
      EXPECT_EQ(options.ddr_segment_size_limit, c.merged_limit);
      EXPECT_EQ(options.ddr_segment_size_overrides, (std::unordered_map<uint32_t, uint64_t>{{0, 7 * (ddr / 8)}}));
      EXPECT_EQ(options.hbm_segment_size_overrides, (std::unordered_map<uint32_t, uint64_t>{{0, hbm}}));
      EXPECT_EQ(options.host_segment_size_overrides, (std::unordered_map<uint32_t, uint64_t>{{0, 4096}}));
      EXPECT_TRUE(options.strip_wasm);
      EXPECT_TRUE(options.migrate_syminit_to_ddr);
    });
  }
}

// No power of two of 64 bits lies above 2^63: such a limit is refused
// instead of wrapping to 0, and the session can be started afterwards.
TEST_F(InitializeTest, SegmentLimitBeyondTheLargestPowerOfTwoIsRefused) {
  ExpectPassesInChild([&] {
    Prepare(dir_, program_);
    config_mutable().ddr_segment_size_limit = (uint64_t{1} << 63) + 1;
    EXPECT_EQ(error_of(initialize(-1, -1)),
              "ddr_segment_size_limit (9223372036854775809) is above the largest 64-bit power of two "
              "(9223372036854775808)");
    config_mutable().ddr_segment_size_limit = uint64_t{1} << 63;
    ASSERT_TRUE(initialize(-1, -1).is_ok());
    EXPECT_EQ(global_session.registrations().merge_options.ddr_segment_size_limit, uint64_t{1} << 63);
  });
}

// The configuration is completed before the runtime starts and printed once.
TEST_F(InitializeTest, CompletedConfigurationReachesRuntimeAndLine) {
  qv::testing::ChildResult r = ExpectPassesInChild([&] {
    Prepare(dir_, program_);
    config_mutable().checkpoint_loading_threads = 0;
    config_mutable().try_limit_checkpoint_loading_memory = 1 << 20;
    auto started = initialize(-1, -1);
    ASSERT_TRUE(started.is_ok());
    EXPECT_EQ(config().checkpoint_loading_threads, 1u);
    EXPECT_EQ(config().bitfile_strategy, BitfileStrategy::kStaticDistribution);
    EXPECT_EQ(global_session->num_queues(), 3u);  // the caller's one and the runtime's two
    ASSERT_NE(limited_allocator.get(), nullptr);
    EXPECT_EQ(limited_allocator.get()->limit(), 1u << 20);
    EXPECT_EQ(thrown_text([] { config_mutable(); }),
              "[mox_api][error]: Mox API: Cannot make configuration changes because the API is already initialized!");
  });
  const std::string line = "[mox_api][warn]: Runtime session initialized!\nConfiguration: MoxApiConfig {";
  const size_t at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("checkpoint_loading_threads: 1,", at), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bitfile_strategy: kStaticDistribution,", at), std::string::npos) << r.err;
}

// A process of a multi-process session runs its share of the virtual nodes;
// a count the processes cannot share fails after the files were written.
TEST_F(InitializeTest, VirtualNodesSharedAmongProcesses) {
  const std::string wide = dir_.File("wide.dbn");
  WriteSessionProgram(wide, 8);
  ExpectPassesInChild([&] {
    Prepare(dir_, wide);
    EXPECT_EQ(error_of(initialize(0, 3)), "num_vsnodes (8) must be divisible by world_size (3)");
    EXPECT_TRUE(std::filesystem::exists("./_out/combined_stripped.dbn"));
    ASSERT_TRUE(initialize(1, 4).is_ok());
    for (uint32_t v = 0; v < 8; ++v) EXPECT_EQ(global_session->is_resident_vsnode(v), v == 2 || v == 3) << v;
  });
}

TEST_F(InitializeTest, FollowerConfigurationFields) {
  ExpectPassesInChild([&] {
    Prepare(dir_, program_);
    config_mutable().memcopy_bundle_path = "/kept";
    config_mutable().override_ddr_size = 77;
    MoxApiConfig sent;
    sent.override_hbm_size = 5;
    sent.bitfile_strategy = BitfileStrategy::kLru;
    sent.set_target_runtime_version("1.31.0");
    sent.checkpoint_loading_threads = 3;
    sent.tensor_loading_threads = 4;
    sent.try_limit_checkpoint_loading_memory = 9;
    sent.lazy_checkpoint_shard_loading = true;
    sent.dynamic_rank = 2;
    sent.debug_mode = true;
    sent.hbm_lru_cache = false;
    sent.scale_out_error_trunc = 64;
    sent.override_ddr_swap_area_size = 11;
    sent.override_hbm_swap_area_size = 12;
    sent.ddr_segment_size_limit = uint64_t{1} << 33;
    sent.strip_wasm = false;
    sent.runtime_dtype_conversion = false;
    sent.migrate_syminit_to_ddr = false;
    sent.always_load_memcopy_dbn = true;  // not carried: a job refuses it
    sent.enable_memory_debug = true;
    config_mutable().override_host_swap_area_size = 13;
    auto params = MoxConfigParams::make(sent);
    ASSERT_TRUE(params.is_ok());
    set_configs(*params);
    const MoxApiConfig& c = config();
    EXPECT_EQ(c.override_ddr_size, qv::optional<uint64_t>(77));  // absent: kept
    EXPECT_EQ(c.override_hbm_size, qv::optional<uint64_t>(5));
    EXPECT_FALSE(c.override_host_size.has_value());
    EXPECT_EQ(c.memcopy_bundle_path, qv::optional<std::string>("/kept"));  // empty: kept
    EXPECT_EQ(c.bitfile_strategy, BitfileStrategy::kLru);
    EXPECT_EQ(c.target_runtime_version, (runtime::utils::Version{1, 31, 0}));
    EXPECT_EQ(c.checkpoint_loading_threads, 3u);
    EXPECT_EQ(c.tensor_loading_threads, 4u);
    EXPECT_EQ(c.try_limit_checkpoint_loading_memory, qv::optional<uint64_t>(9));
    EXPECT_TRUE(c.lazy_checkpoint_shard_loading);
    EXPECT_EQ(c.dynamic_rank, 2);
    EXPECT_TRUE(c.debug_mode);
    EXPECT_FALSE(c.hbm_lru_cache);
    EXPECT_EQ(c.scale_out_error_trunc, 64u);
    EXPECT_EQ(c.override_host_swap_area_size, qv::optional<uint64_t>(13));  // absent: kept
    EXPECT_EQ(c.override_ddr_swap_area_size, qv::optional<uint64_t>(11));
    EXPECT_EQ(c.override_hbm_swap_area_size, qv::optional<uint64_t>(12));
    EXPECT_EQ(c.ddr_segment_size_limit, qv::optional<uint64_t>(uint64_t{1} << 33));
    EXPECT_FALSE(c.strip_wasm);
    EXPECT_FALSE(c.runtime_dtype_conversion);
    EXPECT_FALSE(c.migrate_syminit_to_ddr);
    EXPECT_FALSE(c.always_load_memcopy_dbn);
    EXPECT_FALSE(c.enable_memory_debug);
    sent.memcopy_bundle_path = "/sent";
    set_configs(*MoxConfigParams::make(sent));
    EXPECT_EQ(config().memcopy_bundle_path, qv::optional<std::string>("/sent"));
    config_mutable().dynamic_rank = -1;
    config_mutable().debug_mode = false;
    config_mutable().bitfile_strategy = BitfileStrategy::kDefault;
    config_mutable().try_limit_checkpoint_loading_memory.reset();
    config_mutable().set_target_runtime_version("LATEST");
    const MoxApiConfig defaults;
    config_mutable().override_ddr_swap_area_size.reset();
    config_mutable().override_hbm_swap_area_size.reset();
    config_mutable().override_host_swap_area_size.reset();
    config_mutable().ddr_segment_size_limit.reset();
    config_mutable().strip_wasm = defaults.strip_wasm;
    config_mutable().runtime_dtype_conversion = defaults.runtime_dtype_conversion;
    config_mutable().migrate_syminit_to_ddr = defaults.migrate_syminit_to_ddr;
    ASSERT_TRUE(initialize(-1, -1).is_ok());
    EXPECT_EQ(thrown_text([&] { set_configs(*params); }),
              "[mox_api][error]: Mox API: Cannot make configuration changes because the API is already initialized!");
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

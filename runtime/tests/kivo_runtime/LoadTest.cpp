// Entry points and DBN loading: parameter checks, the load's messages and
// profile steps, symbol groups and classification, preface functions.
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "runtime/tests/kivo_runtime/RuntimeFixture.h"
#include "testing/support/WasmTools.h"

namespace kivo::runtime::test {
namespace {

using memory_management::BlockAllocatorType;

// Refusals are checked at two depths here: through the public entry points, whose printed error a
// caller sees, and through LoadHelper::load_dbn, which hands back the properties and info of the
// load itself, so that tables can be inspected without a running runtime.
class LoadTest : public RuntimeTest {
 protected:
  // A program with one user symbol written by one section call of main.
  ProgramBuilder Simple() {
    // Several tests build on the exact contents: symbol 0 takes 4 * 4 * 4 = 64 bytes at offset 0,
    // and b.Arg appends one lo/hi pair, so argins 0 and 1 are taken. The unnamed main schedule is
    // the sole schedule until a test calls NewSchedule. Changing this program shifts the positions
    // and table sizes expected below.
    ProgramBuilder b;
    const uint32_t x = b.Symbol("x", {4, 4}, 0);
    b.p.main_schedule.CallSection({0, {b.Arg(x, 1)}});
    return b;
  }

  // Starts in mock mode from a freshly written file. A start that succeeds gives the text
  // "(started)" instead of reading an error that is not there, so the caller's comparison fails
  // with a readable difference.
  std::string Error(const fx::Program& program, KivoRuntimeParameters params) {
    auto started = KivoRuntime::initialize(Write(program), profiler_, true, params);
    if (started.is_ok()) return "(started)";
    return qv::format("{}", *started.error());
  }
};

// The first line of a printed error: its own text.
std::string Head(const std::string& printed) {
  // The text is cut at the first "\n  at ", and when there is none, find gives npos and substr
  // keeps the whole string. The prefix is dropped just when it stands at position 0: "error: no
  // file\n  at f" becomes "no file", while "error: " further inside a message stays.
  const std::string prefix = "error: ";
  std::string head = printed.substr(0, printed.find("\n  at "));
  return head.rfind(prefix, 0) == 0 ? head.substr(prefix.size()) : head;
}

// The path is one no test writes, so an entry point that opened the file first would report
// "Cannot open DBN file" instead of the allocator message compared here.
TEST_F(LoadTest, EntryPointsRefuseTheWrongAllocatorBeforeReadingTheFile) {
  const std::string missing = dir_.File("never_written.dbn");
  KivoRuntimeParameters params = Params();
  KivoAllocator caller(BlockAllocatorType::kNoAllocator, {});

  params.allocator_type = BlockAllocatorType::kNoAllocator;
  auto dynamic = KivoRuntime::initialize(missing, profiler_, true, params);
  ASSERT_FALSE(dynamic.is_ok());
  EXPECT_EQ(Head(qv::format("{}", *dynamic.error())),
            "KivoRuntime::initialize() cannot be used with kNoAllocator. Use initialize_static() instead!");

  params.allocator_type = BlockAllocatorType::kFirstFitBlockAllocator;
  auto fixed = KivoRuntime::initialize_static(missing, profiler_, true, params);
  ASSERT_FALSE(fixed.is_ok());
  EXPECT_EQ(Head(qv::format("{}", *fixed.error())),
            "KivoRuntime::initialize_static() can be used with Parameters::allocator_type = kNoAllocator! Use "
            "initialize() instead for dynamic memory management");

  // params still holds kFirstFitBlockAllocator from the step before, and that is what this third
  // entry point refuses: the allocator comes from the caller, so the parameter has to stay at
  // kNoAllocator. Reordering the steps would change what is tested.
  auto with = KivoRuntime::initialize_with_allocator(missing, caller, profiler_, true, params);
  ASSERT_FALSE(with.is_ok());
  EXPECT_EQ(Head(qv::format("{}", *with.error())),
            "KivoRuntime::initialize_with_allocator() does not use Parameters::allocator_type. Remove it or set it "
            "to kNoAllocator.");
}

TEST_F(LoadTest, MissingFileAndZeroWorkersAreErrorsNotCrashes) {
  KivoRuntimeParameters params = Params();
  const std::string missing = dir_.File("absent.dbn");
  auto started = KivoRuntime::initialize(missing, profiler_, true, params);
  ASSERT_FALSE(started.is_ok());
  EXPECT_EQ(Head(qv::format("{}", *started.error())),
            "Cannot open DBN file \"" + missing + "\": No such file or directory");

  // The metadata path, when given, is the file that is read.
  params.dbn_metadata_path = missing;
  // The DBN passed as the path is healthy, so the absent metadata file is what can fail. Looking
  // for its name in the error tells this failure from others, such as an allocator refusal, which
  // would not mention the path.
  auto via_metadata = KivoRuntime::initialize_static(Write(Simple().p), profiler_, true, params);
  ASSERT_FALSE(via_metadata.is_ok());
  EXPECT_NE(qv::format("{}", *via_metadata.error()).find(missing), std::string::npos);

  // Fresh parameters are needed because dbn_metadata_path still names the absent file, which could
  // fail the start for the wrong reason.
  params = Params();
  params.num_worker_threads = 0;
  EXPECT_EQ(Head(Error(Simple().p, params)),
            "KivoRuntime needs at least one worker thread (Parameters::num_worker_threads is 0): synchronous "
            "tensor writes would wait forever.");
}

TEST_F(LoadTest, DbnForAnotherArchitectureIsRefused) {
  ProgramBuilder b = Simple();
  // SetUpTestSuite sets the process to qv4 unless an architecture is already set, so a program
  // targeting JY, reported as qv3, cannot match it.
  b.p.target = fx::DbnTargetDev::JY;
  EXPECT_EQ(Head(Error(b.p, Params())), "Dbn arch is qv3 but the arch of the resident machine is qv4!");
}

TEST_F(LoadTest, TargetWithoutProductNameIsRefusedNamingIt) {
  // Two refusals share the loop. The targets wz and vo are recognised but have no product name, so
  // the message quotes the name; the value 9, made by a cast, is not recognised at all and gets a
  // message of its own with the number.
  for (const auto& [target, name] : {std::pair{fx::DbnTargetDev::WZ, "wz"}, std::pair{fx::DbnTargetDev::VO, "vo"},
                                     std::pair{static_cast<fx::DbnTargetDev>(9), "DbnTargetDev 9"}}) {
    ProgramBuilder b = Simple();
    b.p.target = target;
    const std::string expected =
        target == static_cast<fx::DbnTargetDev>(9)
            ? "The DBN's target device (DbnTargetDev 9) is not one this runtime knows!"
            : qv::format("Can't determine the architecture of the DBN: its target device \"{}\" has no product name!",
                         std::string_view(name));
    EXPECT_EQ(Head(Error(b.p, Params())), expected);
  }
}

TEST_F(LoadTest, UnsetProcessArchitectureIsNamedAsUnset) {
  const std::string path = Write(Simple().p);
  // The architecture is state of the whole process, and later tests in this binary need it set.
  // Resetting it in a child leaves the parent's setting alone. The comparison takes the complete
  // message list, so it also fails if a layer adds context above this error.
  const auto messages = StartFailsInChild([&] {
    qv::spec::ArchSpec::reset();
    return KivoRuntime::initialize(path, profiler_, true, Params());
  });
  EXPECT_EQ(messages, std::vector<std::string>{"Dbn arch is qv4 but the arch of the resident machine is unset!"});
}

// What is not a regular file is refused before anything reads it: a FIFO
// would block the open until a writer came, a directory is no program.
TEST_F(LoadTest, PathsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir_.File("program.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_.File("program.d");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  for (const std::string& path : {fifo, directory}) {
    auto started = KivoRuntime::initialize(path, profiler_, true, Params());
    ASSERT_FALSE(started.is_ok()) << path;
    EXPECT_EQ(Head(qv::format("{}", *started.error())), "Cannot open DBN file \"" + path + "\": not a regular file");
  }
}

// A file the reader refuses is an error of the entry point, not the end of the
// process, on the simulated device as in mock mode: an index outside its list,
// a message that a whole walk would read far beyond its size, a segment table
// the file cannot hold.
TEST_F(LoadTest, FilesTheReaderRefusesAreErrorsOfTheEntryPoint) {
  struct Case {
    const char* what;
    std::string path;
    std::string reason;
  };
  ProgramBuilder b = Simple();
  // The argument is made for symbol 0 and redirected afterwards, since Arg looks the symbol up in
  // p.symbols to work out the address. Asking it for symbol 7 directly would index past the one
  // entry in that vector.
  fx::SectionCallArg missing = b.Arg(0, 1);
  missing.symbol = 7;
  b.NewSchedule("s").CallSection({1, {missing}});
  const std::string corpus = QV_DBN_READER_CORPUS;
  const std::string walked = corpus + "/dbn_zero_size_segments_16777216.bin";
  const std::string huge = corpus + "/dbn_segment_2GiB.bin";
  const std::string answers = corpus + "/dbn_section_symbols_in_every_call_1500x1500.bin";
  // The two size refusals name the floor because the multiple of the file's size lies below it: 4
  // * 21 = 84 words against 1024, and 64 * 18688 = 1196032 bytes against 67108864. Larger files
  // would be held to the multiple instead, with other wording.
  const std::vector<Case> cases = {
      {"a schedule names a missing symbol", Write(b.p),
       "Malformed DBN: symbol 7 is out of range (the list has 1 entries)"},
      {"the whole walk is refused", walked,
       "Failed to read DBN file " + walked +
           ": reading the message whole takes more than 1024 words, the floor of its bound (4 times the 21 words it "
           "holds is 84)"},
      {"the answers are refused", answers,
       "Failed to read DBN file " + answers +
           ": answering its queries takes more than 67108864 bytes, the floor of its bound (64 times the 18688 bytes "
           "it holds is 1196032)"},
      {"the segment table is refused", huge,
       "Failed to read DBN file " + huge +
           ": the segment table announces 2147483648 bytes of segments but the file holds 8 bytes"},
  };
  for (const Case& c : cases) {
    for (const bool mock : {true, false}) {
      SCOPED_TRACE(qv::format("{} ({})", c.what, mock ? "mock" : "simulated device"));
      // Running in a child turns an abort or a signal into a failed check on the exit status,
      // where in this process it would end the remaining cases too.
      const auto messages =
          StartFailsInChild([&] { return KivoRuntime::initialize(c.path, profiler_, mock, Params()); });
      // Messages come newest first: the entry point's context with the path, then the reader's own
      // reason. Exactly these two are expected.
      EXPECT_EQ(messages, (std::vector<std::string>{"Cannot read DBN file \"" + c.path + "\"", c.reason}));
    }
  }
}

TEST_F(LoadTest, ProfileStepsAreRecordedInOrder) {
  // Recording has to be on before the start, as the load's steps happen inside it.
  profiler_.start_profile();
  auto started = Start(Simple().p, true, Params());
  profiler_.end_profile();
  std::vector<std::string> steps;
  for (const utils::Event& e : profiler_.get_events()) steps.push_back(e.ph + " " + e.name);
  // Each "B" is followed directly by its own "E", so the steps do not nest or overlap. The list is
  // compared whole: a step added to the start, renamed or moved has to be changed here as well.
  EXPECT_EQ(steps, (std::vector<std::string>{"B read_dbn", "E read_dbn", "B get_argins", "E get_argins",
                                             "B get_rng_argins", "E get_rng_argins", "B get_counters", "E get_counters",
                                             "B get_symbols", "E get_symbols", "B get_sections", "E get_sections",
                                             "B allocator", "E allocator", "B create_schedules",
                                             "E create_schedules"}));
}

TEST_F(LoadTest, DefaultProfilerRecordsNothing) {
  KivoRuntime::get_default_profiler().start_event("ignored");
  EXPECT_TRUE(KivoRuntime::get_default_profiler().get_events().empty());
}

TEST_F(LoadTest, LoadFillsPropertiesAndInfo) {
  ProgramBuilder b = Simple();
  fx::Argin dup;
  dup.name = "dup";
  dup.destinations = {{0, 0, 0}};
  // Simple() already holds argins 0 and 1, so the two duplicates land at positions 2 and 3. A
  // repeated name is accepted, and its index becomes 3.
  b.p.argins.push_back(dup);
  b.p.argins.push_back(dup);
  auto loaded = KivoRuntime::LoadHelper::load_dbn(profiler_, Write(b.p), BlockAllocatorType::kFirstFitBlockAllocator);
  ASSERT_TRUE(loaded.is_ok());
  EXPECT_EQ(loaded->properties->argin_indices.at("dup"), 3u);  // the later position
  EXPECT_EQ(loaded->properties->device_symbols.size(), 1u);
  EXPECT_EQ(loaded->info.user_symbols.count(0), 1u);
  EXPECT_TRUE(loaded->info.intermediate_symbols.empty());
  // No preface function: a table of null entries, one per schedule.
  EXPECT_EQ(loaded->info.preface_functions, std::vector<void*>(1, nullptr));
}

TEST_F(LoadTest, RankAboveTwentyIsRefused) {
  ProgramBuilder b;
  // Twenty-one dimensions of 1 still make one element of 4 bytes, so the size is harmless and the
  // rank alone is at fault. No schedule uses the symbol, which shows that the check covers the
  // symbol table and not just symbols that are called.
  b.Symbol("wide", std::vector<uint64_t>(21, 1), 0);
  EXPECT_EQ(Head(Error(b.p, Params())), "Tensor \"wide\" has 21 dimensions, but at most 20 are supported!");
}

// --- Symbol groups and classification ---------------------------------------

TEST_F(LoadTest, GroupsAndClassification) {
  ProgramBuilder b;
  // In bytes, g covers 0 to 256, a 0 to 64, c 64 to 128 and lone 128 to 192, while single starts
  // at 512. So lone lies inside g's range without being listed as a member, and it must stay out
  // of the group: membership follows the group list, not the addresses.
  const uint32_t g = b.Symbol("g", {64}, 0, false);
  const uint32_t a = b.Symbol("a", {16}, 0, true);
  const uint32_t c = b.Symbol("c", {16}, 64, false);
  const uint32_t lone = b.Symbol("lone", {16}, 128, false);
  const uint32_t single = b.Symbol("single", {16}, 512, false);
  b.p.groups = {{g, {a, c}}, {single, {single}}};
  auto loaded = KivoRuntime::LoadHelper::load_dbn(profiler_, Write(b.p), BlockAllocatorType::kNoAllocator);
  ASSERT_TRUE(loaded.is_ok());
  const SchedulesDbnInfo& info = loaded->info;
  EXPECT_EQ(info.symbol_groups.size(), 1u);  // a group of one sub-symbol is ignored
  // The group symbol maps to itself as well as its members to it. Neither lone nor single may
  // appear.
  EXPECT_EQ(info.symbol_group_of, (std::unordered_map<uint32_t, uint32_t>{{g, g}, {a, g}, {c, g}}));
  // The group has a user-facing member: it is a user symbol.
  EXPECT_EQ(info.user_symbols.count(g), 1u);
  // Members keep their own classification: a is a user symbol and c an intermediate one, although
  // the group they share counts as a user symbol.
  EXPECT_EQ(info.user_symbols.count(a), 1u);
  EXPECT_EQ(info.intermediate_symbols.count(c), 1u);
  EXPECT_EQ(info.intermediate_symbols.count(lone), 1u);
  EXPECT_EQ(info.intermediate_symbols.count(single), 1u);
}

TEST_F(LoadTest, GroupErrors) {
  struct Case {
    const char* what;
    std::function<void(ProgramBuilder&)> edit;
    std::string message;
  };
  // In the first case symbols 0 and 1 both occur in two groups, and the message names 0, so the
  // group symbol counts as belonging to its own group. In the second, symbol 1 has an init
  // function and symbol 2 has none, which is the mix that is refused.
  const std::vector<Case> cases = {
      {"member of two groups",
       [](ProgramBuilder& b) { b.p.groups = {{0, {1, 2}}, {0, {1, 3}}}; },
       "Symbol 0 is in multiple symbol groups!"},
      {"mixed init functions",
       [](ProgramBuilder& b) {
         b.p.symbols[1].init_func_id = 1;
         b.p.groups = {{0, {1, 2}}};
       },
       "Sub symbols in group 0 should all or none of them have symbol init function!"},
      {"group symbol with init function",
       [](ProgramBuilder& b) {
         b.p.symbols[0].init_func_id = 1;
         b.p.groups = {{0, {1, 2}}};
       },
       "Symbol ID 0 is a symbol group, but has a symbol init function! Support TBD"},
  };
  for (const Case& c : cases) {
    ProgramBuilder b;
    // Symbol 0 spans the other three.
    b.Symbol("s0", {64}, 0, false);
    // The members sit at 64, 128 and 192, 64 bytes each, inside the 256 bytes of symbol 0. They do
    // not overlap, so each case fails for its edit and not for the layout.
    for (int i = 1; i < 4; ++i) b.Symbol("s" + std::to_string(i), {16}, 64 * i, false);
    c.edit(b);
    auto loaded = KivoRuntime::LoadHelper::load_dbn(profiler_, Write(b.p), BlockAllocatorType::kNoAllocator);
    ASSERT_FALSE(loaded.is_ok()) << c.what;
    EXPECT_EQ(Head(qv::format("{}", *loaded.error())), c.message) << c.what;
  }
}

// --- Preface functions ---------------------------------------------------------

TEST_F(LoadTest, PrefaceFunctionsAreCompiledAndLookedUp) {
  ProgramBuilder b = Simple();
  b.p.c_functions = "long preface_1(long x) { return x * 3; }";
  b.NewSchedule("fwd").preface_func_id = 1;
  auto loaded = KivoRuntime::LoadHelper::load_dbn(profiler_, Write(b.p), BlockAllocatorType::kNoAllocator);
  ASSERT_TRUE(loaded.is_ok()) << qv::format("{}", *loaded.error());
  const auto& functions = loaded->properties->preface_functions;
  // The main schedule and "fwd" give two slots. Slot 0 is null because the source defines no
  // preface_0 and the main schedule asks for none.
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0], nullptr);
  ASSERT_NE(functions[1], nullptr);
  // The cast has to repeat the signature in the C source, as calling through a different function
  // type is undefined. 14 * 3 = 42 shows that the pointer leads to the compiled code.
  EXPECT_EQ(reinterpret_cast<long (*)(long)>(functions[1])(14), 42);
  EXPECT_EQ(loaded->info.preface_functions, functions);
  EXPECT_NE(loaded->properties->preface_executor, nullptr);
}

TEST_F(LoadTest, PrefaceFailures) {
  struct Case {
    const char* what;
    std::function<void(ProgramBuilder&)> edit;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"function missing",
       [](ProgramBuilder& b) {
         b.p.c_functions = "int preface_0(void) { return 0; }";
         b.NewSchedule("fwd").preface_func_id = 1;
       },
       "The C preface functions of DBN \""},
      {"does not compile",
       [](ProgramBuilder& b) {
         b.p.c_functions = "int preface_0( {";
         b.NewSchedule("fwd").preface_func_id = 0;
       },
       "JIT compilation failed: "},
      {"WebAssembly module",
       [](ProgramBuilder& b) { b.p.wasm_modules = {std::string("\0asm", 4)}; },
       "JIT compilation failed: the WebAssembly preface functions of DBN \""},
      {"id past the table",
       [](ProgramBuilder& b) {
         // The function itself exists, so a lookup by name would succeed. The refusal comes from
         // the table size: the main schedule and "fwd" give two slots, and 7 is not below 2.
         b.p.c_functions = "int preface_7(void) { return 0; }";
         b.NewSchedule("fwd").preface_func_id = 7;
       },
       "Schedule \"fwd\" uses preface function 7, but the DBN has only 2 preface function slots!"},
  };
  for (const Case& c : cases) {
    ProgramBuilder b = Simple();
    c.edit(b);
    auto loaded = KivoRuntime::LoadHelper::load_dbn(profiler_, Write(b.p), BlockAllocatorType::kNoAllocator);
    ASSERT_FALSE(loaded.is_ok()) << c.what;
    // rfind with position 0 tests for a prefix. Just the start is compared because what follows
    // holds the path of the temporary file or the compiler's own text.
    EXPECT_EQ(Head(qv::format("{}", *loaded.error())).rfind(c.message_start, 0), 0u)
        << c.what << ": " << qv::format("{}", *loaded.error());
  }
}

// A schedule's preface function that the DBN's functions lack fails the
// load naming the DBN and the form, above the executor's own words, in the C
// form and in the WebAssembly form (a module that exports another function).
TEST_F(LoadTest, AMissingPrefaceFunctionNamesTheDbn) {
  struct Case {
    const char* form;
    std::function<void(ProgramBuilder&)> edit;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {"C", [](ProgramBuilder& b) { b.p.c_functions = "int preface_0(void) { return 0; }"; },
       "compiled from the C text, which defines no function named preface_1"},
      {"WebAssembly",
       [](ProgramBuilder& b) {
         // The module is valid and exports preface_0, so compilation succeeds and the failure is
         // the lookup of preface_1, as in the C case.
         b.p.wasm_modules = {qv::testing::WatToWasm(R"((module (memory (export "memory") 1)
           (func (export "preface_0") (param i32 i64 i32 i32) (result i32) (i32.const 0))))")};
       },
       "compiled from the WebAssembly module, which exports no function named preface_1"},
  };
  for (const Case& c : cases) {
    ProgramBuilder b = Simple();
    c.edit(b);
    b.NewSchedule("fwd").preface_func_id = 1;
    const std::string path = Write(b.p);
    auto loaded = KivoRuntime::LoadHelper::load_dbn(profiler_, path, BlockAllocatorType::kNoAllocator);
    ASSERT_FALSE(loaded.is_ok()) << c.form;
    // The full list is compared, newest first: the load's message with the form and the path, then
    // the executor's with the function name. The path is kept in a variable because Write picks a
    // new file name on each call.
    EXPECT_EQ(loaded.error()->messages(),
              (std::vector<std::string>{std::string("The ") + c.form + " preface functions of DBN \"" + path +
                                            "\" lack one that a schedule uses",
                                        "Couldn't find function 'preface_1' in DBN functions " + c.missing}));
  }
}

// C preface source that takes the compiler past its bounds is refused with
// a message naming the DBN and the bound: a static array of 1.5 GiB, past
// the memory bound, which the compiler took whole, with as large a file
// written. The compiler's own tests lower the bounds to reach the others.
TEST_F(LoadTest, PrefaceSourcePastTheCompilersBoundsIsRefused) {
  ProgramBuilder b = Simple();
  // 1610612736 is 1.5 * 2^30, against a bound of 2^30 = 1073741824 bytes. The nonzero initialiser
  // matters: it makes the array initialised data that the compiler must lay out in full, where an
  // all-zero array could be recorded as a size alone and stay under the bound.
  b.p.c_functions = "static char big[1610612736] = {1};\nint preface_0(void) { return big[1]; }\n";
  b.NewSchedule("fwd").preface_func_id = 0;
  const std::string path = Write(b.p);
  auto loaded = KivoRuntime::LoadHelper::load_dbn(profiler_, path, BlockAllocatorType::kNoAllocator);
  ASSERT_FALSE(loaded.is_ok());
  EXPECT_EQ(Head(qv::format("{}", *loaded.error())),
            "JIT compilation failed: the C preface functions of DBN \"" + path +
                "\": the C compiler took more than its bound of 1073741824 bytes of memory");
}

}  // namespace
}  // namespace kivo::runtime::test

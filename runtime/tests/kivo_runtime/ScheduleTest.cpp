// Schedule objects built from DBN schedules: tables, layouts, dynamic
// dimensions, lifecycle, lookups, memory binding, scratch and concatenation.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "runtime/src/lib/MissingPhysicalTensor"
#include "runtime/tests/kivo_runtime/RuntimeFixture.h"
#include "testing/support/PeakGrowth.h"

namespace kivo::runtime::test {
namespace {

using Argin = KivoSchedule::SymbolArgin;
using memory_management::MemoryAllocation;

class ScheduleTest : public RuntimeTest {
 protected:
  KivoRuntime::Started StartMock(const ProgramBuilder& b) { return Start(b.p, true, Params()); }
};

TEST_F(ScheduleTest, ShardsAreOrderedByOffsetAndNamedAfterTheirLogicalTensor) {
  ProgramBuilder b;
  // Two shards of an 8x4 tensor "w": symbol 0 holds rows 4-7, symbol 1 rows 0-3.
  for (uint64_t row : {4u, 0u}) {
    const uint32_t s = b.Symbol("w", {4, 4}, row * 16);
    b.p.symbols[s].host_format->dims = {8, 4};
    b.p.symbols[s].host_offset = {row, 0};
  }
  b.p.main_schedule.CallSection({0, {b.Arg(0, 0), b.Arg(1, 1)}});
  auto [allocator, runtime] = StartMock(b);
  const KivoSchedule& s = *runtime->schedule("");
  EXPECT_EQ(s.logical_tensors(), std::vector<std::string>{"w"});
  EXPECT_EQ(s.component_physical_tensors("w"), (std::vector<physical_tensor_id_t>{{1}, {0}}));
  auto logical = s.tensor_layout("w");
  ASSERT_NE(logical, nullptr);
  EXPECT_EQ(logical->shard_count(), 2u);
  EXPECT_EQ(std::vector<uint64_t>(logical->logical_layout.shape.begin(), logical->logical_layout.shape.end()),
            (std::vector<uint64_t>{8, 4}));
  EXPECT_EQ(logical->shard_offsets[1][0], 4u);
  const auto& spec = s.layout_generation().spec();
  EXPECT_EQ(spec.tensor_layouts[s.physical_tensor_table()[0].second.layout_index].name, "w shard 0 (symbol 1)");
  // Symbol 1 was only written: it is an output of instruction 0; symbol 0 only read.
  EXPECT_EQ(s.instruction_output_names()[0], std::set<std::string>{"w"});
  EXPECT_EQ(s.instruction_output_tensors()[0], std::set<physical_tensor_id_t>{{1}});
}

TEST_F(ScheduleTest, NestedCallsNumberInstructionsInWalkOrder) {
  ProgramBuilder b;
  const uint32_t x = b.Symbol("x", {4}, 0);
  const uint32_t y = b.Symbol("y", {4}, 256);
  fx::Schedule& inner = b.NewSchedule("inner");
  inner.CallSection({1, {b.Arg(y, 2)}});
  b.p.main_schedule.CallSection({0, {b.Arg(x, 0)}});
  b.p.main_schedule.CallSchedule(0);
  b.p.main_schedule.CallSchedule(0);
  b.p.main_schedule.CallSection({2, {}});
  auto [allocator, runtime] = StartMock(b);
  const KivoSchedule& s = *runtime->schedule("");
  ASSERT_EQ(s.instruction_count(), 4u);
  EXPECT_TRUE(s.instruction_output_tensors()[0].empty());
  EXPECT_EQ(s.instruction_output_tensors()[1], std::set<physical_tensor_id_t>{{y}});
  EXPECT_EQ(s.instruction_output_tensors()[2], std::set<physical_tensor_id_t>{{y}});
  EXPECT_TRUE(s.instruction_output_tensors()[3].empty());
  // The nested schedule's argins appear once per call, at its positions.
  auto index = s.tensor_raw_index({y});
  ASSERT_TRUE(index.is_ok());
  const auto& argins = s.physical_tensor_table()[index->index].second.argins;
  ASSERT_EQ(argins.size(), 2u);
  EXPECT_EQ(argins[0].instruction_id, 1u);
  EXPECT_EQ(argins[1].instruction_id, 2u);
}

// A walk of the DBN's schedules, which call one another by name.
class ScheduleWalkTest : public ::testing::Test {
 protected:
  using Instruction = dbn_api::KivoDbnApi::Instruction;
  static std::string Name(size_t i) { return "s" + std::to_string(i); }
  // Schedule i calls schedule i + 1 `fan_out` times; the last runs one section.
  static SchedulesDbnInfo Chain(size_t depth, size_t fan_out) {
    SchedulesDbnInfo info;
    for (size_t i = 0; i < depth; ++i) {
      info.schedules[Name(i)].assign(fan_out, Instruction(dbn_api::KivoDbnApi::ScheduleCall{Name(i + 1)}));
    }
    info.schedules[Name(depth)].emplace_back(dbn_api::KivoDbnApi::SectionCall{});
    return info;
  }
  struct Walked {
    qv::Result<void> result;
    uint64_t visits = 0;
  };
  // Walks from s0's instructions; each visit answers "stop" when asked to.
  static Walked Walk(const SchedulesDbnInfo& info, bool stop = false) {
    uint64_t visits = 0;
    qv::Result<void> result =
        info.traverse_schedule(info.schedules.at(Name(0)), [&](const SchedulesDbnInfo::SectionCall&) {
          ++visits;
          return stop ? qv::Result<void>(qv::Error("stop")) : qv::Result<void>();
        });
    return {std::move(result), visits};
  }
};

TEST_F(ScheduleWalkTest, ALongChainOfCallsIsWalkedWithoutExhaustingTheStack) {
  const Walked walked = Walk(Chain(50000, 1));
  EXPECT_TRUE(walked.result.is_ok());
  EXPECT_EQ(walked.visits, 1u);
}

// Thirty-two schedules that each call the next twice expand to 2^32 section
// calls, more than 32-bit instruction ids number: refused before any is visited.
TEST_F(ScheduleWalkTest, ASchedulePastTheInstructionIdsIsRefusedBeforeItIsWalked) {
  struct Case {
    size_t depth;
    uint64_t visits;  // before the visitor stops the walk
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {31, 1, "stop"},
           {32, 0,
            "DBN schedule expands to more than 4294967295 section calls, more than 32-bit instruction ids can "
            "number!"}}) {
    const Walked walked = Walk(Chain(c.depth, 2), /*stop=*/true);
    ASSERT_FALSE(walked.result.is_ok());
    EXPECT_EQ(*walked.result.error()->payload_if<std::string>(), c.message) << c.depth;
    EXPECT_EQ(walked.visits, c.visits) << c.depth;
  }
}

TEST_F(ScheduleWalkTest, CallsOfUnknownOrActiveSchedulesAreRefusedWhereTheWalkMeetsThem) {
  struct Case {
    std::string callee_of_last;  // what the last schedule of a chain of three calls after its section
    std::string message;
  };
  // The walk starts in s0's instructions: a call of s0 is refused when s0 calls s1 again.
  for (const Case& c : std::vector<Case>{{"s0", "DBN schedule \"s1\" calls itself!"},
                                         {"s1", "DBN schedule \"s1\" calls itself!"},
                                         {"gone", "DBN schedule calls unknown schedule \"gone\"!"}}) {
    SchedulesDbnInfo info = Chain(2, 1);
    info.schedules[Name(2)].emplace_back(dbn_api::KivoDbnApi::ScheduleCall{c.callee_of_last});
    const Walked walked = Walk(info);
    ASSERT_FALSE(walked.result.is_ok()) << c.callee_of_last;
    EXPECT_EQ(*walked.result.error()->payload_if<std::string>(), c.message);
    EXPECT_EQ(walked.visits, 1u) << c.callee_of_last;
  }
  // Calling one schedule twice, one call after the other, is no cycle.
  const Walked twice = Walk(Chain(3, 2));
  EXPECT_TRUE(twice.result.is_ok());
  EXPECT_EQ(twice.visits, 8u);
}

// A chain of schedules written to a DBN: schedule i calls schedule i + 1.
// Start-up walks every schedule twice (its device schedule and its tables):
// the walks must read steps in proportion to the schedules and the section
// calls they visit, not walk the chain's tail anew for every schedule that
// reaches it.
TEST_F(ScheduleWalkTest, StartUpWalksOfALongChainReadStepsInProportionToWhatTheyVisit) {
  struct Case {
    size_t length;
    bool each_runs_a_section;  // else only the last does
  };
  fx::TempDir dir;
  for (const Case& c : std::vector<Case>{{500, false}, {1000, false}, {2000, false}, {500, true}, {1000, true}}) {
    SCOPED_TRACE(qv::format("{} schedules, each running a section: {}", c.length, c.each_runs_a_section));
    fx::Program p;
    p.sections = {{"s0", {}}};
    p.schedules.resize(c.length);
    for (size_t i = 0; i < c.length; ++i) {
      p.schedules[i].name = Name(i);
      if (c.each_runs_a_section || i + 1 == c.length) p.schedules[i].CallSection({0, {}});
      if (i + 1 < c.length) p.schedules[i].CallSchedule(static_cast<uint32_t>(i + 1));
    }
    const std::string path = dir.File(qv::format("chain_{}_{}.dbn", c.length, c.each_runs_a_section));
    fx::WriteProgram(p, path);
    SchedulesDbnInfo info;
    info.schedules = dbn_api::KivoDbnApi(path).get_dbn_schedules();
    uint64_t visits = 0;
    for (const auto& [name, instructions] : info.schedules) {
      for (int walk = 0; walk < 2; ++walk) {
        ASSERT_TRUE(info.traverse_schedule(instructions, [&](const SchedulesDbnInfo::SectionCall&) {
                          ++visits;
                          return qv::Result<void>();
                        }).is_ok());
      }
    }
    // Schedule i visits the section calls of schedules i to the end.
    const uint64_t expected = c.each_runs_a_section ? c.length * (c.length + 1) : 2 * c.length;
    EXPECT_EQ(visits, expected);
    EXPECT_LE(info.walk_steps(), 16 * (c.length + visits));
  }
}

// Long graphs of schedule calls written to a DBN, that start-up's count of
// their expansion refuses: a cycle (schedule i calls schedule i + 1, the last
// calls the first), refused at the first schedule it walks, and a chain whose
// schedules each call the one before twice (the first runs a section), whose
// count passes the instruction ids from most of its schedules (the count
// meets them first here: the reader's map lists the last written first).
// Either reads each schedule a few times at most: a walk that stopped at the
// cycle or past the ids forgot the schedules it had begun, and the walk from
// every schedule read them all again.
TEST_F(ScheduleWalkTest, StartUpRefusesLongGraphsOfCallsInStepsInProportionToThem) {
  struct Case {
    size_t length;
    bool cycle;  // else a chain calling the one before twice
    std::string refusal;  // a pattern
  };
  const std::string cycle = "DBN schedule \"s[0-9]+\" calls itself!";
  const std::string expansion = "DBN schedules expand to section calls taking more than 1073741824 bytes, .*";
  fx::TempDir dir;
  for (const Case& c : std::vector<Case>{{1000, true, cycle},
                                         {2000, true, cycle},
                                         {4000, true, cycle},
                                         {1000, false, expansion},
                                         {4000, false, expansion}}) {
    SCOPED_TRACE(qv::format("{} schedules, a cycle: {}", c.length, c.cycle));
    fx::Program p;
    p.sections = {{"s0", {}}};
    p.schedules.resize(c.length);
    for (size_t i = 0; i < c.length; ++i) {
      p.schedules[i].name = Name(i);
      if (c.cycle) {
        p.schedules[i].CallSchedule(static_cast<uint32_t>((i + 1) % c.length));
      } else if (i > 0) {
        p.schedules[i].CallSchedule(static_cast<uint32_t>(i - 1)).CallSchedule(static_cast<uint32_t>(i - 1));
      } else {
        p.schedules[i].CallSection({0, {}});
      }
    }
    const std::string path = dir.File(qv::format("graph_{}_{}.dbn", c.length, c.cycle));
    fx::WriteProgram(p, path);
    SchedulesDbnInfo info;
    info.schedules = dbn_api::KivoDbnApi(path).get_dbn_schedules();
    const qv::Result<void> checked = info.check_expansion(static_cast<uint64_t>(fx::MessageBytes(path)));
    ASSERT_FALSE(checked.is_ok());
    const std::string refusal = checked.error()->messages().back();
    EXPECT_TRUE(std::regex_match(refusal, std::regex(c.refusal))) << refusal;
    EXPECT_LE(info.walk_steps(), 8 * c.length);
  }
}

// Start-up over chains of schedules written to a DBN, in a child: whether it
// started or the error it returned, and how far the child's resident memory
// rose above what it held before.
class ScheduleExpansionTest : public RuntimeTest {
 protected:
  struct Started {
    std::string refusal;  // empty when the runtime started
    int64_t peak_growth = 0;
  };

  // Schedule i calls schedule i + 1 `fan_out` times; the last runs a
  // section, or, with `each_runs_a_section`, every schedule runs one before
  // its calls. The section call writes `arguments` symbols.
  std::string WriteChain(size_t depth, size_t fan_out, bool each_runs_a_section = false, size_t arguments = 0) {
    ProgramBuilder b;
    std::vector<fx::SectionCallArg> args;
    for (size_t a = 0; a < arguments; ++a) args.push_back(b.Arg(b.Symbol("x" + std::to_string(a), {4}, 64 * a), 1));
    b.p.schedules.resize(depth + 1);
    for (size_t i = 0; i <= depth; ++i) {
      b.p.schedules[i].name = "s" + std::to_string(i);
      if (each_runs_a_section || i == depth) b.p.schedules[i].CallSection({0, args});
      for (size_t call = 0; i < depth && call < fan_out; ++call) {
        b.p.schedules[i].CallSchedule(static_cast<uint32_t>(i + 1));
      }
    }
    return Write(b.p);
  }

  Started StartInChild(const std::string& path) {
    const qv::testing::PeakGrowth measured = qv::testing::MeasurePeakGrowthInChild([&]() -> std::string {
      auto started = KivoRuntime::initialize(path, profiler_, /*mock=*/true, Params());
      return started.is_ok() ? "" : started.error()->messages().front();
    });
    return {measured.text, measured.bytes};
  }
};

// Schedules that each call the next several times make a file of a kilobyte
// expand to billions of section calls: start-up refuses it before building
// any, at the cost of reading the file. What the calls carry counts too: a
// section call of 100 arguments called 262,144 times. The bound is a
// multiple of the message the reader reads: bytes after it in the file (40
// MiB of them, that take no room on disk) raise it by nothing.
TEST_F(ScheduleExpansionTest, SchedulesThatMultiplyTheirCallsAreRefusedBeforeTheyAreBuilt) {
  struct Case {
    size_t depth;
    size_t fan_out;
    size_t arguments;
  };
  for (const Case& c : std::vector<Case>{{31, 2, 0}, {20, 3, 0}, {40, 2, 0}, {24, 2, 0}, {18, 2, 100}}) {
    SCOPED_TRACE(qv::format("{} schedules calling the next {} times, {} arguments", c.depth, c.fan_out, c.arguments));
    const std::string path = WriteChain(c.depth, c.fan_out, false, c.arguments);
    const int64_t file = static_cast<int64_t>(std::filesystem::file_size(path));
    const std::string refusal = qv::format(
        "DBN schedules expand to section calls taking more than 1073741824 bytes, the floor of the bound (64 times the "
        "{} bytes of the DBN file is {})!",
        fx::MessageBytes(path), 64 * fx::MessageBytes(path));
    const std::string padded = path + ".padded";
    std::filesystem::copy_file(path, padded);
    std::filesystem::resize_file(padded, uintmax_t{40} << 20);
    for (const std::string& started_from : {path, padded}) {
      SCOPED_TRACE(started_from);
      const Started started = StartInChild(started_from);
      EXPECT_EQ(started.refusal, refusal);
      // What a sanitizer adds to any run aside, the file and the walks'
      // memory of its schedules.
      EXPECT_LE(started.peak_growth, 4 * file + (int64_t{16} << 20)) << file;
    }
  }
}

// A cycle of schedules, each calling the next and the last the first, is
// refused as a schedule that calls itself, before any schedule is built:
// whether its schedules run sections (each schedule's walk would otherwise
// count the whole cycle's section calls before it met the cycle, and their
// sum looked like too large an expansion) or not.
TEST_F(ScheduleExpansionTest, ACycleOfSchedulesIsRefusedAsAScheduleThatCallsItself) {
  for (const bool each_runs_a_section : {true, false}) {
    SCOPED_TRACE(qv::format("each running a section: {}", each_runs_a_section));
    ProgramBuilder b;
    const size_t length = 5000;
    b.p.schedules.resize(length);
    for (size_t i = 0; i < length; ++i) {
      b.p.schedules[i].name = "s" + std::to_string(i);
      if (each_runs_a_section) b.p.schedules[i].CallSection({0, {}});
      b.p.schedules[i].CallSchedule(static_cast<uint32_t>((i + 1) % length));
    }
    const std::string path = Write(b.p);
    const std::vector<std::string> messages =
        StartFailsInChild([&] { return KivoRuntime::initialize(path, profiler_, /*mock=*/true, Params()); });
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(std::regex_match(messages[0], std::regex("Cannot build schedule \"s[0-9]+\" of the DBN")))
        << messages[0];
    EXPECT_TRUE(std::regex_match(messages[1], std::regex("DBN schedule \"s[0-9]+\" calls itself!"))) << messages[1];
  }
}

// Chains whose calls add up to what real programs run start: the 2,000
// schedules of the start-up benchmark, whose last runs a section; 2,000 that
// each run one, 2,001,000 section calls over their schedules (a file of
// 337 KB that start-up has always taken, with a peak of about 265 MB); calls
// that double a few times, with arguments.
TEST_F(ScheduleExpansionTest, ChainsOfCallsThatAddUpStart) {
  struct Case {
    size_t depth;
    size_t fan_out;
    bool each_runs_a_section;
    size_t arguments;
  };
  for (const Case& c :
       std::vector<Case>{{1999, 1, false, 0}, {1999, 1, true, 0}, {16, 2, false, 0}, {10, 2, true, 4}}) {
    SCOPED_TRACE(qv::format("{} schedules calling the next {} times, each running a section: {}, {} arguments",
                            c.depth + 1, c.fan_out, c.each_runs_a_section, c.arguments));
    EXPECT_EQ(StartInChild(WriteChain(c.depth, c.fan_out, c.each_runs_a_section, c.arguments)).refusal, "");
  }
}

// What start-up counts for its expanded section calls is what it takes: a
// schedule of 2,000 section calls called by another, with 0, 1 or 4
// arguments each, peaks at no more than its count of 192 bytes per section
// call and 48 per entry (an argument brings four: its symbol, itself and its
// two argin values), beside what any start-up holds; and the program whose
// 2,000 calls are called 4,190 times, counted below the floor at 128 bytes a
// call while it took 1.4 GB, is refused.
TEST_F(ScheduleExpansionTest, TheCountOfExpandedCallsIsWhatStartUpTakes) {
  struct Case {
    size_t times;  // that the outer schedule calls the inner one
    size_t arguments;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{100, 0, false}, {100, 1, false}, {50, 4, false}, {4190, 0, true}}) {
    SCOPED_TRACE(qv::format("2,000 calls of {} arguments called {} times", c.arguments, c.times));
    ProgramBuilder b;
    std::vector<fx::SectionCallArg> args;
    for (size_t a = 0; a < c.arguments; ++a) args.push_back(b.Arg(b.Symbol("x" + std::to_string(a), {4}, 64 * a), 1));
    b.p.schedules.resize(2);
    b.p.schedules[0].name = "outer";
    for (size_t k = 0; k < c.times; ++k) b.p.schedules[0].CallSchedule(1);
    b.p.schedules[1].name = "inner";
    for (size_t k = 0; k < 2000; ++k) b.p.schedules[1].CallSection({0, args});
    const std::string path = Write(b.p);
    const Started started = StartInChild(path);
    if (c.refused) {
      EXPECT_EQ(started.refusal.rfind("DBN schedules expand to section calls taking more than 1073741824 bytes", 0), 0u)
          << started.refusal;
      continue;
    }
    ASSERT_EQ(started.refusal, "");
    const int64_t calls = static_cast<int64_t>((c.times + 1) * 2000);
    const int64_t counted = calls * (192 + 48 * 4 * static_cast<int64_t>(c.arguments));
    EXPECT_LE(started.peak_growth, counted + (int64_t{16} << 20)) << counted;
  }
}

TEST_F(ScheduleTest, GroupArginsAreRebasedToTheFirstMember) {
  ProgramBuilder b;
  const uint32_t g = b.Symbol("g", {32}, 0, false);
  const uint32_t a = b.Symbol("a", {16}, 0);
  const uint32_t c = b.Symbol("c", {16}, 64);
  b.p.groups = {{g, {a, c}}};
  fx::SectionCallArg arg = b.Arg(c, 1, 8);
  b.p.main_schedule.CallSection({0, {arg}});
  auto [allocator, runtime] = StartMock(b);
  const KivoSchedule& s = *runtime->schedule("");
  ASSERT_EQ(s.group_table().size(), 1u);
  EXPECT_EQ(s.group_table()[0].first, group_id_t{g});
  ASSERT_EQ(s.group_table()[0].second.sub_tensors.size(), 2u);
  auto ia = s.tensor_raw_index({a});
  ASSERT_TRUE(ia.is_ok());
  EXPECT_EQ(s.physical_tensor_table()[ia->index].second.argins,
            (std::vector<Argin>{{0, arg.argin_id_lo, arg.argin_id_hi, 8 + 64}}));
  // The written member puts the group, and every member, in the outputs.
  EXPECT_EQ(s.instruction_output_tensors()[0], (std::set<physical_tensor_id_t>{{g}, {a}, {c}}));
}

TEST_F(ScheduleTest, DynamicDimensionsRecordTheirSlotsAndUsers) {
  ProgramBuilder b;
  b.p.dimension_names = {"batch"};
  const uint32_t x = b.Symbol("x", {8, 4}, 0);
  b.p.symbols[x].device_format->dynamic_dims = {0, static_cast<uint64_t>(-1)};
  b.p.symbols[x].host_format->dynamic_dims = {0, static_cast<uint64_t>(-1)};
  b.p.main_schedule.CallSection({0, {b.Arg(x, 1)}});
  auto [allocator, runtime] = StartMock(b);
  const KivoSchedule& s = *runtime->schedule("");
  ASSERT_EQ(s.dynamic_dims().count(0), 1u);
  const KivoSchedule::DynamicDim& dim = s.dynamic_dims().at(0);
  EXPECT_EQ(dim.name, "batch");
  EXPECT_EQ(dim.value, 8u);
  EXPECT_EQ(dim.tensors, std::vector<physical_tensor_raw_index_t>{{0}});
  // The shard's shape slot and the logical shape's slot.
  EXPECT_EQ(dim.slots.size(), 2u);
  for (uint32_t slot : dim.slots) EXPECT_EQ(s.layout_generation().values()[slot], 8u);
}

TEST_F(ScheduleTest, DisagreeingDynamicDimensionEndsConstruction) {
  ProgramBuilder b;
  b.p.dimension_names = {"batch"};
  for (uint64_t rows : {8u, 6u}) {
    const uint32_t s = b.Symbol("t" + std::to_string(rows), {rows}, rows * 64);
    b.p.symbols[s].device_format->dynamic_dims = {0};
  }
  b.p.main_schedule.CallSection({0, {b.Arg(0, 1), b.Arg(1, 1)}});
  const std::string path = Write(b.p);
  const auto messages = StartFailsInChild([&] { return KivoRuntime::initialize(path, profiler_, true, Params()); });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Inconsistent inital value for dynamic dim. TODO: better error message");
}

TEST_F(ScheduleTest, SymbolWithoutArginsIsRefusedUnderDynamicMemory) {
  ProgramBuilder b;
  const uint32_t x = b.Symbol("x", {4}, 0);
  b.p.sections[0].symbols = {x};  // the reader lists it for the call with no arguments
  b.p.main_schedule.CallSection({0, {}});
  const std::string path = Write(b.p);
  const auto messages = StartFailsInChild([&] { return KivoRuntime::initialize(path, profiler_, true, Params()); });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "DBN is not compatible with dynamic memory management! Section 0 interacts with symbol 0, but does not "
            "have argins to adjust its base address.");
  // Under static memory management the same program starts.
  auto fixed = KivoRuntime::initialize_static(path, profiler_, true, Params());
  EXPECT_TRUE(fixed.is_ok());
}

// A damaged program is reported by the entry point: the process (a Python
// interpreter, say) goes on, on the simulated device as in mock mode.
TEST_F(ScheduleTest, DamagedProgramsAreErrorsOfTheEntryPoint) {
  struct Case {
    const char* what;
    std::function<void(ProgramBuilder&)> damage;
    std::vector<std::string> messages;  // newest first
  };
  const std::vector<Case> cases = {
      {"a schedule names a preface function the DBN does not describe",
       [](ProgramBuilder& b) {
         b.p.c_functions = "long preface_0(long x) { return x; }";
         b.p.main_schedule.preface_func_id = 0;  // and no preface metadata at all
         b.p.main_schedule.CallSection({0, {b.Arg(0, 1)}});
       },
       {"Cannot build schedule \"\" of the DBN",
        "Schedule \"\" names preface function 0, which the DBN does not have!"}},
      {"a symbol names a dynamic dimension the DBN does not name",
       [](ProgramBuilder& b) {
         b.p.dimension_names = {"batch"};
         b.p.symbols[0].device_format->dynamic_dims = {3, static_cast<uint64_t>(-1)};
         b.p.main_schedule.CallSection({0, {b.Arg(0, 1)}});
       },
       {"Cannot build schedule \"\" of the DBN", "Dynamic dimension 3 has no name in the DBN!"}},
      {"a shard lies outside the logical tensor the symbol table gives",
       [](ProgramBuilder& b) {
         b.p.symbols[0].host_format->dims = {4, 4};  // 4x4, but the shard is 8x4
         b.p.main_schedule.CallSection({0, {b.Arg(0, 1)}});
       },
       {"Cannot build schedule \"\" of the DBN", "Failed to create LayoutGeneration for schedule \"\""}},
      // Both lie inside the group symbol, which is all the reader asks of
      // them; the group's layout is what cannot be made of them.
      {"two members of a symbol group lie at one offset",
       [](ProgramBuilder& b) {
         const uint32_t g = b.Symbol("g", {32}, 512, false);
         const uint32_t m0 = b.Symbol("m0", {16}, 512);
         const uint32_t m1 = b.Symbol("m1", {16}, 512);
         b.p.groups = {{g, {m0, m1}}};
         b.p.main_schedule.CallSection({0, {b.Arg(m1, 1)}});
       },
       {"Cannot build schedule \"\" of the DBN", "Symbol group 2 of schedule \"\" does not form a valid group layout",
        "Tried to create a GroupLayout where SubTensor 0 has offset 0 and SubTensor 1 has offset 0. Each SubTensor's "
        "offset must be strictly larger than the preceding SubTensor's offset!"}},
      {"a member's shape reaches past the end of its symbol group",
       [](ProgramBuilder& b) {
         const uint32_t g = b.Symbol("g", {32}, 512, false);
         const uint32_t m0 = b.Symbol("m0", {16}, 512);
         const uint32_t m1 = b.Symbol("m1", {32}, 576);
         b.p.symbols[m1].size = 64;  // the footprint the reader checks fits; the shape does not
         b.p.groups = {{g, {m0, m1}}};
         b.p.main_schedule.CallSection({0, {b.Arg(m0, 1)}});
       },
       {"Cannot build schedule \"\" of the DBN", "Symbol group 2 of schedule \"\" does not form a valid group layout",
        "Tried to create a GroupLayout with an out of bounds SubTensor. SubTensor 1 extends from offset 64 to 192, but "
        "GroupLayout only has size 128!"}},
      // Its end, rounded to the scratch granule, passes 2^64: the table's size
      // would wrap to a block far smaller than the symbol.
      {"an intermediate symbol's size reaches past the end of the address space",
       [](ProgramBuilder& b) {
         const uint32_t t0 = b.Symbol("t0", {16}, 512, false);
         const uint32_t t1 = b.Symbol("t1", {16}, 576, false);
         b.p.symbols[t1].size = UINT64_MAX - 99;
         b.p.main_schedule.CallSection({0, {b.Arg(t0, 1), b.Arg(t1, 1)}});
       },
       {"Cannot build schedule \"\" of the DBN",
        "Intermediate symbol 3 (18446744073709551516 bytes at scratch offset 64) does not fit in the scratch memory of "
        "its pool"}},
  };
  for (const Case& c : cases) {
    for (const bool mock : {true, false}) {
      SCOPED_TRACE(qv::format("{} ({})", c.what, mock ? "mock" : "simulated device"));
      ProgramBuilder b;
      b.Symbol("x", {8, 4}, 0);
      const uint32_t y = b.Symbol("y", {4}, 256);
      // Healthy schedules, some of them made before the damaged one fails.
      for (const char* name : {"h1", "h2", "h3", "h4"}) {
        b.NewSchedule(name).CallSection({1, {b.Arg(y, 1)}});
        b.p.schedules.back().CallSection({2, {b.Arg(y, 0)}});
      }
      c.damage(b);
      const std::string path = Write(b.p);
      const auto messages =
          StartFailsInChild([&] { return KivoRuntime::initialize(path, profiler_, mock, Params()); });
      ASSERT_GE(messages.size(), c.messages.size());
      EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + c.messages.size()), c.messages);
    }
  }
}

// --- Lifecycle and lookup ----------------------------------------------------------

class LookupTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ProgramBuilder b;
    const uint32_t x = b.Symbol("x", {4, 4}, 0);
    for (uint64_t row : {0u, 2u}) {
      const uint32_t s = b.Symbol("w", {2, 4}, 512 + row * 16);
      b.p.symbols[s].host_format->dims = {4, 4};
      b.p.symbols[s].host_offset = {row, 0};
    }
    b.p.main_schedule.CallSection({0, {b.Arg(x, 1), b.Arg(1, 0), b.Arg(2, 0)}});
    started_.emplace(StartMock(b));
  }
  void TearDown() override { started_.reset(); }
  KivoSchedule& s() { return *started_->second->schedule(""); }
  KivoAllocator& allocator() { return *started_->first; }
  std::optional<KivoRuntime::Started> started_;
};

std::string Id(uint32_t id) { return qv::format("{}", physical_tensor_id_t{id}); }

std::string Text(const qv::Error& e) {
  std::string printed = qv::format("{}", e);
  printed = printed.substr(7, printed.find("\n  at ") - 7);
  return printed;
}

TEST_F(LookupTest, LookupMessages) {
  EXPECT_EQ(s().physical_tensors(), (std::vector<physical_tensor_id_t>{{0}, {1}, {2}}));
  EXPECT_EQ(s().logical_tensors(), (std::vector<std::string>{"w", "x"}));
  EXPECT_TRUE(s().component_physical_tensors("nothing").empty());
  EXPECT_EQ(s().tensor_layout("nothing"), nullptr);
  EXPECT_EQ(s().tensor_layout(physical_tensor_id_t{9}), nullptr);
  EXPECT_EQ(s().tensor_layout(physical_tensor_raw_index_t{3}), nullptr);
  EXPECT_EQ(Text(*s().tensor_raw_index({9}).error()),
            "Schedule \"\" does not have a physical tensor with id " + Id(9));
  // Callers tell a missing tensor by its payload, under any context added.
  const qv::Result<KivoTensor> missing = s().intermediate_tensor(physical_tensor_id_t{9});
  const MissingPhysicalTensor* payload = missing.error()->find_payload<MissingPhysicalTensor>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->id, physical_tensor_id_t{9});
  EXPECT_EQ(Text(*s().tensor(physical_tensor_raw_index_t{3}).error()),
            qv::format("{}", physical_tensor_raw_index_t{3}) +
                " is not valid for schedule \"\"! Valid physical_tensor_raw_index_t values for this schedule range "
                "between 0 and 2 (inclusive).");
  EXPECT_EQ(Text(*s().tensor(physical_tensor_id_t{0}).error()),
            "Physical tensor " + Id(0) + " does not currently have a MemoryAllocation assigned to it!");
  EXPECT_EQ(Text(*s().tensor("nothing").error()), "Schedule \"\" does not have a logical tensor with name \"nothing\"");
  // The first shard has memory, the second does not.
  ASSERT_TRUE(s().allocate_tensor(allocator(), physical_tensor_id_t{1}).is_ok());
  EXPECT_EQ(Text(*s().tensor("w").error()),
            "Shard 1 of logical tensor \"w\" (symbol id 2) does not currently have a MemoryAllocation assigned to it!");
}

TEST_F(LookupTest, CreatingTwiceEndsTheProcess) {
  s().destroy_schedule();
  s().create_schedule({});
  EXPECT_TRUE(s().schedule_allocated());
  EXPECT_EQ(s().finalization_state()->pushed_addresses, std::vector<uint64_t>(3, ~uint64_t{0}));
  ExpectEnds([&] { s().create_schedule({}); },
             Assertion("runtime/src/lib/KivoScheduleLookup.cpp", "!schedule_allocated_",
                       "Can't create KivoSchedule \"\": it already exists!"));
}

TEST_F(LookupTest, AssignmentSizeRules) {
  auto x = s().tensor_raw_index({0});
  ASSERT_TRUE(x.is_ok());
  const uint64_t size = s().tensor_layout(*x)->shard_layouts[0].byte_size();
  KivoAllocator& a = allocator();
  // Bare allocations of an allocator that takes nothing back.
  static KivoAllocator bare(memory_management::BlockAllocatorType::kNoAllocator, {});
  auto small = std::make_shared<MemoryAllocation>(kDdrBase + 0x10000, size - 1, s().tensor_layout(*x)->shard_pools[0],
                                                  0, bare);
  auto large = std::make_shared<MemoryAllocation>(kDdrBase + 0x20000, size + 64, s().tensor_layout(*x)->shard_pools[0],
                                                  0, bare);
  EXPECT_EQ(Text(*s().assign_tensor(*x, small).error()),
            "Attempted to assign a MemoryAllocation of size " + std::to_string(size - 1) + " to physical tensor " +
                Id(0) + " of schedule \"\" which has size " + std::to_string(size) + "!");
  EXPECT_EQ(s().assigned_physical_tensors(), 0u);
  ASSERT_TRUE(s().assign_tensor(*x, large).is_ok());
  EXPECT_EQ(s().assigned_physical_tensors(), 1u);
  s().finalization_state()->finalized = true;
  ASSERT_TRUE(s().assign_tensor(*x, large).is_ok());  // the same allocation: nothing changes
  EXPECT_TRUE(s().finalization_state()->finalized);
  s().unassign_tensor(*x);
  EXPECT_EQ(s().assigned_physical_tensors(), 0u);
  EXPECT_FALSE(s().finalization_state()->finalized);
  s().unassign_tensor(physical_tensor_raw_index_t{7});  // ignored

  // A logical tensor gets one allocation per shard; a tensor read back shares them.
  auto w = s().allocate_tensor(a, "w");
  ASSERT_TRUE(w.is_ok());
  EXPECT_EQ(s().assigned_physical_tensors(), 2u);
  auto back = s().tensor("w");
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(back->allocations, w->allocations);
  // A tensor of another layout is refused.
  EXPECT_EQ(Text(*s().assign_tensor("x", *w).error()).rfind(
                "Attempted to assign a KivoTensor to logical tensor \"x\" of schedule \"\" with a differing layout.\n",
                0),
            0u);
}

// --- Static memory -----------------------------------------------------------------

TEST_F(ScheduleTest, StaticMemoryBindsEveryUserTensorAtItsDbnAddress) {
  ProgramBuilder b;
  const uint32_t x = b.Symbol("x", {4}, 0x40);
  const uint32_t t = b.Symbol("tmp", {4}, 0x400, false);
  b.p.main_schedule.CallSection({0, {b.Arg(x, 1), b.Arg(t, 2)}});
  auto runtime = KivoRuntime::initialize_static(Write(b.p), profiler_, true, Params());
  ASSERT_TRUE(runtime.is_ok());
  const KivoSchedule& s = *(*runtime)->schedule("");
  EXPECT_TRUE(s.static_memory_management());
  EXPECT_EQ(s.assigned_physical_tensors(), 1u);  // the intermediate one is not a physical tensor
  auto tensor = s.tensor("x");
  ASSERT_TRUE(tensor.is_ok());
  EXPECT_EQ(tensor->allocations[0]->address(), kDdrBase + 0x40);
  // Scratch offsets are compiled addresses.
  const auto& table = s.scratch_allocations().begin()->second;
  EXPECT_EQ(table.offsets().at({t}), kDdrBase + 0x400);
  EXPECT_EQ((*runtime)->scratch(ScratchAllocationKind::kNonHBM), nullptr);
}

// --- Scratch ---------------------------------------------------------------------------

TEST_F(ScheduleTest, ScratchTablesPackIntermediatesPerPool) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> symbols;  // segment offset, bytes
    std::vector<uint64_t> offsets;
    uint64_t size;
  };
  const std::vector<Case> cases = {
      {{{1000, 100}, {1050, 100}}, {0, 50}, 512},
      {{{0, 100}, {10000, 8}}, {0, 512}, 1024},
  };
  for (const Case& c : cases) {
    ProgramBuilder b;
    std::vector<fx::SectionCallArg> args;
    for (const auto& [offset, bytes] : c.symbols) {
      const uint32_t s = b.Symbol("t" + std::to_string(offset), {bytes / 4}, offset, false);
      b.p.symbols[s].size = bytes;
      args.push_back(b.Arg(s, 1));
    }
    b.p.main_schedule.CallSection({0, args});
    auto [allocator, runtime] = StartMock(b);
    const KivoSchedule& s = *runtime->schedule("");
    ASSERT_EQ(s.scratch_allocations().size(), 1u);
    const auto& table = s.scratch_allocations().begin()->second;
    EXPECT_EQ(table.size(), c.size);
    for (size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(table.offsets().at({static_cast<uint32_t>(i)}), c.offsets[i]);
    ASSERT_EQ(table.argins().size(), c.offsets.size());
    EXPECT_EQ(table.argins()[1].offset, c.offsets[1]);
  }
}

TEST_F(ScheduleTest, RuntimeScratchIsTheLargestNeedPerPoolAndKind) {
  ProgramBuilder b;
  const uint32_t small = b.Symbol("small", {256}, 0, false);       // 1024 bytes, DDR
  const uint32_t big = b.Symbol("big", {1024}, 0x1000, false);     // 4096 bytes, DDR
  const uint32_t fast = b.Symbol("fast", {128}, 0, false, 1);      // 512 bytes, HBM
  b.p.main_schedule.CallSection({0, {b.Arg(small, 1), b.Arg(fast, 1)}});
  b.NewSchedule("other").CallSection({1, {b.Arg(big, 1)}});
  KivoRuntimeParameters params = Params();
  params.hbm_scratch = true;
  auto [allocator, runtime] = Start(b.p, true, params);
  const auto& ddr = runtime->scratch(ScratchAllocationKind::kNonHBM);
  const auto& hbm = runtime->scratch(ScratchAllocationKind::kHBM);
  ASSERT_NE(ddr, nullptr);
  ASSERT_NE(hbm, nullptr);
  ASSERT_EQ(ddr->allocations.size(), 1u);
  EXPECT_EQ(ddr->allocations[0]->size(), 4096u);
  ASSERT_EQ(hbm->allocations.size(), 1u);
  EXPECT_EQ(hbm->allocations[0]->size(), 512u);
  for (const KivoSchedule* s : runtime->all_schedules()) EXPECT_EQ(s->installed_scratch_allocations(), 2u);
  EXPECT_EQ(Text(*runtime->allocate_scratch(*allocator, ScratchAllocationKind::kHBM).error()),
            "KivoRuntime: Scratch is already allocated!");
  // A scratch range of an intermediate tensor lies in the shared block.
  auto sub = runtime->schedule("other")->make_scratch_suballocation(ddr->allocations[0]->pool(), 64, 128);
  ASSERT_TRUE(sub.is_ok());
  EXPECT_EQ((*sub)->address(), ddr->allocations[0]->address() + 64);
}

TEST_F(ScheduleTest, ScratchInstallationChecks) {
  ProgramBuilder b;
  const uint32_t t = b.Symbol("t", {256}, 0, false);
  b.p.main_schedule.CallSection({0, {b.Arg(t, 1)}});
  b.NewSchedule("empty");
  auto [allocator, runtime] = StartMock(b);
  KivoSchedule& s = *runtime->schedule("");
  const auto pool = s.scratch_allocations().begin()->first;
  auto missing = std::make_shared<CoAllocation>();
  EXPECT_EQ(Text(*s.set_scratch_allocation(ScratchAllocationKind::kNonHBM, missing).error()),
            qv::format("pool {} missing while setting scratch coallocation", pool));
  CoAllocationSpec tiny;
  tiny.chunks.push_back({{pool, 0}, 512});
  auto too_small = tiny.allocate(*allocator);
  ASSERT_TRUE(too_small.is_ok());
  EXPECT_EQ(Text(*s.set_scratch_allocation(ScratchAllocationKind::kNonHBM, *too_small).error()),
            qv::format("allocation too small for pool {} when setting scratch allocation", pool));
  EXPECT_EQ(s.installed_scratch_allocations(), 1u);  // the runtime's stays
  ASSERT_TRUE(s.set_scratch_allocation(ScratchAllocationKind::kNonHBM, nullptr).is_ok());
  EXPECT_EQ(s.installed_scratch_allocations(), 0u);
  EXPECT_EQ(Text(*s.make_scratch_suballocation(pool, 0, 16).error()), "Scratch allocation has not been assigned!");
}

// --- Duplication and concatenation ----------------------------------------------------

TEST_F(ScheduleTest, ConcatenatingAScheduleWithItself) {
  ProgramBuilder b;
  const uint32_t x = b.Symbol("x", {4}, 0);
  const uint32_t t = b.Symbol("t", {256}, 0x400, false);
  b.p.main_schedule.CallSection({0, {b.Arg(x, 1), b.Arg(t, 1)}});
  b.p.main_schedule.CallSection({1, {b.Arg(x, 0)}});
  auto [allocator, runtime] = StartMock(b);
  const KivoSchedule* main = runtime->schedule("");
  const KivoSchedule* twice[] = {main, main};
  {
    qv::indirect<KivoSchedule> both = runtime->concatenate_schedules(twice);
    EXPECT_EQ(both->name(), "concatenated_schedule_0");
    EXPECT_EQ(both->instruction_count(), 4u);
    EXPECT_TRUE(both->schedule_allocated());
    EXPECT_EQ(both->physical_tensors(), main->physical_tensors());
    const auto& source_argins = main->physical_tensor_table()[0].second.argins;
    const auto& argins = both->physical_tensor_table()[0].second.argins;
    ASSERT_EQ(argins.size(), 2 * source_argins.size());
    for (size_t i = 0; i < source_argins.size(); ++i) {
      EXPECT_EQ(argins[i], source_argins[i]);
      Argin shifted = source_argins[i];
      shifted.instruction_id += 2;
      EXPECT_EQ(argins[source_argins.size() + i], shifted);
    }
    // The same scratch block, and the scratch argins of both halves.
    const auto& table = both->scratch_allocations().begin()->second;
    EXPECT_EQ(table.argins().size(), 2 * main->scratch_allocations().begin()->second.argins().size());
    EXPECT_EQ(both->installed_scratch_allocations(), 1u);
    EXPECT_EQ(runtime->all_schedules().size(), 2u);

    auto copy = runtime->duplicate_schedule("");
    ASSERT_TRUE(copy.is_ok());
    EXPECT_EQ((*copy)->name(), "concatenated_schedule_1_");
    EXPECT_EQ(Text(*runtime->duplicate_schedule("concatenated_schedule_0").error()),
              "Unknown schedule \"concatenated_schedule_0\"!");
  }
  EXPECT_EQ(runtime->all_schedules().size(), 1u);
}

}  // namespace
}  // namespace kivo::runtime::test

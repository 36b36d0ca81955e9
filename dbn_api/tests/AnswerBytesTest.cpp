// Files whose records name one long record many times by its index: the
// queries would copy it once per index, so a file of a few hundred kilobytes
// would make answers of hundreds of megabytes. Such a file is refused before
// any answer is built; real programs stay far below the bound.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "dbn_api/src/lib/AnswerBytes"
#include "dbn_api/tests/TestSupport.h"
#include "testing/support/PeakGrowth.h"

namespace kivo::dbn_api::test {
namespace {

// Opens and validates the file in a child, as the runtime's start-up does:
// the refusal (empty when accepted) and the child's peak growth.
qv::testing::PeakGrowth OpenInChild(std::string const& path) {
  return qv::testing::MeasurePeakGrowthInChild([&]() -> std::string {
    auto checked = KivoDbnApi::open_checked(path);
    return checked.is_ok() ? "" : checked.error()->messages().front();
  });
}

int64_t FileBytes(std::string const& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_size;
}

uint64_t AnswerBytes(fx::Program const& program) {
  auto message = fx::NewMessage();
  fx::Build(program, message->initRoot<fx::schema::DbnMain>());
  auto topo = message->getRoot<fx::schema::DbnMain>().asReader().getTopoInfo()[0];
  return reader_internal::answer_bytes(topo, ~uint64_t{0} / 2);
}

// One vsnode, two argins on it and `symbols` symbols of 64 bytes.
fx::Program Base(uint32_t symbols = 1) {
  fx::Program p;
  p.vsnodes = {Node(0, 1)};
  for (uint32_t i = 0; i < symbols; ++i) {
    fx::Symbol s;
    s.name = "s" + std::to_string(i);
    s.size = 64;
    p.symbols.push_back(s);
  }
  p.argins = {{.name = "lo", .destinations = {{0, 0, 0}}}, {.name = "hi", .destinations = {{0, 0, 0}}}};
  return p;
}

// `count` instructions that all run section call 0 of the main schedule.
void RunCallZero(fx::Program& p, fx::SectionCall call, uint32_t count) {
  p.main_schedule.section_calls = {std::move(call)};
  p.main_schedule.instructions.assign(count, {fx::DbnInstructionType::SECTION_CALL, 0});
}

class AnswerBytesTest : public DbnTest {};

// Each program would take 250 to 450 MB of answers.
TEST_F(AnswerBytesTest, FilesWhoseIndexesMultiplyOneRecordAreRefusedBeforeTheyAreAnswered) {
  struct Case {
    std::string what;
    std::function<void(fx::Program&)> make;
  };
  std::vector<Case> const cases = {
      {"instructions calling one schedule copy its name",
       [](fx::Program& p) {
         fx::Schedule callee;
         callee.name = std::string(8000, 'n');
         p.schedules = {callee};
         p.main_schedule.schedule_calls = {0};
         p.main_schedule.instructions.assign(50000, {fx::DbnInstructionType::SCHEDULE_CALL, 0});
       }},
      {"instructions running one section call decode its arguments",
       [](fx::Program& p) {
         p.sections = {{"s0", {0}}};
         fx::SectionCallArg arg;
         arg.address = p.vsnodes[0].segments[0].vaddr;
         arg.argin_id_lo = 0;
         arg.argin_id_hi = 1;
         fx::SectionCall call{0, std::vector<fx::SectionCallArg>(200, arg)};
         RunCallZero(p, call, 40000);
       }},
      {"calls of a section with many symbols get an entry for each",
       [](fx::Program& p) {
         fx::Section section{"s0", {}};
         for (uint32_t i = 0; i < 4000; ++i) section.symbols.push_back(i);
         p.sections = {section};
         RunCallZero(p, {0, {}}, 1200);
       }},
      {"calls of a section copy its FIFOs",
       [](fx::Program& p) {
         p.sections = {{"s0", {}}};
         fx::Fifo fifo;
         fifo.symbol_name = std::string(1000, 'f');
         p.host_fifos.assign(200, fifo);
         RunCallZero(p, {0, {}}, 2000);
       }},
      {"counter references copy the names of one counter",
       [](fx::Program& p) {
         fx::SectionCounters table;
         fx::Counter counter;
         counter.name = std::string(4000, 'c');
         table.instr = {counter};
         table.refs.assign(80000, {0, 0});
         p.counters = {table};
       }},
      {"preface inputs copy one host attribute",
       [](fx::Program& p) {
         p.host_attrs = {{fx::DbnHostAttrDataType::INT64, 0, std::string(4000, 'h')}};
         fx::PrefaceFunc function;
         function.inputs.assign(80000, 0);
         p.preface_funcs = {function};
       }},
      {"sub-symbols copy the shape of one symbol",
       [](fx::Program& p) {
         p.symbols[0].device_format = Format(std::vector<uint64_t>(1000, 1));
         p.groups = {{0, std::vector<uint32_t>(40000, 0)}};
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    fx::Program p = Base();
    c.make(p);
    std::string const path = Write(p);
    int64_t const file = FileBytes(path);
    // What the message holds: the file less its segment table.
    uint64_t const message = static_cast<uint64_t>(fx::MessageBytes(path));
    std::string const refusal = "Failed to read DBN file " + path +
                                ": answering its queries takes more than 67108864 bytes, the floor of its bound (64 "
                                "times the " +
                                std::to_string(message) + " bytes it holds is " + std::to_string(64 * message) + ")";
    qv::testing::PeakGrowth const opened = OpenInChild(path);
    EXPECT_EQ(opened.text, refusal);
    // Refused at the cost of reading the file (and what a sanitizer adds to
    // any run), not of the hundreds of megabytes of answers.
    EXPECT_LE(opened.bytes, 4 * file + (int64_t{16} << 20)) << file;
  }
}

// Synthetic programs as the compiler lays them out: every record named once.
TEST_F(AnswerBytesTest, RealProgramsAreFarBelowTheBound) {
  fx::SyntheticSpec call_heavy;
  call_heavy.symbols = 2000;
  call_heavy.section_calls = 20000;
  call_heavy.sections = 50;
  call_heavy.args_per_call = 16;
  fx::SyntheticSpec symbol_heavy;
  symbol_heavy.symbols = 50000;
  symbol_heavy.section_calls = 500;
  for (fx::SyntheticSpec const& spec : {call_heavy, symbol_heavy}) {
    fx::Program const p = fx::MakeSyntheticProgram(spec);
    std::string const path = Write(p);
    int64_t const file = FileBytes(path);
    // A real program makes a few bytes of answers per byte.
    EXPECT_LE(AnswerBytes(p), uint64_t(file) * reader_internal::kAnswerBytesPerMessageByte / 8);
    EXPECT_EQ(OpenInChild(path).text, "");
  }
}

}  // namespace
}  // namespace kivo::dbn_api::test

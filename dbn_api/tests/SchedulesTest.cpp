// Schedules decoded into section calls and schedule calls.
#include <algorithm>
#include <chrono>

#include "dbn_api/tests/TestSupport.h"
#include "kivo/dbn_api/Logging"

namespace kivo::dbn_api::test {
namespace {

using SectionCall = KivoDbnApi::SectionCall;
using ScheduleCall = KivoDbnApi::ScheduleCall;
using Arg = KivoDbnApi::SectionCallArg;

// Source path that the expected assertion output must name. It has to change if the schedule
// checks move to another source file.
constexpr char kSchedulesFile[] = "dbn_api/src/lib/Schedules.cpp";

// A small consistent program: vsnode 0 with two segments, vsnode 1 with one;
// symbols 0-3 on vsnode 0 segment 0 at 0x100 * i, symbol 4 on vsnode 1;
// argins 0/1 (lo/hi) on vsnode 0, 2/3 on vsnode 1; sections 0-2.
class SchedulesTest : public DbnTest {
 protected:
  // GoogleTest builds a new fixture for each test, so tests may edit p_ freely without affecting
  // one another.
  void SetUp() override {
    p_.vsnodes = {Node(0, 2), Node(1, 1)};
    // Symbols are 0x100 bytes long and start 0x100 apart, so the four lie back to back without
    // overlapping.
    for (uint32_t i = 0; i < 4; ++i) AddSymbol(0, 0, 0x100 * i);
    AddSymbol(1, 0, 0x40);
    for (uint32_t v = 0; v < 2; ++v) {
      for (char const* half : {"lo", "hi"}) {
        // The middle number of a destination is its vsnode. Argins are appended lo before hi,
        // vsnode by vsnode, and ArgInto relies on that order when it computes argin ids.
        p_.argins.push_back({.name = "a" + std::to_string(v) + half, .destinations = {{0, v, 0}}});
      }
    }
    // Symbol 4 belongs to no section here, and section 2 has no symbols at all.
    p_.sections = {{"s0", {1, 2, 3}}, {"s1", {0}}, {"s2", {}}};
  }

  void AddSymbol(uint32_t vsnode, uint32_t segment, uint64_t offset) {
    fx::Symbol s;
    // The name takes the list size before the push, so "sym3" is the symbol at index 3.
    s.name = "sym" + std::to_string(p_.symbols.size());
    s.vsnode_id = vsnode;
    s.segment_id = segment;
    s.segment_offset = offset;
    s.size = 0x100;
    p_.symbols.push_back(s);
  }

  // A consistent argument into `symbol` at `offset`.
  fx::SectionCallArg ArgInto(uint32_t symbol, uint64_t offset = 0, fx::DbnArgAccess kind = fx::DbnArgAccess::READ) {
    fx::Symbol const& s = p_.symbols[symbol];
    fx::SectionCallArg a;
    a.symbol = symbol;
    a.offset = offset;
    a.kind = kind;
    // The reader recomputes this sum and compares it with the stored address. For symbol 1 at
    // offset 0 it is 0x1000000 + 0x100 = 16777472. The values come from p_ at the time of the
    // call, so a test that changes a segment's vaddr must do so before calling ArgInto.
    a.address = p_.vsnodes[s.vsnode_id].segments[s.segment_id].vaddr + s.segment_offset + offset;
    // Matches the order set up in SetUp: vsnode 0 uses argins 0 and 1, vsnode 1 uses 2 and 3. A
    // pair on another vsnode would trip the reader's vsnode check.
    a.argin_id_lo = 2 * s.vsnode_id;
    a.argin_id_hi = 2 * s.vsnode_id + 1;
    return a;
  }

  // The section call at `i`; `list` must outlive the reference.
  static SectionCall const& Section(std::vector<KivoDbnApi::Instruction> const& list, size_t i) {
    // Both at and std::get throw on a mismatch, so a missing entry or a schedule call in this
    // place fails the test instead of reading a wrong object.
    return std::get<SectionCall>(list.at(i));
  }

  fx::Program p_;
};

TEST_F(SchedulesTest, ProgramWithoutSchedulesHasTheMainScheduleOnly) {
  auto schedules = Open(p_)->get_dbn_schedules();
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_TRUE(schedules.contains(""));
}

TEST_F(SchedulesTest, SectionCallCarriesArginValuesAndArguments) {
  fx::SectionCallArg big = ArgInto(2, 0x10, fx::DbnArgAccess::READ_WRITE);
  // All three arguments go through argins 0 and 1, so they compete for the same two values, and
  // symbol 1 is passed twice to show that its arguments are gathered in one list.
  p_.main_schedule.CallSection({0, {ArgInto(1), big, ArgInto(1, 8, fx::DbnArgAccess::WRITE)}});
  auto schedules = Open(p_)->get_dbn_schedules();
  SectionCall const& call = Section(schedules.at(""), 0);
  EXPECT_EQ(call.section_id, 0u);
  // The last argument writing an argin wins.
  uint64_t const last = p_.main_schedule.section_calls[0].args[2].address;
  // The address of the third argument is 0x1000000 + 0x100 + 8, which fits in 32 bits, so argin 1
  // receives a high half of 0.
  EXPECT_EQ(call.argin_values, (std::unordered_map<uint32_t, uint32_t>{{0, static_cast<uint32_t>(last)},
                                                                        {1, static_cast<uint32_t>(last >> 32)}}));
  ASSERT_EQ(call.symbol_args.at(1).size(), 2u);
  // Arguments of one symbol keep the order of the call: offset 0 was passed first, offset 8 last.
  EXPECT_EQ(call.symbol_args.at(1)[0].offset, 0u);
  EXPECT_EQ(call.symbol_args.at(1)[1].offset, 8u);
  EXPECT_EQ(call.symbol_args.at(1)[1].kind, Arg::WRITE);
  EXPECT_EQ(call.symbol_args.at(2)[0].kind, Arg::READ_WRITE);
  EXPECT_EQ(call.symbol_args.at(2)[0].argin_id_lo, 0u);
  EXPECT_EQ(call.symbol_args.at(2)[0].argin_id_hi, 1u);
  // Symbol 3 of the section is passed by no call: an empty list.
  EXPECT_TRUE(call.symbol_args.at(3).empty());
}

TEST_F(SchedulesTest, AddressHalvesGoToTheirArgins) {
  // An argument whose address is 5 * 2^32 + 7, through argins 3 and 4.
  p_.vsnodes[0].segments[0].vaddr = (uint64_t{5} << 32) + 7;
  // SetUp placed argin 3 on vsnode 1. It moves to vsnode 0 because symbol 0 lives there, and the
  // reader insists that symbol and argins share a vsnode.
  p_.argins[3].destinations = {{0, 0, 0}};
  // Appended after the four argins of SetUp, so its id is 4.
  p_.argins.push_back({.name = "a4", .destinations = {{0, 0, 0}}});
  fx::SectionCallArg a = ArgInto(0);
  a.argin_id_lo = 3;
  a.argin_id_hi = 4;
  p_.main_schedule.CallSection({1, {a}});
  auto schedules = Open(p_)->get_dbn_schedules();
  SectionCall const& call = Section(schedules.at(""), 0);
  // Symbol 0 starts at offset 0 of its segment, so the address is the vaddr itself: low half 7
  // into argin 3, high half 5 into argin 4.
  EXPECT_EQ(call.argin_values, (std::unordered_map<uint32_t, uint32_t>{{3, 7}, {4, 5}}));
}

TEST_F(SchedulesTest, ArgumentKindsAboveTwoReadAsUnknown) {
  p_.main_schedule.CallSection({1, {ArgInto(0, 0, static_cast<fx::DbnArgAccess>(5))}});
  // The map returned by the reader is a temporary that lives until the end of the full expression,
  // so the reference from Section is still valid when the kind is read.
  EXPECT_EQ(Section(Open(p_)->get_dbn_schedules().at(""), 0).symbol_args.at(0)[0].kind, Arg::UNKNOWN);
}

TEST_F(SchedulesTest, UnclaimedSymbolsAreAddedToCallsThatDoNotPassThem) {
  // Section 0 lists symbols 1, 2 and 3. Over both calls only symbol 2 is passed, which leaves 1
  // and 3 unclaimed.
  p_.main_schedule.CallSection({0, {ArgInto(2)}});
  p_.main_schedule.CallSection({0, {}});
  // Plain auto copies the vector, so it outlives the temporary map it came from.
  auto list = Open(p_)->get_dbn_schedules().at("");
  ASSERT_EQ(list.size(), 2u);
  SectionCall const& first = Section(list, 0);
  SectionCall const& second = Section(list, 1);
  // One entry for the passed symbol 2, plus empty lists for 1 and 3.
  EXPECT_EQ(first.symbol_args.size(), 3u);
  EXPECT_TRUE(first.symbol_args.at(1).empty());
  EXPECT_EQ(first.symbol_args.at(2).size(), 1u);
  EXPECT_TRUE(first.symbol_args.at(3).empty());
  // Symbol 2 is passed by some call of the section: missing from the others.
  EXPECT_EQ(second.symbol_args.size(), 2u);
  EXPECT_FALSE(second.symbol_args.contains(2));
}

TEST_F(SchedulesTest, AllReduceSectionsAreLeftOut) {
  p_.all_reduce_sections = {2};
  p_.main_schedule.CallSection({2, {}}).CallSection({1, {ArgInto(0)}});
  auto dbn = Open(p_);
  auto list = dbn->get_dbn_schedules().at("");
  // The call of section 2 is dropped and leaves no gap, so the call of section 1 moves up to index
  // 0. The instruction count must leave it out as well.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Section(list, 0).section_id, 1u);
  EXPECT_EQ(dbn->get_total_instruction_count(), 1u);
}

TEST_F(SchedulesTest, ScheduleCallsNameTheirCallee) {
  p_.schedules.resize(2);
  p_.schedules[0].name = "inner";
  p_.schedules[0].CallSection({1, {ArgInto(0)}});
  p_.schedules[1].name = "outer";
  // The callee is given as a position in p_.schedules, so 0 is "inner" and the main schedule's 1
  // is "outer". The reader turns the position into a name.
  p_.schedules[1].CallSchedule(0).CallSchedule(0);
  p_.main_schedule.CallSchedule(1);
  auto dbn = Open(p_);
  auto schedules = dbn->get_dbn_schedules();
  ASSERT_EQ(schedules.size(), 3u);
  EXPECT_EQ(std::get<ScheduleCall>(schedules.at("").at(0)).schedule_name, "outer");
  EXPECT_EQ(std::get<ScheduleCall>(schedules.at("outer").at(1)).schedule_name, "inner");
  // Stored instructions are counted once per schedule: 1 in main, 2 in "outer" and 1 in "inner".
  // Expanding the calls would count "inner" twice and give 5.
  EXPECT_EQ(dbn->get_total_instruction_count(), 4u);
}

TEST_F(SchedulesTest, SameNameTwiceKeepsTheLastInstructionsAndTheFirstPrefaceId) {
  p_.main_schedule.preface_func_id = 4;
  p_.schedules.resize(3);
  p_.schedules[0] = {"dup", 1, {}, {}, {}};
  p_.schedules[0].CallSection({1, {ArgInto(0)}});
  p_.schedules[1] = {"dup", 2, {}, {}, {}};
  p_.schedules[2] = {"nopre", std::nullopt, {}, {}, {}};
  auto dbn = Open(p_);
  // The second "dup" has no instructions and replaces the first one, which had a section call.
  EXPECT_TRUE(dbn->get_dbn_schedules().at("dup").empty());
  auto ids = dbn->get_dbn_schedule_name_to_preface_id();
  // The two maps settle the duplicate in opposite ways: here the first "dup" wins with id 1. A
  // schedule without a preface reads as the largest uint32_t value.
  EXPECT_EQ(ids, (std::unordered_map<std::string, uint32_t>{{"", 4}, {"dup", 1}, {"nopre", 4294967295u}}));
}

TEST_F(SchedulesTest, ScheduleNamedEmptyReplacesTheMainSchedule) {
  p_.main_schedule.CallSection({1, {ArgInto(0)}});
  // The added schedule keeps its default empty name, which is also the key of the main schedule.
  // The two collide in the map and the stored schedule wins, so the main section call is gone.
  p_.schedules.resize(1);
  auto schedules = Open(p_)->get_dbn_schedules();
  EXPECT_EQ(schedules.size(), 1u);
  EXPECT_TRUE(schedules.at("").empty());
}

TEST_F(SchedulesTest, GroupsWithOneSubSymbolStandForIt) {
  p_.groups = {{3, {2}}, {0, {1, 2}}};
  p_.sections[0].symbols = {3, 0};
  p_.main_schedule.CallSection({0, {ArgInto(2), ArgInto(0)}});
  // The argument into the group symbol is checked against its sub-symbol.
  fx::SectionCallArg into_group = ArgInto(2);
  // The address stays that of symbol 2 at 0x1000200. The group symbol's own address would be
  // 0x1000300, so the check passes only because the reader compares against the sub-symbol.
  into_group.symbol = 3;
  p_.main_schedule.section_calls[0].args[0] = into_group;
  auto schedules = Open(p_)->get_dbn_schedules();
  SectionCall const& call = Section(schedules.at(""), 0);
  // The section's symbol list is remapped too. Otherwise symbol 3 would show up as a third entry
  // with an empty list.
  EXPECT_EQ(call.symbol_args.size(), 2u);
  EXPECT_EQ(call.symbol_args.at(2).size(), 1u);  // remapped from 3
  EXPECT_EQ(call.symbol_args.at(0).size(), 1u);  // a group of two stays
}

TEST_F(SchedulesTest, TraceAndDebugLinesFollowTheVerbosity) {
  p_.groups = {{3, {2}}};
  p_.main_schedule.CallSection({0, {ArgInto(2)}});
  // Symbol 3 is now named in two places, by this argument and by the symbol list of section 0, and
  // the remapping line is expected twice below.
  p_.main_schedule.section_calls[0].args[0].symbol = 3;
  p_.main_schedule.section_calls[0].args[0].address = ArgInto(2).address;
  auto dbn = Open(p_);
  std::string const prefix = "[kivo_runtime][host:" + kivo::host + "]" + kivo::rank;
  struct Case {
    int level;
    std::string err;
  };
  std::string const trace = prefix + "[trace]: Remapping grouped symbol from 3 to 2\n";
  std::string const debug = prefix + "[debug]: Loaded schedule: \"\" (contains 1 instruction calls)\n";
  // Level 2 brings the debug line and level 3 adds the trace lines, which come first because the
  // schedule is reported once it has been decoded.
  for (Case const& c : {Case{1, ""}, Case{2, debug}, Case{3, trace + trace + debug}}) {
    auto r = qv::testing::RunInChild([&] {
      // Set inside the child, so the changed level does not carry over to later cases or tests in
      // this process.
      kivo::logging::verbose_level = c.level;
      dbn->get_dbn_schedules();
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, c.err) << "verbosity " << c.level;
  }
}

TEST_F(SchedulesTest, FifosOfTheSection) {
  using Kind = fx::DbnFifoKind;
  p_.host_fifos = {
      {1, 2, 3, 40, 1, 12, 0x1'0000'0016ull, Kind::PRODUCER, "out"},
      {4, 0, 0, 0, 0, 0, 0, Kind::CONSUMER, "other"},           // section 0
      {5, 0, 0, 0, 1, 0, 0, static_cast<Kind>(2), "bad kind"},  // left out
      {6, 0, 0, 0, 1, 0, 0, Kind::CONSUMER, "in"},
  };
  p_.main_schedule.CallSection({1, {ArgInto(0)}});
  auto schedules = Open(p_)->get_dbn_schedules();
  SectionCall const& call = Section(schedules.at(""), 0);
  // FIFOs are keyed by their position in the stored list. The entries at 1 (another section) and 2
  // (unknown kind) are skipped, so the keys are 0 and 3 and not 0 and 1.
  ASSERT_EQ(call.fifos.size(), 2u);
  Fifo const& out = call.fifos.at(0);
  EXPECT_EQ(out.agcu, 1);
  EXPECT_EQ(out.byte1, 2);
  EXPECT_EQ(out.byte2, 3);
  EXPECT_EQ(out.word4, 40u);
  EXPECT_EQ(out.section_id, 1u);
  EXPECT_EQ(out.word12, 12u);
  // The stored value 0x1'0000'0016 is wider than 32 bits, and its low 32 bits are what comes back.
  EXPECT_EQ(out.word16, 0x16u);
  EXPECT_EQ(out.kind, 1);
  EXPECT_EQ(out.index, 0u);
  EXPECT_EQ(out.name, "out");
  EXPECT_EQ(call.fifos.at(3).kind, 0);
  EXPECT_EQ(call.fifos.at(3).name, "in");
}

// Records too short to hold a field read its default.
TEST_F(SchedulesTest, ShortRecordsReadDefaults) {
  p_.main_schedule.CallSection({1, {ArgInto(0)}});
  // Stored as a producer. The raw edit replaces this record with a shorter one, so the kind read
  // at the end shows that the default was used.
  p_.host_fifos = {{7, 0, 0, 0, 1, 0, 0, fx::DbnFifoKind::PRODUCER, "f"}};
  p_.raw_edit = [](fx::schema::DbnMain::Builder root) {
    auto topo = root.getTopoInfo()[0];
    // An instruction without data: a section call of call 0.
    fx::raw::StructList(topo.getMainSchedule(), fx::raw::slot::kScheduleInstructions, 0, 0, 1);
    // A FIFO record too short to hold its kind: a consumer.
    auto fifos = fx::raw::StructList(topo, fx::raw::slot::kTopoHostFifos, 2, 0, 1);
    // The record has two data words and no pointers. Byte 0 holds the agcu and byte 8 the section
    // id, which must be 1 or the FIFO would not belong to the call.
    fx::raw::Put<uint8_t>(fifos[0], 0, 7);
    fx::raw::Put<uint32_t>(fifos[0], 8, 1);
  };
  auto schedules = Open(p_)->get_dbn_schedules();
  SectionCall const& call = Section(schedules.at(""), 0);
  EXPECT_EQ(call.section_id, 1u);
  ASSERT_EQ(call.fifos.size(), 1u);
  EXPECT_EQ(call.fifos.at(0).agcu, 7);
  EXPECT_EQ(call.fifos.at(0).kind, 0);
}

TEST_F(SchedulesTest, InstructionKindOneEndsTheProcess) {
  p_.main_schedule.instructions = {{fx::DbnInstructionType::HOST_CALL, 0}};
  // Opening succeeds, as the instruction kind is not looked at until the schedules are decoded.
  auto dbn = Open(p_);
  ExpectAssert([&] { dbn->get_dbn_schedules(); }, kSchedulesFile, "false",
               "Kivo Runtime only supports DBN schedule instructions of kind DBN_SECTION_CALL or DBN_SCHEDULE_CALL "
               "right now");
}

TEST_F(SchedulesTest, ArgumentChecksEndTheProcess) {
  struct Case {
    std::string what;
    // Receives a copy of the program and a valid argument into symbol 1, and breaks one thing in
    // either of them.
    std::function<void(fx::Program&, fx::SectionCallArg&)> edit;
    std::string condition;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"argin on two vsnodes",
       [](fx::Program& p, fx::SectionCallArg&) { p.argins[1].destinations.push_back({0, 1, 0}); },
       "vsnode.value() == dst.getVsnodeId()", "Hypersection argin 1 has destinations on multiple vsnodes!"},
      {"argins of another vsnode",
       [](fx::Program&, fx::SectionCallArg& a) {
         // Argins 2 and 3 agree with each other on vsnode 1, so the single-vsnode check passes and
         // the comparison with the symbol's vsnode fails.
         a.argin_id_lo = 2;
         a.argin_id_hi = 3;
       },
       "vsnode.has_value() && vsnode.value() == symbol.getVsnodeId()",
       "Symbol 1 is on vsnode 0, but its hypersection argins are on vsnode 1"},
      {"argins without destinations",
       [](fx::Program& p, fx::SectionCallArg&) {
         // With both argins emptied, no destination supplies a vsnode, and the message prints the
         // missing one as 4294967295.
         p.argins[0].destinations.clear();
         p.argins[1].destinations.clear();
       },
       "vsnode.has_value() && vsnode.value() == symbol.getVsnodeId()",
       "Symbol 1 is on vsnode 0, but its hypersection argins are on vsnode 4294967295"},
      {"wrong address", [](fx::Program&, fx::SectionCallArg& a) { a.address += 1; }, "address == computed_address",
       "Symbol 1 has computed address 16777472 but argin address 16777473!"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy for each case, so that edits do not add up from one case to the next.
    fx::Program p = p_;
    fx::SectionCallArg a = ArgInto(1);
    // The edit must come before CallSection, which takes a copy of the argument.
    c.edit(p, a);
    p.main_schedule.CallSection({0, {a}});
    auto dbn = Open(p);
    ExpectAssert([&] { dbn->get_dbn_schedules(); }, kSchedulesFile, c.condition, c.message);
  }
}

}  // namespace
}  // namespace kivo::dbn_api::test

namespace kivo::dbn_api::test {
namespace {

// Seconds of the fastest of three validations of the file at `path`.
double FastestValidation(std::string const& path) {
  // Far above the length of a real run, so the first measurement replaces it.
  double fastest = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto const start = std::chrono::steady_clock::now();
    // A file that is refused early would look fast, so success is checked along with the time.
    EXPECT_TRUE(KivoDbnApi::open_checked(path).is_ok());
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return fastest;
}

// Every argument's argins are checked for one vsnode. Many calls of one
// section call name the same argins: with an argin of many destinations, each
// call read them all again. Against a peer of the same size whose many
// destinations sit on an argin no argument names, the decoding must take
// about as long.
TEST_F(SchedulesTest, ArgumentsNamingAnArginOfManyDestinationsReadThemOnce) {
  // With 30000 calls and 30000 destinations, reading the destinations again for each call would
  // mean 900 million reads instead of 30000.
  constexpr uint32_t kCalls = 30000;
  constexpr uint32_t kDestinations = 30000;
  std::string paths[2];
  for (bool named : {true, false}) {
    fx::Program p = p_;
    // The destinations are all on vsnode 0, so the argin passes the single-vsnode check and the
    // scan cannot stop early at a mismatch.
    fx::Argin many{.name = "many", .destinations = std::vector<fx::ArginDestination>(kDestinations, {0, 0, 0})};
    if (named) {
      many.name = p.argins[0].name;
      // Argin 0 is the low half named by ArgInto(0). In the peer file the same argin is appended
      // as number 4, which no argument refers to.
      p.argins[0] = many;
    } else {
      p.argins.push_back(many);
    }
    p.main_schedule.section_calls = {{1, {ArgInto(0)}}};
    // All instructions point at the one section call record, so the calls repeat the same
    // argument.
    p.main_schedule.instructions.assign(kCalls, {fx::DbnInstructionType::SECTION_CALL, 0});
    // The bool is the index: the named file lands in paths[1], the peer in paths[0].
    paths[named] = Write(p);
  }
  double const named = FastestValidation(paths[1]);
  double const peer = FastestValidation(paths[0]);
  // Comparing with a peer takes the machine's speed out of the result, and the factor 4 leaves
  // room for timing noise.
  EXPECT_LE(named, 4 * peer) << named << " s against " << peer << " s";
}

}  // namespace
}  // namespace kivo::dbn_api::test

// Runs: seeds for random-number argins, activation, the instruction-to-
// section map, counters and recreation with other options.
#include <random>
#include <set>
#include <thread>

#include "runtime/tests/schedule_runs/RunsFixture.h"

namespace kivo::runtime::test {
namespace {

using Argins = std::unordered_map<std::string, KivoArgin>;

// Checks schedules on the simulated device and in mock mode, from the drawing of random seeds to
// the reading of counters. Most tests extend a CopyProgram with further instructions, argins or
// counters, start a runtime from it and compare what the schedule returns with what the simulator
// holds. The seed generators are state shared by the whole process: set_rng_seed restarts the
// non-fixed one, while the fixed one carries on from wherever the last draw left it, so tests of
// fixed draws first find its position. A run needs its tensors allocated beforehand, hence
// AllocateAll before each run that should succeed.
class ScheduleRunsTest : public RunsTest {};

// The Part's sequence: MT19937(seed) outputs, a zero skipped, minus 1.
std::vector<uint32_t> expected_seeds(uint32_t seed, size_t n) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> out;
  while (out.size() < n) {
    const uint32_t x = generator();
    // Dropping zero keeps x - 1 from wrapping round to 4294967295: an output of 1 gives 0, and the
    // largest output gives 4294967294. The loop counts kept values, so a dropped one is replaced
    // by the next output.
    if (x != 0) out.push_back(x - 1);
  }
  return out;
}

TEST_F(ScheduleRunsTest, SeedsFollowTheProcessWideGeneratorsOnTheDevice) {
  // Section 0 has a seed argin and a fixed-seed argin; a run gives both fresh values.
  CopyProgram c;
  c.b.p.main_schedule.CallSection({1, {}});  // two instructions: a device schedule the device knows
  // Both argins belong to section 0 by default, so their values are read back from instruction 0.
  const uint32_t seed = UserArgin(c.b, "seed", fx::DbnArginAnnotation::RNG_SEED);
  const uint32_t fixed = UserArgin(c.b, "fixed_seed", fx::DbnArginAnnotation::RNG_SEED_FIXED);
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  ASSERT_EQ(s.rng_argins().size(), 2u);

  // Only the non-fixed generator restarts here, so the first run must yield plain[0] and the
  // second plain[1].
  utils::set_rng_seed(123);
  // The fixed generator may have moved in earlier tests; read its position off
  // a first run, then check the next run continues both sequences.
  ASSERT_TRUE(s.run({}, {}, 0, nullptr).is_ok());
  const uint32_t first_plain = device_argin(*runtime, "main", 0, seed);
  const uint32_t first_fixed = device_argin(*runtime, "main", 0, fixed);
  const std::vector<uint32_t> plain = expected_seeds(123, 2);
  EXPECT_EQ(first_plain, plain[0]);
  ASSERT_TRUE(s.run({}, {}, 0, nullptr).is_ok());
  EXPECT_EQ(device_argin(*runtime, "main", 0, seed), plain[1]);
  // The fixed generator follows the sequence of seed 123 too, but from an unknown position, so a
  // long stretch is searched for the value of the first run. The two asserts below keep at + 1
  // from being read past the end.
  const std::vector<uint32_t> fixed_seq = expected_seeds(123, 10000);
  auto at = std::find(fixed_seq.begin(), fixed_seq.end(), first_fixed);
  ASSERT_NE(at, fixed_seq.end());
  ASSERT_NE(at + 1, fixed_seq.end());
  EXPECT_EQ(device_argin(*runtime, "main", 0, fixed), *(at + 1));
}

// Where `first` sits in the fixed generator's sequence (which earlier tests
// may have moved), and the draws that follow it.
std::vector<uint32_t> fixed_after(uint32_t first, size_t n) {
  const std::vector<uint32_t> all = expected_seeds(123, 20000);
  auto at = std::find(all.begin(), all.end(), first);
  // The distance to the end counts `first` itself, so n = 2 needs at least 3 values left. An empty
  // result means the position was not found or too few draws follow, and it fails the callers'
  // comparisons.
  if (at == all.end() || static_cast<size_t>(all.end() - at) <= n) return {};
  return std::vector<uint32_t>(at + 1, at + 1 + static_cast<std::ptrdiff_t>(n));
}

TEST_F(ScheduleRunsTest, ArginsOfEachKindTakeTheirGeneratorsDrawsInListOrder) {
  // Non-fixed and fixed seed argins taking turns, over both instructions.
  CopyProgram c;
  c.b.p.main_schedule.CallSection({1, {}});
  std::vector<std::pair<uint32_t, bool>> seeds;  // (argin, fixed) in list order
  for (int i = 0; i < 5; ++i) {
    // Argins 0, 2 and 4 of this loop are non-fixed, 1 and 3 fixed. With "late" from section 1, a
    // run takes four plain draws and two fixed ones.
    const bool fixed = i % 2 == 1;
    seeds.emplace_back(UserArgin(c.b, "seed" + std::to_string(i),
                                 fixed ? fx::DbnArginAnnotation::RNG_SEED_FIXED : fx::DbnArginAnnotation::RNG_SEED),
                       fixed);
  }
  seeds.emplace_back(UserArgin(c.b, "late", fx::DbnArginAnnotation::RNG_SEED, 1), false);
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  std::vector<std::pair<uint32_t, bool>> listed;
  for (const auto& argin : s.rng_argins()) listed.emplace_back(argin.argin_index, argin.fixed);
  // Sorted by argin index only for this comparison, as `seeds` was filled with rising indices. The
  // check of the draws below walks rng_argins() in its own order.
  std::sort(listed.begin(), listed.end());
  ASSERT_EQ(listed, seeds);

  for (const uint32_t reseed : {0xDEADBEEFu, 5u}) {
    SCOPED_TRACE(reseed);
    utils::set_rng_seed(reseed);
    // One draw spent to mark the fixed generator's position; the run must then take the two draws
    // after it.
    const uint32_t fixed_before = utils::get_argin_rng_seed(true);
    ASSERT_TRUE(s.run({}, {}, 0, nullptr).is_ok());
    const std::vector<uint32_t> plain = expected_seeds(reseed, 4), fixed = fixed_after(fixed_before, 2);
    ASSERT_EQ(fixed.size(), 2u);
    size_t next_plain = 0, next_fixed = 0;
    // Each kind advances its own index, so a fixed argin between two plain ones must not use up a
    // plain draw.
    for (const auto& argin : s.rng_argins()) {
      EXPECT_EQ(device_argin(*runtime, "main", argin.instruction_id, argin.argin_index),
                argin.fixed ? fixed[next_fixed++] : plain[next_plain++])
          << "argin " << argin.argin_index;
    }
  }
}

TEST_F(ScheduleRunsTest, BatchDrawsContinueBothSequencesPastTheGeneratorsState) {
  // More draws than the 624 words of state, from seeds of every width.
  for (const uint32_t reseed : {0u, 7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(reseed);
    utils::set_rng_seed(reseed);
    const uint32_t plain_first = utils::get_argin_rng_seed(false);
    const uint32_t fixed_first = utils::get_argin_rng_seed(true);
    // Both sizes exceed 624, so each batch has to cross at least one refresh of the generator's
    // state.
    std::vector<uint32_t> plain(1500), fixed(700);
    utils::get_argin_rng_seeds(plain, fixed);
    // The single draw above took the first value, so the batch must hold values 2 to 1501 of the
    // sequence.
    std::vector<uint32_t> expected = expected_seeds(reseed, 1 + plain.size());
    EXPECT_EQ(expected.front(), plain_first);
    EXPECT_EQ(plain, std::vector<uint32_t>(expected.begin() + 1, expected.end()));
    EXPECT_EQ(fixed, fixed_after(fixed_first, fixed.size()));
    // Empty batches draw nothing.
    utils::get_argin_rng_seeds({}, {});
    // The next draw must be value 1502: the full batch moved the generator by exactly 1500 steps
    // and the empty one by none.
    EXPECT_EQ(utils::get_argin_rng_seed(false), expected_seeds(reseed, 2 + plain.size()).back());
  }
}

TEST_F(ScheduleRunsTest, SeedDrawsNarrowAndOnlyTheNonFixedGeneratorIsReseeded) {
  utils::set_rng_seed(123);
  const std::vector<uint32_t> plain = expected_seeds(123, 3);
  EXPECT_EQ(utils::get_argin_rng_seed(false), plain[0]);
  EXPECT_EQ(utils::get_argin_rng_seed(false), plain[1]);
  const uint32_t fixed_before = utils::get_argin_rng_seed(true);
  utils::set_rng_seed(123);
  EXPECT_EQ(utils::get_argin_rng_seed(false), plain[0]);
  // Hides the helper function of the same name for the rest of this test.
  const uint32_t fixed_after = utils::get_argin_rng_seed(true);
  EXPECT_NE(fixed_after, fixed_before);  // continues, not restarted
  // A zero output is skipped: seed 0 of MT19937 never draws 4294967295.
  EXPECT_LE(utils::get_argin_rng_seed(false), 4294967294u);
}

TEST_F(ScheduleRunsTest, ConcurrentDrawsTakeDistinctStepsOfTheSequence) {
  utils::set_rng_seed(7);
  constexpr int kThreads = 4, kDraws = 2000;
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own element.
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(utils::get_argin_rng_seed(false));
    });
  }
  for (auto& thread : threads) thread.join();
  // Together the threads drew exactly the sequence's first steps, each once.
  std::multiset<uint32_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  const std::vector<uint32_t> expected = expected_seeds(7, kThreads * kDraws);
  // A multiset keeps repeats, so a step handed out twice or lost makes the two sides differ.
  EXPECT_EQ(all, std::multiset<uint32_t>(expected.begin(), expected.end()));
  // Each thread's own draws keep the sequence's order.
  for (const auto& d : drawn) {
    // `pos` only moves forward, so a thread that drew steps 0, 3 and 4 passes, while a value that
    // appears only before `pos` runs off the end and fails.
    size_t pos = 0;
    for (uint32_t v : d) {
      while (pos < expected.size() && expected[pos] != v) ++pos;
      ASSERT_LT(pos, expected.size());
    }
  }
}

TEST_F(ScheduleRunsTest, RunsSendUserArginsAndRefuseUnfinalisableSchedules) {
  CopyProgram c;
  c.b.p.main_schedule.CallSection({1, {}});  // two instructions: a device schedule the device knows
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  sim().zunta_sim_enable_call_log(true);
  EXPECT_EQ(error_of(s.run({}, {}, 0, nullptr)),
            "Cannot finalize the argins for schedule \"\" because the following tensors do not currently have an "
            "assigned MemoryAllocation:\n - \"x\": \tphysical tensor ids [physical_tensor_id_t { id: 0 }]\n - \"y\": "
            "\tphysical tensor ids [physical_tensor_id_t { id: 1 }]");
  // The refusal comes before the device is asked to run anything.
  EXPECT_EQ(count_calls("zunta_run_schedule"), 0u);
  AllocateAll(s, *allocator);
  // A name the program does not have is tolerated and the run still succeeds. 0x1'0000'0005 does
  // not fit in 32 bits, which shows what is kept of a wide value.
  ASSERT_TRUE(s.run(Argins{{"bias", 0x1'0000'0005}, {"unknown", 1}}, {}, 0, nullptr).is_ok());
  uint32_t bias = 0;
  ASSERT_EQ(sim().zunta_sim_schedule_user_argin(runtime->device_context(), "main", c.bias, &bias), ZUNTA_SUCCESS);
  EXPECT_EQ(bias, 5u);  // the low 32 bits
  zunta_sim_schedule_info_s info{};
  ASSERT_EQ(sim().zunta_sim_schedule_info(runtime->device_context(), "main", &info), ZUNTA_SUCCESS);
  // The refused run above left no trace in the device's count.
  EXPECT_EQ(info.run_count, 1u);
  sim().zunta_sim_fail_runs(runtime->device_context(), "main", 1);
  EXPECT_EQ(error_of(s.run({}, {}, 0, nullptr)), "Failed to run schedule !");
}

TEST_F(ScheduleRunsTest, ActivationIsRefusedBeyondCapacityAndAlwaysGrantedInMockMode) {
  CopyProgram c;
  c.b.NewSchedule("other").CallSection({1, {c.b.Arg(c.x, 0)}});
  c.b.NewSchedule("third").CallSection({1, {c.b.Arg(c.x, 0)}});
  {
    auto [allocator, runtime] = Start(c.b.p, false, RunParams());
    // With room for one schedule, "other" takes the place, "third" is turned away, and
    // deactivating "other" lets "third" in.
    sim().zunta_sim_set_activation_capacity(runtime->device_context(), 1);
    EXPECT_TRUE(runtime->schedule("other")->activate(0, nullptr));
    EXPECT_FALSE(runtime->schedule("third")->activate(0, nullptr));
    runtime->schedule("other")->deactivate(0, nullptr);
    EXPECT_TRUE(runtime->schedule("third")->activate(0, nullptr));
  }
  auto [allocator, runtime] = Start(c.b.p, true, RunParams());
  EXPECT_TRUE(runtime->schedule("other")->activate(0, nullptr));
  // Granted while "other" is still active, which the device with a capacity of 1 refused above.
  EXPECT_TRUE(runtime->schedule("third")->activate(0, nullptr));
}

TEST_F(ScheduleRunsTest, InstructionsMapToSectionsAndCountersAreReadPerSection) {
  CopyProgram c;
  // Instruction 1 calls section 2, so a mix-up of instruction and section ids would show.
  c.b.p.main_schedule.CallSection({2, {c.b.Arg(c.y, 0)}});
  fx::SectionCounters counters;
  counters.section_id = 2;
  fx::Counter pmu;
  pmu.vsnode = 0;
  pmu.vstile = 2;
  pmu.row = 5;
  pmu.col = 3;
  pmu.unit_type = 0;  // PMU
  pmu.name = "reads";
  counters.instr = {pmu};
  counters.refs = {{0, 0}};
  c.b.p.counters = {counters};
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  const KivoSchedule& s = *runtime->schedule("");
  EXPECT_EQ(*s.instruction_to_section_id(1), 2u);
  EXPECT_EQ(error_of(s.instruction_to_section_id(2)),
            "The maximum valid instruction id for schedule \"\" is 1, but was given id 2!");
  // The reader leaves the counter number 0: a PMU counter reads register 12.
  const zunta_hw_unit_s unit{2, 0, 2, 5, 3};
  // The unit names the same place as the counter above (0, 2, 5, 3), so get_counters has to find
  // the 77 set here.
  sim().zunta_sim_set_counter(runtime->device_context(), &unit, 12, 77);
  auto read = s.get_counters(1, "all");
  ASSERT_TRUE(read.is_ok()) << qv::format("{}", *read.error());
  EXPECT_EQ(*read, (std::map<std::string, uint64_t>{{"[PMU(vs:0 vt:2 r:5 c:3)]: reads", 77}}));
  EXPECT_EQ(s.get_counters(0, "instr")->size(), 0u);  // section 0 has none
  // Type names are case-sensitive: "Instr" is rejected although "instr" is valid.
  EXPECT_EQ(error_of(s.get_counters(1, "Instr")),
            "Invalid counter type, choose from: [\"all\", \"bandwidth\", \"instr\", \"metapipe\", \"startdone\"]");
  EXPECT_EQ(runtime->num_counters_of_type(2, dbn_api::Counter::CounterType::ALL), 1u);
  EXPECT_EQ(runtime->num_counters_of_type(2, dbn_api::Counter::CounterType::METAPIPE), 0u);
  // Row 37 must give the same 77 as row 5, since 37 - 32 = 5.
  EXPECT_EQ(runtime->get_counter("PMU", 0, 2, 5 + 32, 3, 12), 77u);  // rows count inside the tile

  // Counters of virtual nodes this process does not own read 0 without a
  // device call; in mock mode every counter reads 0, keys and all.
  KivoRuntimeParameters resident = RunParams();
  // This process owns virtual node 1 only, while the counter sits on node 0.
  resident.resident_vsnodes = {1};
  auto [allocator1, elsewhere] = Start(c.b.p, false, resident);
  // Logging starts after the runtime is up, so only the read below can be counted.
  sim().zunta_sim_enable_call_log(true);
  EXPECT_EQ(elsewhere->get_counter("PMU", 0, 2, 5, 3, 12), 0u);
  EXPECT_EQ(count_calls("zunta_get_counters"), 0u);
  auto [allocator2, mock] = Start(c.b.p, true, RunParams());
  EXPECT_EQ(*mock->schedule("")->get_counters(1, "instr"),
            (std::map<std::string, uint64_t>{{"[PMU(vs:0 vt:2 r:5 c:3)]: reads", 0}}));
}

// The reader accepts counters of every unit kind, but only PMU and PCU
// counters can be read: asking for an AGCU one is an error of the call.
TEST_F(ScheduleRunsTest, ACounterOfAnUnreadableUnitFailsTheRead) {
  CopyProgram c;
  c.b.p.main_schedule.CallSection({2, {c.b.Arg(c.y, 0)}});
  fx::SectionCounters counters;
  counters.section_id = 2;
  fx::Counter pmu;
  pmu.unit_type = 0;  // PMU
  pmu.name = "reads";
  // A copy of the PMU counter, so that only the unit type and name differ.
  fx::Counter agcu = pmu;
  agcu.unit_type = 2;  // AGCU
  agcu.name = "loads";
  counters.instr = {pmu};
  counters.metapipe = {agcu};
  counters.refs = {{0, 0}, {4, 0}};
  c.b.p.counters = {counters};
  // Mock mode reads no device, yet it must refuse the same counter with the same message.
  for (const bool mock : {true, false}) {
    SCOPED_TRACE(mock ? "mock" : "simulated device");
    auto [allocator, runtime] = Start(c.b.p, mock, RunParams());
    const KivoSchedule& s = *runtime->schedule("");
    // "all" takes in the metapipe counters, so one unreadable counter fails the whole read instead
    // of being left out.
    for (const char* type : {"all", "metapipe"}) {
      EXPECT_EQ(error_of(s.get_counters(1, type)),
                "Counter \"loads\" of section 2 is on a unit of type AGCU, whose counters cannot be read");
    }
    // "instr" covers only the PMU counter, so the same section still reads well; the value is 0
    // because none was set.
    auto instr = s.get_counters(1, "instr");
    ASSERT_TRUE(instr.is_ok()) << qv::format("{}", *instr.error());
    EXPECT_EQ(*instr, (std::map<std::string, uint64_t>{{"[PMU(vs:0 vt:0 r:0 c:0)]: reads", 0}}));
  }
}

TEST_F(ScheduleRunsTest, SetArginsSendsUserArginsAtOnce) {
  CopyProgram c;
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  // Nothing is allocated and nothing runs here: the value must reach the device from this call
  // alone, and the unknown name is passed over.
  runtime->schedule("")->set_argins({{"bias", 9}, {"not_an_argin", 1}}, 0, nullptr);
  uint32_t bias = 0;
  ASSERT_EQ(sim().zunta_sim_schedule_user_argin(runtime->device_context(), "main", c.bias, &bias), ZUNTA_SUCCESS);
  EXPECT_EQ(bias, 9u);
}

TEST_F(ScheduleRunsTest, UpdateOptionsRecreatesMultiInstructionSchedulesAndResendsAddresses) {
  CopyProgram c;
  c.b.p.main_schedule.CallSection({1, {c.b.Arg(c.y, 0)}});
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  // Finalised once before the options change, so the addresses have already been sent when the
  // schedule is recreated.
  ASSERT_TRUE(s.finalize_config(0, nullptr).is_ok());
  ScheduleOptions options;
  options.device_program_control = true;
  s.update_options(options);
  zunta_sim_schedule_info_s info{};
  ASSERT_EQ(sim().zunta_sim_schedule_info(runtime->device_context(), "main", &info), ZUNTA_SUCCESS);
  EXPECT_EQ(info.dev_prog_ctrl, 1u);
  // Fetched after update_options, so that the state describes the recreated device schedule.
  auto state = s.finalization_state();
  ASSERT_TRUE(s.finalize_config_argins(state).is_ok());
  ASSERT_NE(state->device_schedule->update_list(0), nullptr);
  // Section 0 takes x and y, each through a low and a high address argin: 2 * 2 = 4. A shorter
  // list would mean that some addresses were still taken as sent.
  EXPECT_EQ(state->device_schedule->update_list(0)->count, 4u);  // every address argin again
}

}  // namespace
}  // namespace kivo::runtime::test

// The session object: DBN registration (ids, prefixes, symbol bases, the LVU
// check, refusals), runtime access before and after installation, and a
// clean process exit with the runtime never freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivo/mox_api/GlobalSession"
#include "mox_api/tests/session/SessionFixture.h"

namespace kivo::mox_api::test {
namespace {

using Registered = std::pair<std::string, unsigned>;

// The registration's value, or its error's newest message.
std::string outcome(const qv::Result<Registered>& r) {
  // Only the front message is kept, without the causes below it. A success is written as prefix,
  // space and symbol base, so the pair {"dbn_1_", 250} becomes "dbn_1_ 250" and both outcomes can
  // be compared as text.
  if (!r.is_ok()) return "error: " + r.error()->messages().front();
  return r->first + " " + std::to_string(r->second);
}

TEST(SessionTest, RegistrationNumbersProgramsAndKeepsTheFirstArchitecture) {
  qv::testing::ChildResult r = ExpectPassesInChild([] {
    // Each program's base is the sum of the symbols registered before it. a.dbn starts at 0 and
    // adds 250, so b.dbn starts at 250; its 100 put d.dbn at 350, which adds none. The refused
    // c.dbn uses up neither an id nor its 7 symbols, so b.dbn still gets id 1.
    EXPECT_EQ(outcome(global_session.add_dbn("a.dbn", 2, 250, "qv4", uint8_t{1})), "dbn_0_ 0");
    EXPECT_EQ(outcome(global_session.add_dbn("c.dbn", 4, 7, "qv4", qv::nullopt)),
              "error: Can't load DBN \"c.dbn\" because this DBN uses 4 LVUs while the previously loaded DBNs use 2 "
              "LVUs. All DBNs in a process must use the same number of LVUs!");
    EXPECT_EQ(outcome(global_session.add_dbn("b.dbn", 2, 100, "qv3", qv::nullopt)), "dbn_1_ 250");
    EXPECT_EQ(outcome(global_session.add_dbn("d.dbn", 2, 0, "qv2", uint8_t{4})), "dbn_2_ 350");

    const KivoRuntimeAccessor::Registrations reg = global_session.registrations();
    EXPECT_EQ(reg.dbn_paths, (std::vector<std::string>{"a.dbn", "b.dbn", "d.dbn"}));
    EXPECT_EQ(reg.lvu_count, 2u);
    EXPECT_EQ(reg.symbol_base, 350u);
    // The later programs passed "qv3" and "qv2", and d.dbn passed interleave mode 4, but the
    // values of the first registration, "qv4" and 1, stay.
    EXPECT_EQ(reg.arch_name, "qv4");
    ASSERT_TRUE(reg.hbm_interleave.has_value());
    EXPECT_EQ(*reg.hbm_interleave, 1);
    EXPECT_TRUE(reg.merge_options.overlap_segments);
    EXPECT_EQ(reg.merge_options.main_schedule_names,
              (std::unordered_map<uint32_t, std::string>{{0, "__main__"}, {1, "__main__"}, {2, "__main__"}}));
    EXPECT_EQ(reg.merge_options.name_prefixes,
              (std::unordered_map<uint32_t, std::string>{{0, "dbn_0_"}, {1, "dbn_1_"}, {2, "dbn_2_"}}));
  });
  // The whole of stderr is compared, so the refused c.dbn must leave no line, and any other output
  // of the child fails the test.
  EXPECT_EQ(r.err,
            "[mox_api][warn]: Adding DBN a.dbn with ID 0\n"
            "[mox_api][warn]: Adding DBN b.dbn with ID 1\n"
            "[mox_api][warn]: Adding DBN d.dbn with ID 2\n");
}

TEST(SessionTest, FirstProgramWithoutInterleaveModeLeavesItEmpty) {
  ExpectPassesInChild([] {
    ASSERT_TRUE(global_session.add_dbn("a.dbn", 1, 0, "qv1", qv::nullopt).is_ok());
    // The first registration settles the interleave mode even when it gives none, so the 2 passed
    // here is not taken up.
    ASSERT_TRUE(global_session.add_dbn("b.dbn", 1, 0, "qv1", uint8_t{2}).is_ok());
    EXPECT_FALSE(global_session.registrations().hbm_interleave.has_value());
  });
}

TEST(SessionTest, SymbolBaseCounterNeverWraps) {
  ExpectPassesInChild([] {
    // The counter may reach 4294967295 but not pass it. After a.dbn it stands at 4294967294: two
    // more symbols are refused and leave it unchanged, one more brings it exactly to the limit,
    // and a program without symbols is still accepted there.
    const uint32_t max = UINT32_MAX;
    EXPECT_EQ(outcome(global_session.add_dbn("a.dbn", 1, max - 1, "qv4", qv::nullopt)), "dbn_0_ 0");
    EXPECT_EQ(outcome(global_session.add_dbn("b.dbn", 1, 2, "qv4", qv::nullopt)),
              "error: Can't load DBN \"b.dbn\" because its 2 device symbols and the 4294967294 of the previously "
              "loaded DBNs exceed 4294967295!");
    EXPECT_EQ(outcome(global_session.add_dbn("c.dbn", 1, 1, "qv4", qv::nullopt)), "dbn_1_ 4294967294");
    EXPECT_EQ(outcome(global_session.add_dbn("d.dbn", 1, 0, "qv4", qv::nullopt)), "dbn_2_ 4294967295");
    EXPECT_EQ(global_session.registrations().dbn_paths.size(), 3u);
  });
}

TEST(SessionTest, ConcurrentRegistrationsGetDistinctIdsAndBases) {
  ExpectPassesInChild([] {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    // The outer vector has its full size before the threads start and each thread appends only to
    // its own element, so no lock is needed around the results.
    std::vector<std::vector<Registered>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &got] {
        for (int i = 0; i < kEach; ++i) {
          auto r = global_session.add_dbn("t" + std::to_string(t) + ".dbn", 1, 3, "qv4", qv::nullopt);
          // A refused registration is not reported from the thread. It shows up after the join as
          // a list shorter than kEach.
          if (r.is_ok()) got[t].push_back(*r);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::set<unsigned> bases;
    for (const auto& list : got) {
      ASSERT_EQ(list.size(), static_cast<size_t>(kEach));
      for (const auto& [prefix, base] : list) {
        // Each program adds 3 symbols, so the base is three times the id.
        EXPECT_EQ(prefix, "dbn_" + std::to_string(base / 3) + "_");
        // For example, base 21 has to come with the prefix "dbn_7_". This holds only if id and
        // base are handed out in one step; otherwise two threads could get them crosswise.
        EXPECT_EQ(base % 3, 0u);
        bases.insert(base);
      }
    }
    // The set drops duplicates, so its size reaches 8 * 25 = 200 only if no two registrations
    // share a base. The counter then has to stand at 600.
    EXPECT_EQ(bases.size(), static_cast<size_t>(kThreads * kEach));
    const auto reg = global_session.registrations();
    EXPECT_EQ(reg.symbol_base, 3u * kThreads * kEach);
    EXPECT_EQ(reg.merge_options.name_prefixes.size(), static_cast<size_t>(kThreads * kEach));
  });
}

TEST(SessionTest, RuntimeAccessBeforeAndAfterInstallation) {
  fx::TempDir dir;
  const std::string path = dir.File("p.dbn");
  WriteSessionProgram(path);
  ExpectPassesInChild([&] {
    const std::string kEarly =
        "[mox_api][error]: Mox API: Attempting to access runtime session prior to initialization!";
    EXPECT_EQ(thrown_text([] { (void)*global_session; }), kEarly);
    EXPECT_EQ(thrown_text([] { (void)global_session->mock(); }), kEarly);
    EXPECT_EQ(thrown_text([] { (void)global_session.allocator(); }), kEarly);
    EXPECT_FALSE(global_session.is_initialized());
    // No file "a.dbn" is written. InstallRuntime() starts the runtime from `path` and does not go
    // through the registrations, so this entry only serves the checks on them below.
    ASSERT_TRUE(global_session.add_dbn("a.dbn", 1, 5, "qv4", qv::nullopt).is_ok());

    InstallRuntime(path, /*mock=*/true);
    EXPECT_TRUE(global_session->mock());
    EXPECT_EQ(&*global_session, global_session.operator->());
    EXPECT_EQ(global_session->schedules().size(), 1u);

    // The merge is over: a program registered now would never run.
    EXPECT_EQ(outcome(global_session.add_dbn("b.dbn", 1, 5, "qv4", qv::nullopt)),
              "error: Can't load DBN \"b.dbn\" because the API is already initialized!");
    // The refused registration leaves no trace: the path list still has one entry and the symbol
    // base stays at 5 instead of moving to 10.
    EXPECT_EQ(global_session.registrations().dbn_paths, std::vector<std::string>{"a.dbn"});
    EXPECT_EQ(global_session.registrations().symbol_base, 5u);

    // A second runtime is refused and the first stays.
    runtime::KivoRuntime* first = global_session.operator->();
    runtime::KivoRuntimeParameters params;
    // Building a second runtime in the process succeeds. It is install_runtime() that refuses it,
    // which is why the result is checked in two steps.
    auto again = runtime::KivoRuntime::initialize(path, global_session.profiler(), true, params);
    ASSERT_TRUE(again.is_ok());
    auto refused = global_session.install_runtime(std::move(again->first), std::move(again->second));
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error()->messages().front(), "Mox API: the runtime session is already initialized!");
    EXPECT_EQ(global_session.operator->(), first);
  });
}

// Exit runs the session's destructor while the runtime, never freed, still
// has its worker threads (and, on the device, its session and queues).
TEST(SessionTest, ProcessWithAnInstalledRuntimeExitsCleanly) {
  fx::TempDir dir;
  const std::string path = dir.File("p.dbn");
  WriteSessionProgram(path);
  for (bool mock : {true, false}) {
    // RunInChild() is used directly because the child has to leave through std::exit(), which runs
    // the destructors of static objects. _Exit(3) skips them, so a failed setup is told apart from
    // a failure during exit.
    qv::testing::ChildResult r = qv::testing::RunInChild([&] {
      ASSERT_TRUE(global_session.add_dbn(path, 1, 1, "qv4", qv::nullopt).is_ok());
      InstallRuntime(path, mock);
      if (::testing::Test::HasFailure() || global_session->mock() != mock) std::_Exit(3);
      std::exit(0);
    });
    // A crash in a destructor ends the child by a signal and makes r.exited false, so this is
    // checked apart from the exit code.
    EXPECT_TRUE(r.exited) << "mock " << mock << ": signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << "mock " << mock << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace kivo::mox_api::test

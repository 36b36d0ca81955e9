// The session profiler's entry points and the device-side work it drives,
// and the session's peers and hardware-error query on the simulated device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/SessionProfiling"
#include "mox_api/src/lib/internal/ProfileFiles"
#include "mox_api/tests/session/SessionFixture.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"

namespace kivo::mox_api::test {
namespace {

// The hooks are looked up once per process, on the first call, and kept in a function static. The
// tests here first call sim() after initialize() in their child, when UseSimulatedDevice() has
// already loaded the simulated library. A failed lookup is recorded as a test failure, yet the
// object is still returned.
const ZuntaSimHooks& sim() {
  static ZuntaSimHooks hooks = [] {
    ZuntaSimHooks h;
    EXPECT_TRUE(h.find());
    return h;
  }();
  return hooks;
}

// The rank or collate suffix goes before the extension, and the last column shows that a collated
// name ends in ".json" even when the path has no extension. Only the last dot of the file name
// splits it, so "b.c.json" keeps "b.c", and the dot in "run.d/" is ignored. A path without a
// directory keeps its extension in front of the suffix: "trace.json" gives "trace.json_rank1".
TEST(ProfilingTest, ProfileFileNames) {
  struct Case {
    std::string path, rank1, collated;
  };
  const Case cases[] = {
      {"out/trace.json", "out/trace_rank1.json", "out/trace_collate.json"},
      {"./a/b.c.json", "./a/b.c_rank1.json", "./a/b.c_collate.json"},
      {"out/trace", "out/trace_rank1", "out/trace_collate.json"},
      {"run.d/trace", "run.d/trace_rank1", "run.d/trace_collate.json"},
      {"trace.json", "trace.json_rank1", "trace.json_collate.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profile_files_internal::rank_file(c.path, 1), c.rank1);
    EXPECT_EQ(profile_files_internal::collated_file(c.path), c.collated);
  }
  EXPECT_EQ(profile_files_internal::rank_file("out/trace.json", 12), "out/trace_rank12.json");
}

// Misuse is the caller's error, thrown, and the process goes on; PMI_SIZE of
// 4 without scale-out stays local.
TEST(ProfilingTest, MisuseThrowsAndEventsAreKept) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    setenv("PMI_SIZE", "4", 1);
    const std::string kInactive = "Error: Profiling session is inactive. Use `start_profile()` to enable profiling.";
    const std::string kActive = "Error: Profiling session is active. Use `end_profile()` before saving the profile.";
    // thrown_text() gives "" when nothing is thrown and lets other exception types through, so
    // this comparison checks that a std::runtime_error was thrown as well as its text.
    EXPECT_EQ(thrown_text([] { profiler_ns::end_profile(); }), kInactive);
    EXPECT_EQ(thrown_text([] { profiler_local::end_profile(); }), kInactive);
    profiler_ns::start_profile();
    // The event is opened through one family of functions and closed through the other. The two
    // events counted below, one for the start and one for the end, show that both families write
    // to the same profiler.
    profiler_ns::start_event("step");
    profiler_local::end_event("step");
    EXPECT_EQ(thrown_text([&] { profiler_ns::save_profile(dir.File("t.json")); }), kActive);
    EXPECT_EQ(thrown_text([&] { profiler_local::save_profile(dir.File("t.json")); }), kActive);
    profiler_ns::end_profile();
    // Cut at the NUL, the path would name t.json: refused as the caller's
    // argument, naming it, by both families, and nothing is written.
    const std::string nul_path = dir.File("t.json") + std::string("\0/x", 3);
    const std::string kNulRefusal = "[mox_api][error]: Profile file \"" + dir.File("t.json") +
                                    "\\u0000/x\" holds a NUL character, which no file name can hold";
    for (void (*save)(const std::string&) : {&profiler_ns::save_profile, &profiler_local::save_profile}) {
      // The handler names ArgumentRefusal instead of going through thrown_text(), so the type is
      // checked too. Another std::exception would leave the loop and be reported as a failure by
      // ExpectPassesInChild().
      try {
        save(nul_path);
        ADD_FAILURE() << "saved a profile to a path with a NUL";
      } catch (const ArgumentRefusal& refused) {
        EXPECT_EQ(refused.what(), kNulRefusal);
      }
    }
    // This has to come before the next line, which writes this very file.
    EXPECT_FALSE(std::filesystem::exists(dir.File("t.json")));
    profiler_ns::save_profile(dir.File("t.json"));
    const std::vector<runtime::utils::Event> events = profiler()->get_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "step");
    EXPECT_TRUE(events[1].args.is_null());
    EXPECT_NE(fx::ReadFileBytes(dir.File("t.json")).find("\"step\""), std::string::npos);
    // PMI_SIZE is 4 here, but a local run has nothing to collate, so only the plain file is
    // expected.
    EXPECT_FALSE(std::filesystem::exists(dir.File("t_collate.json")));
  });
}

// Device profiling follows the session profiler whether it was started
// before initialisation or after.
TEST(ProfilingTest, DeviceProfilingFollowsTheSessionProfiler) {
  fx::TempDir dir;
  const std::string program = dir.File("p.dbn");
  WriteSessionProgram(program);
  for (bool before : {true, false}) {
    ExpectPassesInChild([&] {
      // Relative file names used from here on resolve inside the temporary directory, not in the
      // directory the test was started from.
      ASSERT_EQ(::chdir(dir.path().c_str()), 0);
      UseSimulatedDevice();
      // Registration has to precede initialize(): the session refuses programs once it is
      // initialised.
      ASSERT_TRUE(global_session.add_dbn(program, 1, 1, "qv4", qv::nullopt).is_ok());
      if (before) profiler_ns::start_profile();
      auto started = initialize();
      ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
      ASSERT_FALSE(global_session->mock());
      // With before true, profiling is already on when initialize() returns. With before false it
      // is still off, and the start_profile() on the next line is what turns it on.
      EXPECT_EQ(sim().zunta_sim_profiling(), before);
      if (!before) profiler_ns::start_profile();
      EXPECT_TRUE(sim().zunta_sim_profiling());
      profiler_ns::end_profile();
      EXPECT_FALSE(sim().zunta_sim_profiling());
      // A second start after an end must reach the device again, so the link is not good for one
      // use only.
      profiler_ns::start_profile();
      EXPECT_TRUE(sim().zunta_sim_profiling());
    });
  }
}

TEST(PeersTest, RefusalsBeforeInitialisationAndWithoutDynamicRank) {
  ExpectPassesInChild([] {
    const std::vector<std::byte> id(8);
    const std::string kRank =
        "[mox_api][error]: Mox API: If you want to use add_peer(), you need to first specify a valid rank ID as the "
        "local node's rank via mox_api.dynamic_rank";
    // The rank is checked before initialisation. Neither condition holds yet, and the message is
    // about the rank; once dynamic_rank is set below, the same two calls get as far as the
    // initialisation refusal.
    EXPECT_EQ(thrown_text([&] { (void)add_peer(1, id); }), kRank);
    EXPECT_EQ(thrown_text([] { (void)remove_peers({1}); }),
              "[mox_api][error]: Mox API: If you want to use remove_peers(), you need to first specify a valid rank "
              "ID as the local node's rank via mox_api.dynamic_rank");
    config_mutable().dynamic_rank = 0;
    EXPECT_EQ(thrown_text([&] { (void)add_peer(1, id); }),
              "[mox_api][error]: Mox API: Attempting to add peer prior to initialization");
    EXPECT_EQ(thrown_text([] { (void)remove_peers({1}); }),
              "[mox_api][error]: Mox API: Attempting to remove peers prior to initialization");
    EXPECT_EQ(thrown_text([] { (void)create_local_communicator(); }),
              "[mox_api][error]: Mox API: Attempting to create communicator prior to initialization");
    EXPECT_EQ(thrown_text([] { cancel_all(); }),
              "[mox_api][error]: Mox API: Attempting to cancel all prior to initialization");
    EXPECT_EQ(thrown_text([] { (void)get_hw_error(false); }),
              "[mox_api][error]: Mox API: Attempting to get HW errors prior to initialization");
    EXPECT_FALSE(initialized());
  });
}

// The process adds itself as a peer through its own communicator; a
// hardware error injected on the device is reported; in mock mode the
// runtime's refusals reach the caller in the session's form.
TEST(PeersTest, SelfAsPeerAndHardwareErrorOnTheDevice) {
  fx::TempDir dir;
  const std::string program = dir.File("p.dbn");
  WriteSessionProgram(program);
  ExpectPassesInChild([&] {
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    UseSimulatedDevice();
    // add_peer() and remove_peers() refuse to work without a rank. It matches the rank 0 under
    // which the process adds itself below.
    config_mutable().dynamic_rank = 0;
    ASSERT_TRUE(global_session.add_dbn(program, 1, 1, "qv4", qv::nullopt).is_ok());
    ASSERT_TRUE(initialize().is_ok());
    const zunta_context_t ctx = global_session->device_context();
    // The device session has no rank until a peer is added: -1 here, then 0 after add_peer(0, id),
    // which also raises the peer count from 0 to 1.
    EXPECT_EQ(sim().zunta_sim_local_rank(ctx), -1);
    const std::vector<std::byte> id = create_local_communicator();
    EXPECT_FALSE(id.empty());
    ASSERT_TRUE(add_peer(0, id).is_ok());
    EXPECT_EQ(sim().zunta_sim_local_rank(ctx), 0);
    EXPECT_EQ(sim().zunta_sim_peer_count(ctx), 1u);
    ASSERT_TRUE(remove_peers({0}).is_ok());
    EXPECT_EQ(sim().zunta_sim_peer_count(ctx), 0u);

    // The 42 comes back as kind, "parity" as text, "tile 3" as details and 7 as value. The 2 is
    // not among the fields checked.
    ASSERT_EQ(sim().zunta_sim_set_hw_error(ctx, 2, 42, "parity", "tile 3", 7), ZUNTA_SUCCESS);
    qv::Result<HwError> error = get_hw_error(true);
    ASSERT_TRUE(error.is_ok()) << qv::format("{}", *error.error());
    EXPECT_EQ(error->kind, 42u);
    EXPECT_EQ(error->text, "parity");
    EXPECT_EQ(error->details, "tile 3");
    EXPECT_EQ(error->value, 7u);
    // The query above passed true and consumed the injected error, so this one finds none and
    // returns an error result instead of an empty HwError.
    qv::Result<HwError> none = get_hw_error(false);
    ASSERT_FALSE(none.is_ok());
    EXPECT_EQ(none.error()->messages().front(), "No hardware errors found");
    cancel_all();
  });
  // A second child is needed because the first one's session is already initialised on the device,
  // and session state lasts for the whole process.
  ExpectPassesInChild([&] {
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    UseMockMode();
    ASSERT_TRUE(global_session.add_dbn(program, 1, 1, "qv4", qv::nullopt).is_ok());
    ASSERT_TRUE(initialize().is_ok());
    const std::string text = thrown_text([] { (void)create_local_communicator(); });
    EXPECT_EQ(text,
              "[mox_api][error]: create_local_communicator is not available in mock mode: there is no device session!");
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

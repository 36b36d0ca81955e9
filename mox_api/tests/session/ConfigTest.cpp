// The session configuration: its printed defaults, the version setters, and
// the refusal of every change once the runtime exists.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "kivo/mox_api/MoxApiConfig"
#include "mox_api/tests/session/SessionFixture.h"
#include "runtime/src/lib/device/RuntimeVersions"

namespace kivo::mox_api::test {
namespace {

using runtime::utils::Version;

// The whole text is compared, so a field that is added, renamed, moved or given another default
// fails here until the expected string is changed with it.
TEST(ConfigTest, DefaultRecordPrintsItsTwentyFields) {
  // The version is the one default not spelled out below: it is read at run time and first checked
  // against the runtime's own latest entry, so a newer latest version needs no edit here.
  const std::string latest = MoxApiConfig::default_target_runtime_version().str();
  EXPECT_EQ(latest, runtime::utils::get_runtime_latest_version_info()->version.str());
  EXPECT_EQ(qv::format(MoxApiConfig{}),
            "MoxApiConfig {\n"
            "    override_host_size: qv::nullopt,\n"
            "    override_ddr_size: qv::nullopt,\n"
            "    override_hbm_size: qv::nullopt,\n"
            "    override_host_swap_area_size: qv::nullopt,\n"
            "    override_ddr_swap_area_size: qv::nullopt,\n"
            "    override_hbm_swap_area_size: qv::nullopt,\n"
            "    ddr_segment_size_limit: qv::nullopt,\n"
            "    bitfile_strategy: kDefault,\n"
            "    target_runtime_version: " + latest + ",\n"
            "    checkpoint_loading_threads: 8,\n"
            "    tensor_loading_threads: 24,\n"
            "    try_limit_checkpoint_loading_memory: qv::nullopt,\n"
            "    parallel_checkpoint_shard_loading: true,\n"
            "    lazy_checkpoint_shard_loading: false,\n"
            "    dynamic_rank: -1,\n"
            "    debug_mode: false,\n"
            "    memcopy_bundle_path: qv::nullopt,\n"
            "    always_load_memcopy_dbn: false,\n"
            "    enable_memory_debug: false,\n"
            "    migrate_syminit_to_ddr: true,\n"
            "}");
}

// Each fragment searched for carries its indentation and its ",\n", so a value with extra
// characters after it does not match: 4096 must not print as 40960. A set optional prints as
// qv::optional(...) around the bare value, with no quotes around a path.
TEST(ConfigTest, SetValuesAndStrategiesPrint) {
  MoxApiConfig c;
  c.override_ddr_size = 4096;
  c.memcopy_bundle_path = std::string("/opt/b");
  c.bitfile_strategy = BitfileStrategy::kLru;
  const std::string text = qv::format(c);
  EXPECT_NE(text.find("    override_ddr_size: qv::optional(4096),\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    memcopy_bundle_path: qv::optional(/opt/b),\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    bitfile_strategy: kLru,\n"), std::string::npos) << text;
  // The value 7 has no named enumerator; it must still print, as the type name with the number.
  EXPECT_EQ(qv::format("{} {} {}", BitfileStrategy::kNone, BitfileStrategy::kStaticDistribution,
                       static_cast<BitfileStrategy>(7)),
            "kNone kStaticDistribution BitfileStrategy(7)");
}

TEST(ConfigTest, VersionSetters) {
  const Version latest = MoxApiConfig::default_target_runtime_version();
  // Differs from the literal 1.2.3 that is accepted below, so a refused call that stored something
  // shows up against it.
  const Version start{1, 0, 9};
  const auto& aliases = runtime::utils::ombrel_to_runtime_version();
  // Taking the first entry of an empty table would be undefined, so the test stops here instead.
  ASSERT_FALSE(aliases.empty());
  const auto& [alias, aliased] = *aliases.begin();
  // Two refusals are told apart: text that does not parse gets the format hint, while 999.0.1
  // parses but is no known ombrel version and gets the list of supported ones.
  const std::string kFormat = ", expecting a string in the format 'NUMBER.NUMBER.NUMBER' or 'LATEST'";
  const std::string kSupported = ", supported: " + runtime::utils::supported_target_ombrels();
  struct Case {
    bool ombrel;
    std::string text;
    Version expected;   // the stored version (start when refused)
    std::string error;  // after the prefix; "" when accepted
  } const cases[] = {
      {false, "LATEST", latest, ""},
      {true, "LATEST", latest, ""},
      {false, "1.2.3", Version{1, 2, 3}, ""},  // not in the table: initialisation checks that
      {true, alias.str(), aliased, ""},
      {false, "1.2", start, "Invalid target runtime version: 1.2" + kFormat},
      {false, "latest", start, "Invalid target runtime version: latest" + kFormat},
      {true, "x.1.2", start, "Invalid target ombrel version: x.1.2" + kFormat},
      {true, "999.0.1", start, "Invalid target ombrel version: 999.0.1" + kSupported},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps a version stored by an earlier case from passing as the
    // result of this one.
    MoxApiConfig config;
    config.target_runtime_version = start;
    const std::string error = thrown_text([&] {
      if (c.ombrel) {
        config.set_target_ombrel_version(c.text);
      } else {
        config.set_target_runtime_version(c.text);
      }
    });
    // An accepted case expects no text at all, so the prefix is added only when an error is
    // expected.
    EXPECT_EQ(error, c.error.empty() ? "" : "[mox_api][error]: " + c.error) << c.text;
    // Checked for refused cases too: after "1.2" the record must still hold 1.0.9, so a setter has
    // to validate before it assigns.
    EXPECT_EQ(config.target_runtime_version, c.expected) << c.text;
  }
}

// Runs in a child because the installed runtime and the changed configuration belong to the
// process and would otherwise reach later tests.
TEST(ConfigTest, ChangesRefusedOnceTheRuntimeExists) {
  fx::TempDir dir;
  const std::string path = dir.File("p.dbn");
  WriteSessionProgram(path);
  ExpectPassesInChild([&] {
    // Allowed, as no runtime exists yet; 3 differs from the default of 8, so the last check can
    // tell a kept value from a reset one.
    config_mutable().checkpoint_loading_threads = 3;
    InstallRuntime(path, /*mock=*/true);
    // Asking for the mutable record is enough to be refused; nothing has to be assigned.
    EXPECT_EQ(thrown_text([] { config_mutable(); }),
              "[mox_api][error]: Mox API: Cannot make configuration changes because the API is already "
              "initialized!");
    EXPECT_EQ(thrown_text([] { global_session.config_mutable(); }),
              "[mox_api][error]: Mox API: Cannot make configuration changes because the API is already "
              "initialized!");
    // Reading stays possible after the installation.
    EXPECT_EQ(config().checkpoint_loading_threads, 3u);
  });
}

// Another thread installs the runtime while this one writes the record: the
// check reads the runtime pointer that installation publishes, so a thread
// sees either no runtime (and may write) or the whole runtime (and is
// refused). A thread sanitizer build reports a plain read here.
TEST(ConfigTest, RefusalSeesARuntimeInstalledByAnotherThread) {
  fx::TempDir dir;
  const std::string path = dir.File("p.dbn");
  WriteSessionProgram(path);
  ExpectPassesInChild([&] {
    std::atomic<bool> refused{false};
    std::thread writer([&] {
      // The loop ends only through a refusal, so the join below returns only once this thread has
      // seen the runtime.
      for (uint32_t i = 0; !refused.load(); ++i) {
        try {
          // Cycles through 1 to 8 (i = 7 gives 8, i = 8 gives 1 again), so the thread count is
          // never zero.
          config_mutable().tensor_loading_threads = 1 + i % 8;
        } catch (const std::runtime_error&) {
          refused = true;
          // Checked on the writer thread right after the refusal: the session must already count
          // as initialized, and the mock flag given to the installation must be visible.
          EXPECT_TRUE(global_session.is_initialized());
          EXPECT_TRUE(global_session->mock());
        }
      }
    });
    // Starts after the writer thread so that the two can overlap; the test also holds if the
    // installation finishes before the first write.
    InstallRuntime(path, /*mock=*/true);
    // The writer uses the flag by reference, so it must end before the flag goes out of scope.
    writer.join();
    EXPECT_TRUE(refused.load());
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

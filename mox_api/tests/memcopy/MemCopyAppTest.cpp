// The memory-copy program: where its file is looked for, the checks before
// it is registered, and the session's slot that makes it once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>
#include <string>

#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "mox_api/tests/files/TempFiles.h"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/MemCopyProgram.h"
#include "testing/support/ChildProcess.h"

namespace kivo::mox_api::test {
namespace {

// The memory-copy program of `chips` virtual nodes.
void WriteChipsProgram(const std::string& path, unsigned chips) {
  qv::testing::mox::MemCopyProgramOptions options;
  options.chips = chips;
  qv::testing::mox::WriteMemCopyProgram(options, path);
}

// Counts the device symbols by reading the finished file, so CreateRegistersAfterTheModel can work
// out the expected symbol base without a number that depends on the fixture program.
unsigned DeviceSymbols(const std::string& path) {
  return static_cast<unsigned>(dbn_api::KivoDbnApi(path).get_device_symbol_properties().size());
}

// Messages run from the outermost context to the cause, so the front one is the text of the call
// under test. The chain must not be empty.
std::string FirstMessage(const qv::Error& e) { return e.messages().front(); }

// Runs `body` in a child, where the session is fresh; fails on any failure
// or early end inside.
void InChild(const std::function<void()>& body) {
  // A failed ASSERT inside the body only returns from that lambda, so the outcome is read from
  // HasFailure and carried to the parent as exit code 3. _Exit ends the child at once, without
  // running destructors or exit handlers, so it never goes on to the parent's remaining tests.
  qv::testing::ChildResult r = qv::testing::RunInChild([&] {
    body();
    std::_Exit(::testing::Test::HasFailure() ? 3 : 0);
  });
  // A child killed by a signal has no exit code of its own, so the signal and stderr are shown
  // here; the next check prints stdout too, where gtest writes the child's failed expectations.
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The path shows in the refusal of a missing file, with the setting that
// names its directory.
TEST(MemCopyAppTest, PathTable) {
  // Starts with the quote that closes the path, because the expected message is put together as
  // prefix, path, this text and then the advice.
  const std::string kMissing = "\": No such file or directory";
  // The advice for a configured directory. The row without a bundle path expects a different text,
  // since there the setting has to be introduced first.
  const auto configured = [](const char* name) {
    return std::string(" (the directory is memcopy_bundle_path's: set it to the directory that holds ") + name + ")";
  };
  // The file name is built from architecture, chip count and interleave, and a missing interleave
  // counts as 1: qv3, 8 and nullopt give memcopy_qv3_8_i1.dbn. The directory is joined with a
  // slash and not normalised, so "/x/" yields "/x//memcopy_qv2_4_i16.dbn".
  struct Case {
    qv::optional<std::string> bundle;
    const char* arch;
    unsigned chips;
    qv::optional<uint8_t> interleave;
    std::string expected;
    std::string advice;
  } const cases[] = {
      {std::string("/x"), "qv2", 4, uint8_t{16}, "/x/memcopy_qv2_4_i16.dbn", configured("memcopy_qv2_4_i16.dbn")},
      {std::string("/x/"), "qv2", 4, uint8_t{16}, "/x//memcopy_qv2_4_i16.dbn", configured("memcopy_qv2_4_i16.dbn")},
      {std::string("/x"), "qv3", 8, qv::nullopt, "/x/memcopy_qv3_8_i1.dbn", configured("memcopy_qv3_8_i1.dbn")},
      {qv::nullopt, "qv3", 8, qv::nullopt, std::string(QV_MEMCOPY_DBN_DIR) + "/memcopy_qv3_8_i1.dbn",
       " (memcopy_bundle_path is not set, so the installation's directory was searched: set memcopy_bundle_path to "
       "the directory that holds memcopy_qv3_8_i1.dbn)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    InChild([&] {
      global_session.config_mutable().memcopy_bundle_path = c.bundle;
      auto app = MemCopyApp::create(c.arch, c.chips, c.interleave);
      ASSERT_FALSE(app.is_ok());
      EXPECT_EQ(FirstMessage(*app.error()), "Cannot open the memcopy DBN \"" + c.expected + kMissing + c.advice);
    });
  }
  // rfind with position 0 can match only at the start, so this is a prefix test on the built-in
  // directory.
  EXPECT_EQ(std::string(QV_MEMCOPY_DBN_DIR).rfind("/opt/ombrel/", 0), 0u);
}

// The architecture name comes from a DBN file: a bad one is an error.
TEST(MemCopyAppTest, UnparsableArchitectureIsAnError) {
  InChild([&] {
    global_session.config_mutable().memcopy_bundle_path = std::string("/x");
    auto app = MemCopyApp::create("no-such-arch", 1, qv::nullopt);
    ASSERT_FALSE(app.is_ok());
    EXPECT_FALSE(FirstMessage(*app.error()).empty());
    EXPECT_TRUE(global_session.registrations().dbn_paths.empty());
  });
}

// The model goes in first and takes index 0, so the program becomes DBN 1 with prefix "dbn_1_".
// The model's file is never written: add_dbn is given its chip count, symbol count, architecture
// and interleave directly.
TEST(MemCopyAppTest, CreateRegistersAfterTheModel) {
  TempDir dir;
  const std::string model = dir.file("model.dbn");
  // The name must agree with the arguments of create below: qv4, 2 chips, interleave 4.
  const std::string memcopy = dir.file("memcopy_qv4_2_i4.dbn");
  WriteChipsProgram(memcopy, 2);
  InChild([&] {
    global_session.config_mutable().memcopy_bundle_path = dir.path();
    ASSERT_TRUE(global_session.add_dbn(model, 2, 5, "qv4", uint8_t{4}).is_ok());
    auto app = MemCopyApp::create("qv4", 2, uint8_t{4});
    ASSERT_TRUE(app.is_ok()) << FirstMessage(*app.error());
    EXPECT_EQ(app->prefix, "dbn_1_");
    EXPECT_EQ(app->num_vsnodes, 2u);
    const auto r = global_session.registrations();
    EXPECT_EQ(r.dbn_paths, (std::vector<std::string>{model, memcopy}));
    // The base moves past both DBNs: the 5 symbols declared for the model plus those counted in
    // the program's file.
    EXPECT_EQ(r.symbol_base, 5 + DeviceSymbols(memcopy));
  });
}

TEST(MemCopyAppTest, RefusalsRegisterNothing) {
  TempDir dir;
  // The name promises 2 chips while the content is built for 1, so the lookup succeeds and the
  // refusal has to come from comparing the file's own chip count.
  WriteChipsProgram(dir.file("memcopy_qv4_2_i1.dbn"), 1);
  struct Case {
    const char* what;
    std::string arch;
    std::string expected;  // the first message
  } const cases[] = {
      {"chip count differs", "qv4",
       "DBN " + dir.file("memcopy_qv4_2_i1.dbn") + " is incompatible with the other DBNs (num vsnodes differ)"},
      {"missing file", "qv3",
       "Cannot open the memcopy DBN \"" + dir.file("memcopy_qv3_2_i1.dbn") +
           "\": No such file or directory (the directory is memcopy_bundle_path's: set it to the directory that holds "
           "memcopy_qv3_2_i1.dbn)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InChild([&] {
      global_session.config_mutable().memcopy_bundle_path = dir.path();
      auto app = MemCopyApp::create(c.arch, 2, qv::nullopt);
      ASSERT_FALSE(app.is_ok());
      EXPECT_EQ(FirstMessage(*app.error()), c.expected);
      EXPECT_TRUE(global_session.registrations().dbn_paths.empty());
    });
  }
  // A directory where the file should be is no file either.
  ASSERT_EQ(::mkdir(dir.file("memcopy_qv2_2_i1.dbn").c_str(), 0700), 0);
  InChild([&] {
    global_session.config_mutable().memcopy_bundle_path = dir.path();
    auto app = MemCopyApp::create("qv2", 2, qv::nullopt);
    ASSERT_FALSE(app.is_ok());
    EXPECT_NE(FirstMessage(*app.error()).find("not a regular file"), std::string::npos);
  });
  // Nor is a FIFO, and looking at it must not wait for a writer (the alarm
  // ends a child that waits).
  ASSERT_EQ(::mkfifo(dir.file("memcopy_qv4_2_i3.dbn").c_str(), 0600), 0);
  // If opening the FIFO blocked, SIGALRM would kill the child after 10 seconds and InChild would
  // report the signal instead of the test hanging.
  InChild([&] {
    ::alarm(10);
    global_session.config_mutable().memcopy_bundle_path = dir.path();
    auto app = MemCopyApp::create("qv4", 2, uint8_t{3});
    ASSERT_FALSE(app.is_ok());
    EXPECT_EQ(FirstMessage(*app.error()),
              "Cannot open the memcopy DBN \"" + dir.file("memcopy_qv4_2_i3.dbn") +
                  "\": not a regular file (the directory is memcopy_bundle_path's: set it to the directory that "
                  "holds memcopy_qv4_2_i3.dbn)");
  });
  // A damaged file (the configured directory is the user's) is an error of
  // this call, not the end of the process.
  for (const std::string& bytes : {std::string(), std::string("not a DBN file at all")}) {
    SCOPED_TRACE("damaged file of " + std::to_string(bytes.size()) + " bytes");
    // Both rounds use the same path; mode "wb" truncates it, so the second content replaces the
    // first.
    const std::string damaged = dir.file("memcopy_qv4_2_i2.dbn");
    std::FILE* f = std::fopen(damaged.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // For the empty content fwrite returns 0, which equals the size, so the check holds in both
    // rounds.
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    // Buffered bytes may reach the file only on close, so a write error can first show here, and
    // the child must find the complete content.
    ASSERT_EQ(std::fclose(f), 0);
    InChild([&] {
      global_session.config_mutable().memcopy_bundle_path = dir.path();
      auto app = MemCopyApp::create("qv4", 2, uint8_t{2});
      ASSERT_FALSE(app.is_ok());
      // The file exists and opens, so the message says "read" rather than "open" and carries no
      // advice about the directory.
      EXPECT_EQ(FirstMessage(*app.error()), "Cannot read the memcopy DBN \"" + damaged + "\"");
      EXPECT_TRUE(global_session.registrations().dbn_paths.empty());
    });
  }
}

// Any one of the three flags is enough to make the app; with none set the call succeeds without
// looking for the file. Each case calls three times: with the file missing, with it present, and
// once more to show that nothing is made twice.
TEST(MemCopyAppTest, EstablishOnceWhenAskedAndRetryAfterAFailure) {
  TempDir dir;
  const std::string model = dir.file("model.dbn");
  const std::string memcopy = dir.file("memcopy_qv4_1_i1.dbn");
  struct Case {
    bool force, always, debug;
    bool creates;
  } const cases[] = {
      {false, false, false, false},
      {true, false, false, true},
      {false, true, false, true},
      {false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qv::format("force {} always {} debug {}", c.force, c.always, c.debug));
    // The child writes to the shared file system, so the previous case's program is still there
    // and would make the first call succeed. The result is ignored because the first case has
    // nothing to remove.
    std::remove(memcopy.c_str());
    InChild([&] {
      auto& config = global_session.config_mutable();
      config.memcopy_bundle_path = dir.path();
      config.always_load_memcopy_dbn = c.always;
      config.enable_memory_debug = c.debug;
      ASSERT_TRUE(global_session.add_dbn(model, 1, 3, "qv4", qv::nullopt).is_ok());
      auto missing = global_session.establish_memcopy_dbn(c.force);
      // Without a flag the missing file goes unnoticed, so success is expected exactly when
      // nothing is to be created.
      EXPECT_EQ(missing.is_ok(), !c.creates);
      if (!missing.is_ok()) {
        const auto messages = missing.error()->messages();
        EXPECT_EQ(messages.front(), "failed to create the memcopy app");
        // The registered DBN it was looked for after, then the file.
        EXPECT_EQ(messages.at(1), "the memory-copy program for the registered DBN \"" + model +
                                      "\" (chip qv4, 1 virtual nodes, HBM interleave mode none)");
        EXPECT_NE(messages.at(2).find(memcopy), std::string::npos) << messages.at(2);
      }
      // A failure must leave the slot empty, or the retry below would take the failed attempt for
      // a finished one.
      EXPECT_EQ(global_session.get_memcopy_app(), nullptr);
      WriteChipsProgram(memcopy, 1);
      ASSERT_TRUE(global_session.establish_memcopy_dbn(c.force).is_ok());
      const MemCopyApp* app = global_session.get_memcopy_app();
      ASSERT_EQ(app != nullptr, c.creates);
      ASSERT_TRUE(global_session.establish_memcopy_dbn(c.force).is_ok());
      // The same pointer after another call shows that the app was kept, not rebuilt; where
      // nothing is created, both are null.
      EXPECT_EQ(global_session.get_memcopy_app(), app);
      // The model plus the program make 2. A failed attempt that had registered its path, or a
      // second registration by the repeated call, would make it 3.
      EXPECT_EQ(global_session.registrations().dbn_paths.size(), c.creates ? 2u : 1u);
      if (app != nullptr) {
        EXPECT_EQ(app->prefix, "dbn_1_");
      }
    });
  }
}

}  // namespace
}  // namespace kivo::mox_api::test

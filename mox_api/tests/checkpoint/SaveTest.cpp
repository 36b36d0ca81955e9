// Saving a checkpoint: the round trip through a fresh directory (headers
// and index byte-identical, new values read back by a second checkpoint),
// in place under either spelling, a refused or failed save that leaves the
// destination untouched, links replaced instead of written through, and a
// destination with a stale index.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "kivo/mox_api/FileError"
#include "mox_api/tests/checkpoint/LoadSaveFixture.h"
#include "testing/support/PrivateMounts.h"

namespace kivo::mox_api::test {
namespace {

void ExpectSaveOk(const qv::Result<void>& r) { EXPECT_TRUE(r.is_ok()) << Messages(r); }

// The header (length field and JSON) of a safetensors file.
std::string SafetensorsHeaderOf(const std::string& path) {
  const std::string all = ReadFile(path);
  if (all.size() < 8) return all;
  uint64_t n = 0;
  std::memcpy(&n, all.data(), 8);
  return all.substr(0, 8 + n);
}

// Writes the three-shard checkpoint of the model into `dir`.
void WriteThreeShards(const CheckpointSession& s, const std::string& dir) {
  std::filesystem::create_directories(dir);
  if (!mf::write_sharded_checkpoint(
          dir, {{"c.safetensors", mf::packed({WeightEntry(s, "g_a", "g_a", 1), WeightEntry(s, "g_b", "g_b", 2)})},
                {"a.safetensors", mf::packed({WeightEntry(s, "w_hbm", "w_hbm", 3)})},
                {"b.safetensors", mf::packed({WeightEntry(s, "w_ddr", "w_ddr", 4)})}})) {
    throw std::runtime_error("shards");
  }
}

// Loads `dir` into a fresh checkpoint of `app` and gives every weight new
// values (seed 100 + position).
qv::indirect<CheckpointImpl> LoadedAndChanged(const CheckpointSession& s, const std::shared_ptr<MLAppImpl>& app,
                                              const std::string& dir) {
  auto ckpt = InitializedCheckpoint(s, app);
  auto loaded = ckpt->load(*s.manager, dir);
  if (!loaded.is_ok()) throw std::runtime_error(Messages(loaded));
  for (size_t i = 0; i < kWeights.size(); ++i) {
    WriteDevice(*ckpt, kWeights[i], WeightBytes(s, kWeights[i], static_cast<uint8_t>(100 + i)));
  }
  return ckpt;
}

// A fresh checkpoint loaded from what a save wrote holds the changed values.
void ExpectLoadsNewValues(const CheckpointSession& s, const std::shared_ptr<MLAppImpl>& app,
                          const std::string& saved) {
  auto ckpt = InitializedCheckpoint(s, app);
  ASSERT_TRUE(ckpt->load(*s.manager, saved).is_ok()) << saved;
  for (size_t i = 0; i < kWeights.size(); ++i) {
    EXPECT_EQ(DeviceBytes(*ckpt, kWeights[i]), WeightBytes(s, kWeights[i], static_cast<uint8_t>(100 + i)))
        << kWeights[i];
  }
}

TEST(SaveTest, RoundTripThroughAFreshDirectory) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    const std::string src = dir.File("src"), dst = dir.File("new/deeper");
    WriteThreeShards(s, src);
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = LoadedAndChanged(s, app, src);
    ExpectSaveOk(ckpt->save(dst));
    EXPECT_EQ(ReadFile(dst + "/model.safetensors.index.json"), ReadFile(src + "/model.safetensors.index.json"));
    for (const char* shard : {"a.safetensors", "b.safetensors", "c.safetensors"}) {
      EXPECT_EQ(SafetensorsHeaderOf(dst + "/" + shard), SafetensorsHeaderOf(src + "/" + shard)) << shard;
      EXPECT_EQ(ReadFile(dst + "/" + shard).size(), ReadFile(src + "/" + shard).size()) << shard;
    }
    EXPECT_EQ(ckpt->path, src);  // saving does not move the checkpoint
    ExpectLoadsNewValues(s, app, dst);
  });
}

TEST(SaveTest, InPlaceUnderEitherSpelling) {
  for (const char* spelling : {"", "same", "same/"}) {
    SCOPED_TRACE(spelling);
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(false));
      const std::string src = dir.File("src");
      WriteThreeShards(s, src);
      const std::string header = SafetensorsHeaderOf(src + "/c.safetensors");
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
      auto ckpt = LoadedAndChanged(s, app, src);
      const std::string target = std::string(spelling) == "" ? "" : std::string(spelling) == "same" ? src : src + "/";
      ExpectSaveOk(ckpt->save(target));
      EXPECT_EQ(SafetensorsHeaderOf(src + "/c.safetensors"), header);
      ExpectLoadsNewValues(s, app, src);
    });
  }
}

TEST(SaveTest, RefusedTargetsLeaveTheDestinationUntouched) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<mf::TargetSpec>>> extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"argin", {{"lr", {{"lr", "argin"}}}}, "Saving checkpoints with argins support TBD"},
      {"unknown", {{"lr", {{"no_such_symbol"}}}}, "Unknown tensor \"no_such_symbol\"!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(false));
      const std::string src = dir.File("src"), dst = dir.File("dst");
      WriteThreeShards(s, src);
      auto parameters = WeightParameters();
      parameters.insert(parameters.end(), c.extra.begin(), c.extra.end());
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), parameters));
      auto ckpt = InitializedCheckpoint(s, app);
      ckpt->path = src;
      // "lr" sorts into the last shard: every earlier tensor would be written
      // before it without the check up front.
      ASSERT_TRUE(mf::write_safetensors(src + "/z.safetensors", mf::packed({{"lr", "I32", {1}, {1, 0, 0, 0}, std::nullopt}})));
      std::map<std::string, std::string> index = {
          {"g_a", "c.safetensors"}, {"g_b", "c.safetensors"}, {"w_hbm", "a.safetensors"},
          {"w_ddr", "b.safetensors"}, {"lr", "z.safetensors"}};
      ASSERT_TRUE(mf::write_shard_index(src, index));
      std::filesystem::create_directories(dst);
      ASSERT_TRUE(mf::write_bytes(dst + "/keep.txt", "old"));
      const std::string before = ReadFile(src + "/a.safetensors");
      EXPECT_EQ(FirstMessage(ckpt->save(dst)), c.want);
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dst)) names.push_back(e.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
      EXPECT_EQ(FirstMessage(ckpt->save("")), c.want);  // in place: the source untouched too
      EXPECT_EQ(ReadFile(src + "/a.safetensors"), before);
    });
  }
}

// The source's files changed after the load: an entry whose byte range no
// longer holds its dtype x shape fails the save with an error instead of
// ending the process.
TEST(SaveTest, AnEntryWhoseBytesDisagreeWithItsShapeFailsTheSave) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    const std::string src = dir.File("src"), dst = dir.File("dst");
    std::filesystem::create_directories(src);
    WriteSingleFile(s, src);
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = LoadedAndChanged(s, app, src);
    std::vector<mf::SafetensorsEntrySpec> entries;
    for (const std::string& w : kWeights) entries.push_back(WeightEntry(s, w, w, SeedOf(w)));
    entries[2].bytes.resize(entries[2].bytes.size() / 2);  // "w_ddr"
    ASSERT_TRUE(mf::write_safetensors(src + "/model.safetensors", mf::packed(entries)));
    const qv::Result<void> saved = ckpt->save(dst);
    // Checked in the source before anything is written.
    const std::string want = "Tensor \"w_ddr\" in safetensors file \"" + src + "/model.safetensors\" spans ";
    EXPECT_EQ(FirstMessage(saved).rfind(want, 0), 0u) << Messages(saved);
    EXPECT_FALSE(std::filesystem::exists(dst));
  });
}

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A source whose entries overlap loads (read-only), but its file cannot be
// opened writable: the save fails before it writes anything, wherever it
// would have written, and leaves no staging directory behind.
TEST(SaveTest, AFailedSaveLeavesTheDestinationAsItWas) {
  enum class Where { kFresh, kExisting, kInPlace };
  for (const Where where : {Where::kFresh, Where::kExisting, Where::kInPlace}) {
    SCOPED_TRACE(static_cast<int>(where));
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(false));
      const std::string src = dir.File("src"), dst = dir.File("out/dst");
      std::filesystem::create_directories(src);
      std::vector<mf::SafetensorsEntrySpec> entries;
      for (const std::string& w : kWeights) entries.push_back(WeightEntry(s, w, w, SeedOf(w)));
      entries.push_back({"alias", "U8", {4}, {}, std::vector<uint64_t>{0, 4}});  // g_a's first bytes, no target
      ASSERT_TRUE(mf::write_safetensors(src + "/model.safetensors", mf::packed(entries)));
      const std::string source = ReadFile(src + "/model.safetensors");
      if (where == Where::kExisting) {
        std::filesystem::create_directories(dst);
        ASSERT_TRUE(mf::write_bytes(dst + "/model.safetensors", "old"));
      }
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
      auto ckpt = LoadedAndChanged(s, app, src);
      const std::string target = where == Where::kInPlace ? "" : dst;
      try {
        (void)ckpt->save(target);
        ADD_FAILURE() << "saved";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("in safetensors file \"" + src + "/model.safetensors\" overlap"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(ReadFile(src + "/model.safetensors"), source);
      EXPECT_EQ(NamesIn(src), std::vector<std::string>{"model.safetensors"});
      if (where == Where::kFresh) {
        EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
      }
      if (where == Where::kExisting) {
        EXPECT_EQ(NamesIn(dst), std::vector<std::string>{"model.safetensors"});
        EXPECT_EQ(ReadFile(dst + "/model.safetensors"), "old");
      }
    });
  }
}

// Model caches link a checkpoint's files to where they keep them. Loads
// follow the link; a save replaces it with a file of its own, in place or
// where the destination holds a link of the same name, and the file the link
// led to keeps its bytes.
TEST(SaveTest, ASaveReplacesLinksInsteadOfWritingThroughThem) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "to a destination");
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(false));
      const std::string src = dir.File("src"), dst = dir.File("dst"), cache = dir.File("cache");
      for (const std::string& d : {src, dst, cache}) std::filesystem::create_directories(d);
      WriteSingleFile(s, cache);
      const std::string cached = ReadFile(cache + "/model.safetensors");
      std::filesystem::create_symlink(cache + "/model.safetensors", (in_place ? src : dst) + "/model.safetensors");
      if (!in_place) WriteSingleFile(s, src, 7);
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
      auto ckpt = LoadedAndChanged(s, app, src);
      const std::string saved_to = in_place ? src : dst;
      ExpectSaveOk(ckpt->save(in_place ? "" : dst));
      EXPECT_EQ(ReadFile(cache + "/model.safetensors"), cached);
      EXPECT_FALSE(std::filesystem::is_symlink(saved_to + "/model.safetensors"));
      EXPECT_EQ(NamesIn(saved_to), std::vector<std::string>{"model.safetensors"});
      ExpectLoadsNewValues(s, app, saved_to);
    });
  }
}

// The old index would make a load of the destination read its shard: both
// go, and the writes land in the source's file.
TEST(SaveTest, AStaleDestinationIndexGoesWithItsShardsAndDoesNotRedirectTheWrites) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    const std::string src = dir.File("src"), dst = dir.File("dst");
    std::filesystem::create_directories(src);
    WriteSingleFile(s, src);
    std::filesystem::create_directories(dst);
    ASSERT_TRUE(mf::write_shard_index(dst, {{"w_ddr", "old.safetensors"}}));
    WriteSingleFile(s, dst, 50);
    std::filesystem::rename(dst + "/model.safetensors", dst + "/old.safetensors");
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = LoadedAndChanged(s, app, src);
    ExpectSaveOk(ckpt->save(dst));
    EXPECT_FALSE(std::filesystem::exists(dst + "/old.safetensors"));
    EXPECT_FALSE(std::filesystem::exists(dst + "/model.safetensors.index.json"));
    ExpectLoadsNewValues(s, app, dst);
  });
}

TEST(SaveTest, ASwappableCheckpointWithoutItsHbmCopyIsRefused) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false, /*with_memcopy=*/true));
    const std::string src = dir.File("src"), dst = dir.File("dst");
    WriteThreeShards(s, src);
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    app->swappable = true;
    auto ckpt = InitializedCheckpoint(s, app);
    ckpt->path = src;
    ASSERT_FALSE(ckpt->has_hbm_copy());  // no layer allocations yet
    EXPECT_EQ(FirstMessage(ckpt->save(dst)),
              "Cannot save the weights of a swappable checkpoint without its HBM copy: call ensure_hbm_copy() first");
    EXPECT_FALSE(std::filesystem::exists(dst));
  });
}

std::string Octal(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

// Every path below `root`, with its mode bits, in order.
std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(e.path().c_str(), &info);
    found.push_back(e.path().lexically_relative(root).string() + " " + Octal(info.st_mode));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Sets or clears capabilities in this thread's effective set (the permitted
// set keeps them, so they can be raised again).
bool SetEffectiveCapabilities(std::initializer_list<int> capabilities, bool raised) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int capability : capabilities) {
    uint32_t& word = data[capability / 32].effective;
    const uint32_t bit = uint32_t{1} << (capability % 32);
    word = raised ? word | bit : word & ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A destination the system refuses, whatever the step that meets the
// refusal (the destination's check, its parents, the staging directory, a
// copy, a rename), comes back one way: an error with a FileError payload
// carrying the system's error number and the path the caller knows, the
// destination or its file being written; nothing is thrown, and the
// destination's directory is left as it was. The test runs as root: a full
// or read-only file system is a tmpfs of the test's own, and the refusals of
// permissions are met with the capabilities that pass them over dropped.
TEST(SaveTest, RefusedDestinationsCarryTheSystemErrorAndTheirPath) {
  enum class Needs { kNothing, kMount, kNoOverride };
  struct Case {
    const char* name;
    void (*prepare)(const std::string& root);
    const char* destination;  // below the case's root
    int error_number;
    const char* file;  // below the case's root
    Needs needs;
  };
  const Case cases[] = {
      {"a regular file", [](const std::string& root) { fx::WriteFileBytes(root + "/dst", "x"); }, "dst", ENOTDIR,
       "dst", Needs::kNothing},
      {"a FIFO", [](const std::string& root) { ASSERT_EQ(::mkfifo((root + "/dst").c_str(), 0600), 0); }, "dst",
       ENOTDIR, "dst", Needs::kNothing},
      {"a directory where the shard goes",
       [](const std::string& root) { std::filesystem::create_directories(root + "/dst/model.safetensors"); }, "dst",
       EISDIR, "dst/model.safetensors", Needs::kNothing},
      {"below a file", [](const std::string& root) { fx::WriteFileBytes(root + "/f", "x"); }, "f/dst", ENOTDIR,
       "f/dst", Needs::kNothing},
      {"a link to nowhere",
       [](const std::string& root) { std::filesystem::create_symlink(root + "/gone", root + "/dst"); }, "dst", ENOENT,
       "dst", Needs::kNothing},
      {"a full file system",
       [](const std::string& root) {
         ASSERT_TRUE(qv::testing::MountTmpfs(root, "size=64k"));
         ASSERT_TRUE(qv::testing::FillFileSystem(root));
       },
       "dst", ENOSPC, "dst/model.safetensors", Needs::kMount},
      {"a read-only file system", [](const std::string& root) { ASSERT_TRUE(qv::testing::MountTmpfs(root, "ro")); },
       "dst", EROFS, "dst", Needs::kMount},
      {"a read-only file system, existing destination",
       [](const std::string& root) {
         ASSERT_TRUE(qv::testing::MountTmpfs(root, "size=1m"));
         std::filesystem::create_directories(root + "/dst");
         ASSERT_TRUE(qv::testing::RemountReadOnly(root));
       },
       "dst", EROFS, "dst", Needs::kMount},
      {"a parent without write permission",
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/locked");
         ASSERT_EQ(::chmod((root + "/locked").c_str(), 0555), 0);
       },
       "locked/dst", EACCES, "locked/dst", Needs::kNoOverride},
      {"a sticky destination holding another user's shard",
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/dst");
         fx::WriteFileBytes(root + "/dst/model.safetensors", "theirs");
         ASSERT_EQ(::chown((root + "/dst/model.safetensors").c_str(), 4242, 4242), 0);
         ASSERT_EQ(::chown((root + "/dst").c_str(), 4242, 4242), 0);
         ASSERT_EQ(::chmod((root + "/dst").c_str(), 01777), 0);
       },
       "dst", EPERM, "dst/model.safetensors", Needs::kNoOverride},
  };
  ExpectPassesInChild([&] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    const std::string src = dir.File("src");
    std::filesystem::create_directories(src);
    WriteSingleFile(s, src);
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = LoadedAndChanged(s, app, src);
    const bool mounting = qv::testing::EnterPrivateMountNamespace();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.needs == Needs::kMount && !mounting) {
        std::printf("skipped without a mount namespace: %s\n", c.name);
        continue;
      }
      const std::string root = dir.File(std::string("case_") + std::to_string(&c - cases));
      std::filesystem::create_directories(root);
      c.prepare(root);
      const std::vector<std::string> before = TreeOf(root);
      const bool dropped = c.needs != Needs::kNoOverride ||
                           SetEffectiveCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}, false);
      ASSERT_TRUE(dropped);
      qv::Result<void> saved;
      try {
        saved = ckpt->save(root + "/" + c.destination);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thrown: " << e.what();
      }
      if (c.needs == Needs::kNoOverride) {
        ASSERT_TRUE(SetEffectiveCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}, true));
      }
      ASSERT_FALSE(saved.is_ok());
      const FileError* file = saved.error()->find_payload<FileError>();
      ASSERT_NE(file, nullptr) << Messages(saved);
      EXPECT_EQ(file->error_number, c.error_number) << Messages(saved);
      EXPECT_EQ(file->path, root + "/" + c.file) << Messages(saved);
      EXPECT_EQ(TreeOf(root), before);
      if (c.needs == Needs::kMount) {
        EXPECT_TRUE(qv::testing::Unmount(root));
      }
    }
  });
}

// A save into a directory it makes gives it, and the parents it makes, the
// mode the caller's own directories get (0777 less the umask), not the
// private mode of the staging directory it was.
TEST(SaveTest, AFreshDestinationGetsTheModeOfTheCallersDirectories) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    const std::string src = dir.File("src");
    std::filesystem::create_directories(src);
    WriteSingleFile(s, src);
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = LoadedAndChanged(s, app, src);
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
      SCOPED_TRACE(mask);
      const std::string parent = dir.File("mask_" + Octal(mask)), dst = parent + "/dst";
      const mode_t before = ::umask(mask);
      const qv::Result<void> saved = ckpt->save(dst);
      ::umask(before);
      ExpectSaveOk(saved);
      for (const std::string& made : {parent, dst}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0777u & ~mask) << made;
      }
    }
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

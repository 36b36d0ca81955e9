// Loading a checkpoint directory: device bytes against file bytes for one
// file, an out-of-order shard index and a tensor of two symbols; argin
// values by dtype; the queue choice; the load's messages in check order,
// what a failed load leaves behind, and a shard index that is no regular file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "mox_api/src/lib/memory/QueueBalancer"
#include "mox_api/tests/checkpoint/LoadSaveFixture.h"
#include "testing/support/PeakGrowth.h"

namespace kivo::mox_api::test {
namespace {

void ExpectLoadOk(const qv::Result<void>& r) { EXPECT_TRUE(r.is_ok()) << Messages(r); }

template <typename T>
std::vector<uint8_t> ArginBytesOf(T value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

TEST(LoadTest, DeviceBytesEqualFileBytesForEveryLayout) {
  enum class Layout { kSingleFile, kShardedOutOfOrder, kTwoSymbols };
  for (Layout layout : {Layout::kSingleFile, Layout::kShardedOutOfOrder, Layout::kTwoSymbols}) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(static_cast<int>(layout) * 2 + (parallel ? 1 : 0));
      ExpectPassesInChild([&] {
        fx::TempDir dir;
        CheckpointSessionOptions options = Options(false);
        options.parallel_shard_loading = parallel;
        CheckpointSession s = StartCheckpointSession(dir, options);
        auto parameters = WeightParameters();
        std::map<std::string, std::vector<uint8_t>> want;
        for (const std::string& w : kWeights) want[w] = WeightBytes(s, w, SeedOf(w));
        if (layout == Layout::kSingleFile) {
          WriteSingleFile(s, dir.path());
        } else if (layout == Layout::kShardedOutOfOrder) {
          // "c" holds many tensors; the index lists the shards out of order.
          ASSERT_TRUE(mf::write_sharded_checkpoint(
              dir.path(), {{"c.safetensors", mf::packed({WeightEntry(s, "g_a", "g_a", SeedOf("g_a")),
                                                         WeightEntry(s, "g_b", "g_b", SeedOf("g_b"))})},
                           {"a.safetensors", mf::packed({WeightEntry(s, "w_hbm", "w_hbm", SeedOf("w_hbm"))})},
                           {"b.safetensors", mf::packed({WeightEntry(s, "w_ddr", "w_ddr", SeedOf("w_ddr"))})}}));
        } else {
          parameters = {{"w_ddr", {{"w_ddr"}}}, {"w_hbm", {{"w_hbm"}}}, {"g", {{"g_a"}, {"g_b"}}}};
          ASSERT_TRUE(mf::write_safetensors(dir.File("model.safetensors"),
                                            mf::packed({WeightEntry(s, "g", "g_a", 9),
                                                        WeightEntry(s, "w_ddr", "w_ddr", SeedOf("w_ddr")),
                                                        WeightEntry(s, "w_hbm", "w_hbm", SeedOf("w_hbm"))})));
          want["g_a"] = want["g_b"] = WeightBytes(s, "g_a", 9);
        }
        auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), parameters));
        auto ckpt = InitializedCheckpoint(s, app);
        ExpectLoadOk(ckpt->load(*s.manager, dir.path()));
        EXPECT_EQ(ckpt->path, dir.path());
        for (const auto& [symbol, bytes] : want) EXPECT_EQ(DeviceBytes(*ckpt, symbol), bytes) << symbol;
        EXPECT_EQ(DeviceBytes(*ckpt, "aux"), WeightBytes(s, "aux", 0x5a));
      });
    }
  }
}

// With transpose_weights, a two-dimensional entry whose shape is the device
// tensor's swapped is sent transposed; a square one always is.
TEST(LoadTest, TransposedTransfersFollowTheShapes) {
  struct Case {
    std::vector<uint64_t> device;
    std::vector<uint64_t> file;
    bool transpose_weights;
    bool transposed;
  };
  const std::vector<Case> cases = {
      {{4, 16}, {16, 4}, true, true},
      {{4, 16}, {4, 16}, true, false},
      {{8, 8}, {8, 8}, true, true},
      {{8, 8}, {8, 8}, false, false},
  };
  for (const Case& c : cases) {
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSessionOptions options = Options(false);
      options.edit_program = [&](mx::CheckpointProgram& p) {
        for (auto& symbol : p.program.symbols) {
          if (symbol.name != "w_ddr") continue;
          symbol.device_format->dims = c.device;
          symbol.host_format->dims = c.device;
        }
      };
      CheckpointSession s = StartCheckpointSession(dir, options);
      const std::vector<uint8_t> bytes = mf::pattern_bytes(256, 0);
      std::vector<mf::SafetensorsEntrySpec> entries = {{"w_ddr", "F32", c.file, bytes, std::nullopt}};
      for (const char* w : {"g_a", "g_b", "w_hbm"}) entries.push_back(WeightEntry(s, w, w, 1));
      ASSERT_TRUE(mf::write_safetensors(dir.File("model.safetensors"), mf::packed(entries)));
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
      app->dbn_info->transpose_weights = c.transpose_weights;
      auto ckpt = InitializedCheckpoint(s, app);
      ExpectLoadOk(ckpt->load(*s.manager, dir.path()));
      // Element [i][j] of the device tensor is element [j][i] of the file when transposed.
      std::vector<uint8_t> want = bytes;
      if (c.transposed) {
        const uint64_t rows = c.device[0], cols = c.device[1];
        for (uint64_t i = 0; i < rows; ++i) {
          for (uint64_t j = 0; j < cols; ++j) std::memcpy(&want[(i * cols + j) * 4], &bytes[(j * rows + i) * 4], 4);
        }
      }
      EXPECT_EQ(DeviceBytes(*ckpt, "w_ddr"), want);
    });
  }
}

TEST(LoadTest, ArginValuesByDtype) {
  struct Case {
    const char* argin;
    const char* dtype;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> shape;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"i64_high", "I64", ArginBytesOf<int64_t>(5000000000), {}, 2147483647u},
      {"i64_low", "I64", ArginBytesOf<int64_t>(-5000000000), {1, 1}, 0x80000000u},
      {"f64_high", "F64", ArginBytesOf<double>(1e39), {1}, 0x7f800000u},
      {"f64_low", "F64", ArginBytesOf<double>(-1e39), {1}, 0xff800000u},
      {"f64_mid", "F64", ArginBytesOf<double>(0.5), {1}, std::bit_cast<uint32_t>(0.5f)},
      {"f32", "F32", ArginBytesOf<float>(1.5f), {1}, std::bit_cast<uint32_t>(1.5f)},
      {"bf16", "BF16", {0xc0, 0x3f}, {1}, 0x3fc0u},
      {"i32", "I32", ArginBytesOf<int32_t>(-7), {1}, 0xfffffff9u},
      {"i16", "I16", ArginBytesOf<int16_t>(-2), {1}, 0xfffffffeu},
      {"i8", "I8", {0xff}, {1}, 0xffffffffu},
      {"u8", "U8", {0xff}, {1}, 255u},
      {"bool", "BOOL", {7}, {1}, 1u},
  };
  ExpectPassesInChild([&] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto parameters = WeightParameters();
    std::vector<mf::SafetensorsEntrySpec> entries;
    for (const std::string& w : kWeights) entries.push_back(WeightEntry(s, w, w, 1));
    for (const Case& c : cases) {
      parameters.push_back({std::string("t_") + c.argin, {{c.argin, "argin"}}});
      entries.push_back({std::string("t_") + c.argin, c.dtype, c.shape, c.bytes, std::nullopt});
    }
    ASSERT_TRUE(mf::write_safetensors(dir.File("model.safetensors"), mf::packed(entries)));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), parameters));
    auto ckpt = InitializedCheckpoint(s, app);
    // Argin names are in "parameters": a value from the checkpoint provides them.
    ExpectLoadOk(ckpt->load(*s.manager, dir.path()));
    for (const Case& c : cases) EXPECT_EQ(ckpt->argins.at(std::string("dbn_0_") + c.argin), c.want) << c.argin;
  });
}

TEST(LoadTest, ArginTensorsOfTheWrongSizeOrDtypeAreRefused) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), {{"t", {{"lr", "argin"}}}}));
    auto ckpt = InitializedCheckpoint(s, app);
    QueueBalancer queues;
    std::map<std::string, bool> table;
    ASSERT_TRUE(mf::write_safetensors(dir.File("two.safetensors"), mf::packed({{"t", "I32", {2}, {1, 0, 0, 0, 2, 0, 0, 0}, std::nullopt}})));
    EXPECT_EQ(FirstMessage(ckpt->load_safetensors_shard(dir.File("two.safetensors"), queues, false, table)),
              "DBN argin \"lr\" is being set from checkpoint tensor \"t\", which must therefore have exactly 1 "
              "element. However, the checkpoint tensor has 2 elements!");
    // The refusal names the type as the file writes it, the tensor and the
    // file; also where an entry holds a member of its own, which the header's
    // fast readings leave to its slowest.
    for (const char* dtype : {"F16", "U16"}) {
      const std::string file = dir.File(std::string(dtype) + ".safetensors");
      const std::string extra = dir.File(std::string(dtype) + "_extra.safetensors");
      ASSERT_TRUE(mf::write_safetensors(file, mf::packed({{"t", dtype, {1}, {0, 0x3c}, std::nullopt}})));
      mf::SafetensorsFileSpec spec;
      spec.raw_header = R"({"t":{"dtype":")" + std::string(dtype) + R"(","shape":[1],"data_offsets":[0,2],"x":0}})";
      spec.data_size = 2;
      ASSERT_TRUE(mf::write_safetensors(extra, spec));
      for (const std::string& path : {file, extra}) {
        EXPECT_EQ(thrown_text([&] { (void)ckpt->load_safetensors_shard(path, queues, false, table); }),
                  "[mox_api][error]: Invalid or unsupported dtype: " + std::string(dtype) + " (tensor \"t\" in \"" +
                      path + "\")");
      }
    }
    // 2^32 x 2^32 elements: the count must not wrap to 0 (or to 1, which
    // would pass the one-element check); the size error names the shape.
    ASSERT_TRUE(
        mf::write_safetensors(dir.File("huge.safetensors"),
                              mf::packed({{"t", "I32", {4294967296u, 4294967296u}, {1, 0, 0, 0}, std::nullopt}})));
    const std::string huge =
        FirstMessage(ckpt->load_safetensors_shard(dir.File("huge.safetensors"), queues, false, table));
    EXPECT_NE(huge.find("whose size in bytes does not fit in 64 bits"), std::string::npos) << huge;
    EXPECT_FALSE(ckpt->argins.contains("dbn_0_lr"));
  });
}

// A header entry whose byte range disagrees with its dtype and shape is a
// malformed file, refused with an error: the load must not read past the
// entry or end the process.
TEST(LoadTest, EntriesWhoseBytesDisagreeWithTheirShapeAreRefused) {
  struct Case {
    const char* name;
    bool argin;  // the tensor feeds an argin; else the symbol "w_ddr"
    std::string dtype;
    std::vector<uint64_t> shape;  // empty for the symbol: its own element count
    size_t bytes;                 // 0 for the symbol: half of its size
  };
  const std::vector<Case> cases = {
      {"symbol with half its bytes", false, "F32", {}, 0},
      {"one I32 over 8 bytes", true, "I32", {1}, 8},
      {"a scalar F32 over 2 bytes", true, "F32", {}, 2},
      {"one I64 over 4 bytes", true, "I64", {1, 1}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(true));
      std::vector<std::pair<std::string, std::vector<mf::TargetSpec>>> parameters = WeightParameters();
      if (c.argin) parameters = {{"t", {{"lr", "argin"}}}};
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), parameters));
      auto ckpt = InitializedCheckpoint(s, app);
      mf::SafetensorsEntrySpec entry = WeightEntry(s, "w_ddr", "w_ddr", 1);
      if (c.argin) {
        entry = {"t", c.dtype, c.shape, std::vector<uint8_t>(c.bytes, 1), std::nullopt};
      } else {
        entry.bytes.resize(entry.bytes.size() / 2);
      }
      const std::string file = dir.File("bad.safetensors");
      ASSERT_TRUE(mf::write_safetensors(file, mf::packed({entry})));
      QueueBalancer queues;
      std::map<std::string, bool> table = {{"w_ddr", false}};
      const qv::Result<void> loaded = ckpt->load_safetensors_shard(file, queues, false, table);
      const std::string tensor = c.argin ? "t" : "w_ddr";
      EXPECT_EQ(FirstMessage(loaded).rfind("Tensor \"" + tensor + "\" in safetensors file \"" + file + "\" spans ", 0),
                0u)
          << Messages(loaded);
      EXPECT_FALSE(ckpt->argins.contains("dbn_0_lr"));
    });
  }
}

// A checkpoint made without a directory (a dummy) has none to load from or
// save into: an empty directory is refused instead of naming shard files at
// the filesystem's root.
TEST(LoadTest, APathlessCheckpointNeedsADirectory) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = InitializedCheckpoint(s, app);
    ASSERT_EQ(ckpt->path, "");
    const char* want = "no checkpoint directory given and none loaded before";
    EXPECT_EQ(FirstMessage(ckpt->load(*s.manager, "")), want);
    EXPECT_EQ(FirstMessage(ckpt->save("")), want);
    EXPECT_EQ(ckpt->path, "");
  });
}

// A shard cut short by another process after it was opened: the load copies
// the file's bytes with reads of its own, so the transfer fails naming the
// file instead of ending the process at a page past the new end (it read
// the mapping). A path with a NUL is refused whole, naming it.
TEST(LoadTest, AShardCutShortWhileItLoadsIsAnErrorNamingIt) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = InitializedCheckpoint(s, app);
    const std::string cut = dir.path() + std::string(1, '\0') + "/x";
    EXPECT_EQ(FirstMessage(ckpt->load(*s.manager, cut)),
              "Checkpoint directory \"" + dir.path() + "\\u0000/x\" holds a NUL character, which no file name can hold");
    // The header padded past the first pages, so that the data lies on pages
    // of their own, wholly past the end the file is cut to.
    std::vector<mf::SafetensorsEntrySpec> entries;
    for (const std::string& w : kWeights) entries.push_back(WeightEntry(s, w, w, SeedOf(w)));
    mf::SafetensorsFileSpec spec = mf::packed(entries);
    spec.padding = mf::HeaderPadding::kBlanks;
    spec.padded_header_size = 16384;
    const std::string shard = dir.File("model.safetensors");
    ASSERT_TRUE(mf::write_safetensors(shard, spec));
    auto file = std::make_shared<SafetensorsFile>(load_safetensors_file(shard, false));
    ASSERT_EQ(::truncate(shard.c_str(), 4096), 0);
    std::map<std::string, bool> expected = {{"w_hbm", false}};
    QueueBalancer queues;
    const qv::Result<void> loaded = ckpt->load_symbol_target(file, "w_hbm", "w_hbm", queues, expected);
    EXPECT_EQ(FirstMessage(loaded), "Unable to read tensor \"w_hbm\" of safetensors file \"" + shard +
                                        "\": the file ended before the tensor did (was it cut short after it was "
                                        "opened?)");
  });
}

TEST(LoadTest, QueueChoiceAndWaitsFollowTheConfiguration) {
  struct Case {
    uint32_t threads;
    bool parallel;
    std::vector<uint64_t> before;
    std::vector<bool> charged;  // whose count the one transfer raised
  };
  const std::vector<Case> cases = {
      {4, true, {5, 2, 2, 7}, {false, true, false, false}},
      {4, true, {0, 0, 0, 0}, {true, false, false, false}},
      {1, true, {3}, {true}},
      {4, false, {0, 0, 0, 0}, {false, false, false, false}},  // waited: every count back to 0
  };
  // With parallel loading off, only the queue that was charged is waited on.
  for (const Case& c : cases) {
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSessionOptions options = Options(false);
      options.loading_threads = c.threads;
      options.parallel_shard_loading = c.parallel;
      CheckpointSession s = StartCheckpointSession(dir, options);
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
      auto ckpt = InitializedCheckpoint(s, app);
      ASSERT_TRUE(mf::write_safetensors(dir.File("one.safetensors"), mf::packed({WeightEntry(s, "w_ddr", "w_ddr", 1)})));
      QueueBalancer queues;
      for (size_t i = 0; i < c.before.size(); ++i) queues.queue_state(i).second = c.before[i];
      std::map<std::string, bool> table = {{"w_ddr", false}};
      StartCallLog();
      ExpectLoadOk(ckpt->load_safetensors_shard(dir.File("one.safetensors"), queues, false, table));
      EXPECT_EQ(CountCalls(CallLog(), "zunta_event_wait"), c.parallel ? 0 : 1);
      EXPECT_TRUE(table.at("w_ddr"));
      for (size_t i = 0; i < c.before.size(); ++i) {
        const uint64_t after = queues.queue_state(i).second;
        if (!c.parallel) {
          EXPECT_EQ(after, 0u) << i;
        } else {
          EXPECT_EQ(after > c.before[i], c.charged[i]) << i;
        }
      }
    });
  }
}

// A directory whose files are written by the case; the metadata of `extra`.
struct LoadMessageCase {
  const char* name;
  std::map<std::string, std::vector<std::string>> shards;  // shard -> weights it holds; empty: one file
  nlohmann::json extra;
  std::vector<std::pair<std::string, std::vector<mf::TargetSpec>>> more_parameters;
  bool with_aux;
  std::vector<std::string> want;  // the error's messages, outermost first; empty: success
};

TEST(LoadTest, MessagesInCheckOrder) {
  const nlohmann::json all_weights = {{"default_category", {"g_a", "g_b", "w_ddr", "w_hbm"}}};
  const std::vector<LoadMessageCase> cases = {
      {"missing aux", {}, {}, {}, false,
       {"Failed to load auxiliary tensors!", "DBN \"model.dbn\" was missing auxiliary tensors: [\"aux\"]"}},
      {"duplicate value", {{"a.safetensors", {"w_ddr", "g_a", "g_b", "w_hbm"}}, {"b.safetensors", {"w_ddr"}}}, {},
       {}, true,
       {"Failed to load checkpoint file \"b.safetensors\"!", "Checkpoint contains multiple values for \"w_ddr\"!"}},
      {"missing weights sorted", {{"a.safetensors", {"w_ddr", "g_b"}}},
       {{"category_weights_map", all_weights}}, {{"tb", {{"t"}}}}, true,
       {"Checkpoint at \"DIR\" was missing weight symbols: [\"g_a\", \"w_hbm\"]"}},
      {"missing unexpected", {}, {{"buffer_dict", {"tb"}}}, {{"tb", {{"t"}}}, {"yb", {{"y"}}}}, true,
       {"Checkpoint at \"DIR\" was missing unexpected symbols: [\"y\"]"}},
      {"missing others warn", {}, {}, {{"yb", {{"y"}}}}, true, {}},
      {"escaping shard", {{"../x.safetensors", {"w_ddr"}}}, {}, {}, true,
       {"Failed to load checkpoint file \"../x.safetensors\"!",
        "Shard file name \"../x.safetensors\" of the checkpoint index is absolute or leaves the checkpoint "
        "directory!"}},
      // The system would open "x", which the writer of this file made: the name ends at the NUL.
      {"NUL in a shard name", {{std::string("x\0/etc/passwd", 13), {"w_ddr", "g_a", "g_b", "w_hbm"}}}, {}, {}, true,
       {"Failed to load checkpoint file \"x\\u0000/etc/passwd\"!",
        "Shard file name \"x\\u0000/etc/passwd\" of the checkpoint index holds a NUL character!"}},
  };
  for (const LoadMessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::ChildResult r = ExpectPassesInChild([&] {
      fx::TempDir dir;
      const std::string ckpt_dir = dir.File("ckpt");
      std::filesystem::create_directories(ckpt_dir);
      // A symbol the load does not provide holds what the memory's last
      // owner left there: another checkpoint's values, which the simulated
      // device keeps.
      const bool others_zeroed = std::string(c.name) == "missing others warn";
      CheckpointSession s = StartCheckpointSession(dir, Options(!others_zeroed));
      auto parameters = WeightParameters();
      parameters.insert(parameters.end(), c.more_parameters.begin(), c.more_parameters.end());
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), parameters, c.extra), c.with_aux);
      app->dbn_info->path = "model.dbn";
      if (c.shards.empty()) {
        WriteSingleFile(s, ckpt_dir);
      } else {
        std::map<std::string, std::string> index;
        for (const auto& [shard, weights] : c.shards) {
          std::vector<mf::SafetensorsEntrySpec> entries;
          for (const std::string& w : weights) entries.push_back(WeightEntry(s, w, w, 1));
          ASSERT_TRUE(mf::write_safetensors(ckpt_dir + "/" + shard, mf::packed(entries)));
          for (const std::string& w : weights) index[w + "@" + shard] = shard;
        }
        ASSERT_TRUE(mf::write_shard_index(ckpt_dir, index));
      }
      auto ckpt = InitializedCheckpoint(s, app);
      ckpt->path = "before";
      if (others_zeroed) WriteDevice(*ckpt, "y", std::vector<uint8_t>(DeviceBytes(*ckpt, "y").size(), 0xab));
      const qv::Result<void> loaded = ckpt->load(*s.manager, ckpt_dir);
      if (c.want.empty()) {
        ExpectLoadOk(loaded);
        EXPECT_EQ(ckpt->path, ckpt_dir);
        if (others_zeroed) {
          EXPECT_EQ(DeviceBytes(*ckpt, "y"), std::vector<uint8_t>(DeviceBytes(*ckpt, "y").size(), 0));
        }
        return;
      }
      ASSERT_FALSE(loaded.is_ok());
      std::vector<std::string> want = c.want;
      for (std::string& m : want) {
        if (auto at = m.find("DIR"); at != std::string::npos) m.replace(at, 3, ckpt_dir);
      }
      EXPECT_EQ(loaded.error()->messages(), want);
      EXPECT_EQ(ckpt->path, "before");  // changed only by a successful load
    });
    if (std::string(c.name) == "missing others warn") {
      EXPECT_NE(r.err.find("[mox_api][warn]: Checkpoint at \""), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("missing non-weight symbols (zero-initialized): [\"y\"]"), std::string::npos) << r.err;
    }
  }
}

// A shard whose header the JSON library refuses is named in the library's
// exception, which keeps its type, number, position and text: a checkpoint
// of many shards would not say which one is broken.
TEST(LoadTest, JsonErrorsOfAShardNameTheShard) {
  struct Case {
    const char* name;
    std::string header;
    std::string expected;  // the exception's type, position and text; SHARD for the shard's path
  };
  const std::string in_shard = " (in safetensors file \"SHARD\")";
  const std::vector<Case> cases = {
      {"malformed", R"({"w_ddr":})",
       "parse_error at byte 10: [json.exception.parse_error.101] parse error at line 1, column 10: syntax error while "
       "parsing value - unexpected '}'; expected '[', '{', or a literal" +
           in_shard},
      {"an entry without its shape", R"({"w_ddr":{"dtype":"F32"}})",
       "out_of_range: [json.exception.out_of_range.403] key 'shape' not found" + in_shard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(true));
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
      auto ckpt = InitializedCheckpoint(s, app);
      mf::SafetensorsFileSpec spec;
      spec.raw_header = c.header;
      spec.data_size = 16;
      const std::string shard = dir.File("model.safetensors");
      ASSERT_TRUE(mf::write_safetensors(shard, spec));
      std::string outcome = "no exception";
      try {
        (void)ckpt->load(*s.manager, dir.path());
      } catch (const nlohmann::json::parse_error& e) {
        outcome = "parse_error at byte " + std::to_string(e.byte) + ": " + e.what();
      } catch (const nlohmann::json::out_of_range& e) {
        outcome = std::string("out_of_range: ") + e.what();
      }
      std::string expected = c.expected;
      expected.replace(expected.find("SHARD"), 5, shard);
      EXPECT_EQ(outcome, expected);
    });
  }
}

// The shard index is read only from a regular file, by a load and by a save
// alike: a FIFO without a writer would hold either for ever (the child's
// alarm ends a test that waits). An index that exists but cannot be opened
// (a socket) is reported as such, not as an empty text.
TEST(LoadTest, ShardIndexThatIsNoRegularFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
      {"socket",
       [](const std::string& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       std::strerror(ENXIO)},
  };
  ExpectPassesInChild([&] {
    ::alarm(60);
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = InitializedCheckpoint(s, app);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string ckpt_dir = dir.File(c.name);
      std::filesystem::create_directories(ckpt_dir);
      WriteSingleFile(s, ckpt_dir);
      const std::string index = ckpt_dir + "/model.safetensors.index.json";
      c.make(index);
      const std::string want = "[mox_api][error]: Unable to open checkpoint index \"" + index + "\": " + c.why;
      EXPECT_EQ(Outcome([&] { return ckpt->load(*s.manager, ckpt_dir); }), want);
      ckpt->path = ckpt_dir;
      EXPECT_EQ(Outcome([&] { return ckpt->save(dir.File(std::string(c.name) + "_copy")); }), want);
    }
  });
}

// Refusals of a shard index name it: the JSON library's own end with its
// path, as those of a safetensors header do, and a "weight_map" that is not
// an object (which names no shards) is refused instead of loading the shards
// its elements or characters would name (or none at all).
TEST(LoadTest, ShardIndexRefusalsNameTheIndex) {
  auto library = [](std::string refusal) {
    return [refusal](const std::string& index) { return refusal + " (in checkpoint index \"" + index + "\")"; };
  };
  auto parse_error = [](int column) {
    return "[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(column) +
           ": syntax error while parsing value - ";
  };
  auto ill_formed = [&](int column) { return parse_error(column) + "invalid string: ill-formed UTF-8 byte; "; };
  auto no_object = [](const std::string& index) {
    return "[mox_api][error]: Unable to read checkpoint index \"" + index + "\": \"weight_map\" is not a JSON object";
  };
  auto with_map = [](const nlohmann::json& weight_map) {
    return nlohmann::json{{"metadata", nlohmann::json::object()}, {"weight_map", weight_map}}.dump();
  };
  struct Case {
    const char* name;
    std::string index;
    std::function<std::string(const std::string&)> refusal;  // of the index's path
  };
  const std::vector<Case> cases = {
      {"number", R"({"weight_map": {"w": 5}})",
       library("[json.exception.type_error.302] type must be string, but is number")},
      {"no map", R"({"metadata": {}})", library("[json.exception.out_of_range.403] key 'weight_map' not found")},
      {"malformed", R"({"weight_map": )",
       library("[json.exception.parse_error.101] parse error at line 1, column 16: syntax error while parsing value - "
               "unexpected end of input; expected '[', '{', or a literal")},
      // A byte that is not UTF-8 is named where the lexer stopped at it, and
      // only there, whatever the quoted input spells: the library's own
      // words in a name neither hide the note nor add it to another error.
      {"not UTF-8 after the words of an expectation", R"({"weight_map": "'; expected )" "\xFF\"}",
       library(ill_formed(29) + R"(last read: '"'; expected <0xFF>'; the byte 0xFF at offset 28 of the file )"
                                "is not UTF-8")},
      {"not UTF-8 after those words, cut out of the quote",
       R"({"weight_map": ")" + std::string(300, 'x') + "'; expected " + std::string(300, 'x') + "\xFF\"}",
       library(ill_formed(629) + "last read: '\"" + std::string(255, 'x') + "... <263 bytes cut> ..." +
               std::string(94, 'x') + "<0xFF>'; the byte 0xFF at offset 628 of the file is not UTF-8")},
      {"an invalid literal after the words of this error",
       R"({"weight_map": [")" + std::string(300, 'y') + "ill-formed UTF-8 byte; last read: '" + std::string(100, 'z') +
           "\", \xFF]}",
       library(parse_error(456) + "invalid literal; last read: '\"" + std::string(255, 'y') +
               "... <89 bytes cut> ..." + std::string(91, 'z') + "\", <0xFF>'")},
      {"a sequence cut short", R"({"weight_map": "a)" "\xE1\x80(\"}",
       library(ill_formed(20) + R"(last read: '"a<0xE1><0x80>('; the byte 0xE1 at offset 17 of the file is not )"
                                "UTF-8")},
      {"a sequence cut short by the end", R"({"weight_map": ")" "\xF0\x9F\x98",
       library(ill_formed(20) + R"(last read: '"<0xF0><0x9F><0x98>'; the byte 0xF0 at offset 16 of the file )"
                                "is not UTF-8")},
      {"null", with_map(nullptr), no_object},
      {"text", with_map("model.safetensors"), no_object},
      {"array", with_map(nlohmann::json::array({"model.safetensors"})), no_object},
      {"map number", with_map(7), no_object},
  };
  ExpectPassesInChild([&] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = InitializedCheckpoint(s, app);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string ckpt_dir = dir.File(c.name);
      std::filesystem::create_directories(ckpt_dir);
      WriteSingleFile(s, ckpt_dir);
      const std::string index = ckpt_dir + "/model.safetensors.index.json";
      ASSERT_TRUE(mf::write_bytes(index, c.index));
      EXPECT_EQ(Outcome([&] { return ckpt->load(*s.manager, ckpt_dir); }), c.refusal(index));
    }
  });
}

// Hostile indexes of 8 to 10 MiB are refused with the JSON library's
// exception for a small multiple of their size: the library's own parse
// would build a nested array per byte of brackets first (about 600 MiB), and
// a value per member of the shard map (about 13 times its size); a shard
// name of 10 MiB was kept twice by the library's lexer, and quoted whole, by
// the library's messages and by ours.
TEST(LoadTest, HostileShardIndexIsRefusedForASmallMultipleOfItsSize) {
  const size_t n = qv::testing::MemoryTestInputBytes(size_t{10} << 20);
  const std::string brackets(qv::testing::MemoryTestInputBytes(size_t{8} << 20), '[');
  std::string arrays = R"({"weight_map":{)";
  for (size_t i = 0; arrays.size() < n; ++i) arrays += (i == 0 ? "\"t" : ",\"t") + std::to_string(i) + "\":[]";
  arrays += "}}";
  const std::string name = R"({"weight_map":{"t":")" + std::string(n, 's');
  const size_t quoted = n + 1 + std::string("'").size();
  // Well-formed, with a shard name of 10 MiB that our messages quote by its
  // two ends: a file name the system refuses, and one that leaves the
  // directory.
  const std::string long_shard = R"({"weight_map":{"t":")" + std::string(n, 's') + "\"}}";
  const std::string leaving = R"({"weight_map":{"t":"../)" + std::string(n, 's') + "\"}}";
  struct Case {
    const char* label;
    const std::string& index;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"brackets", brackets,
       "[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(brackets.size() + 1) +
           ": syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"shards named by arrays", arrays, "[json.exception.type_error.302] type must be string, but is array"},
      {"a shard name without its closing quote", name,
       "[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(name.size() + 1) +
           ": syntax error while parsing value - invalid string: missing closing quote; last read: '\"" +
           std::string(255, 's') + "... <" + std::to_string(quoted - 256 - 96) + " bytes cut> ..." +
           std::string(95, 's') + "'"},
      {"a shard name of 10 MiB", long_shard, "DIR"},
      {"a shard name of 10 MiB leaving the directory", leaving,
       "returned Failed to load checkpoint file \"../" + std::string(253, 's') + "... <" +
           std::to_string(n + 3 - 256 - 96) + " bytes cut> ..." + std::string(96, 's') + "\"!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      // The path of a shard begins with the directory.
      std::string expected = c.expected;
      // The JSON library's exceptions name the index.
      if (expected.rfind("[json.exception", 0) == 0) {
        expected += " (in checkpoint index \"" + dir.File("model.safetensors.index.json") + "\")";
      }
      if (expected == "DIR") {
        const std::string path = dir.path() + "/" + std::string(n, 's');
        expected = "[mox_api][error]: Unable to open safetensors file \"" + path.substr(0, 256) + "... <" +
                   std::to_string(path.size() - 256 - 96) + " bytes cut> ..." + std::string(96, 's') +
                   "\": File name too long";
      }
      CheckpointSession s = StartCheckpointSession(dir, Options(true));
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
      auto ckpt = InitializedCheckpoint(s, app);
      std::ofstream(dir.File("model.safetensors.index.json"), std::ios::binary) << c.index;
      WriteSingleFile(s, dir.path());
      std::string outcome;
      const int64_t growth = qv::testing::PeakGrowthOf([&] {
        try {
          outcome = "returned " + FirstMessage(ckpt->load(*s.manager, dir.path()));
        } catch (const std::exception& e) {
          outcome = e.what();
        }
      });
      EXPECT_EQ(outcome, expected);
      EXPECT_LT(growth, static_cast<int64_t>(4 * c.index.size()) + (int64_t{16} << 20));
    });
  }
}

// The reference writer gives a tensor of no elements no bytes (begin == end,
// where the next tensor starts) and pads the header with blanks to a
// multiple of 8 bytes. A checkpoint whose file holds such a tensor that no
// program uses loads; one that feeds a symbol is refused as any tensor whose
// shape is not the symbol's.
TEST(LoadTest, TensorsOfNoElements) {
  for (bool feeds_a_symbol : {false, true}) {
    SCOPED_TRACE(feeds_a_symbol ? "feeds w_ddr" : "unused");
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(false));
      std::vector<mf::SafetensorsEntrySpec> entries;
      for (const std::string& w : kWeights) {
        if (w == "w_ddr" && feeds_a_symbol) {
          entries.push_back({"w_ddr", "F32", {0}, {}, std::nullopt});
          continue;
        }
        entries.push_back(WeightEntry(s, w, w, SeedOf(w)));
        if (w == "g_b") entries.push_back({"h_empty", "F32", {4, 0}, {}, std::nullopt});
      }
      mf::SafetensorsFileSpec spec = mf::packed(entries);
      spec.padding = mf::HeaderPadding::kBlanks;
      spec.padded_header_size = (mf::safetensors_header(spec).size() + 7) / 8 * 8;
      ASSERT_TRUE(mf::write_safetensors(dir.File("model.safetensors"), spec));
      auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
      auto ckpt = InitializedCheckpoint(s, app);
      const qv::Result<void> loaded = ckpt->load(*s.manager, dir.path());
      if (!feeds_a_symbol) {
        ExpectLoadOk(loaded);
        for (const std::string& w : kWeights) EXPECT_EQ(DeviceBytes(*ckpt, w), WeightBytes(s, w, SeedOf(w))) << w;
        return;
      }
      ASSERT_FALSE(loaded.is_ok());
      const std::vector<std::string> messages = loaded.error()->messages();
      ASSERT_EQ(messages.size(), 2u) << Messages(loaded);
      EXPECT_EQ(messages[0], "Failed to load checkpoint file \"model.safetensors\"!");
      EXPECT_EQ(messages[1].rfind("Cannot assign \"w_ddr\" which has shape ", 0), 0u) << messages[1];
    });
  }
}

TEST(LoadTest, SharedWeightsAreRefused) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = InitializedCheckpoint(s, app);
    auto copy = app->construct_checkpoint(*ckpt);
    EXPECT_EQ(FirstMessage(ckpt->load(*s.manager, dir.path())),
              "Cannot call CheckpointImpl::load() when weights are shared!");
  });
}

TEST(LoadTest, MissingBuffersReadBackAsZeros) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    auto parameters = WeightParameters();
    parameters.push_back({"tb", {{"t"}}});
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), parameters, {{"buffer_dict", {"tb"}}}));
    auto ckpt = InitializedCheckpoint(s, app);
    WriteDevice(*ckpt, "t", std::vector<uint8_t>(64, 0xee));
    WriteSingleFile(s, dir.path());
    ExpectLoadOk(ckpt->load(*s.manager, dir.path()));
    EXPECT_EQ(DeviceBytes(*ckpt, "t"), std::vector<uint8_t>(64, 0));
  });
}

// Every shard is checked before the first byte is written: a refusal in a
// later shard leaves the weights the device held, and queues nothing.
TEST(LoadTest, FailureInALaterShardWritesNothing) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = InitializedCheckpoint(s, app);
    ASSERT_TRUE(mf::write_sharded_checkpoint(
        dir.path(), {{"a.safetensors", mf::packed({WeightEntry(s, "w_hbm", "w_hbm", 3)})},
                     {"b.safetensors", mf::packed({WeightEntry(s, "w_hbm", "w_hbm", 4)})}}));
    // The index maps one name; both shards are listed through a second key.
    ASSERT_TRUE(mf::write_shard_index(dir.path(), {{"w_hbm", "a.safetensors"}, {"w_hbm2", "b.safetensors"}}));
    WriteDevice(*ckpt, "w_hbm", WeightBytes(s, "w_hbm", 9));
    StartCallLog();
    const qv::Result<void> loaded = ckpt->load(*s.manager, dir.path());
    const std::vector<std::string> log = CallLog();
    EXPECT_EQ(FirstMessage(loaded), "Failed to load checkpoint file \"b.safetensors\"!");
    EXPECT_EQ(CountCalls(log, "zunta_set_raw_data"), 0);
    EXPECT_EQ(DeviceBytes(*ckpt, "w_hbm"), WeightBytes(s, "w_hbm", 9));
    EXPECT_FALSE(ckpt->weights_lost);
  });
}

// Whether a caller queue (below `threads`) was made to wait on the device
// for an event: the loader's transfers leave their queues free and wait on
// the host instead.
bool CallerQueueWaited(const std::vector<std::string>& log, uint32_t threads) {
  for (uint32_t q = 0; q < threads; ++q) {
    if (CountCalls(log, "zunta_queue_wait_events(queue=" + std::to_string(q) + ",") != 0) return true;
  }
  return false;
}

// A weight per shard, the shards spread over the queues: every byte is on
// the device when the load returns, whether shards are waited on one by one
// or only at the end, and a caller queue never waits for the writes.
TEST(LoadTest, ShardsOverSeveralQueuesAreOnTheDeviceWhenLoadReturns) {
  for (uint32_t threads : {1u, 4u}) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(threads * 2 + (parallel ? 1 : 0));
      ExpectPassesInChild([&] {
        fx::TempDir dir;
        CheckpointSessionOptions options = Options(false);
        options.loading_threads = threads;
        options.parallel_shard_loading = parallel;
        CheckpointSession s = StartCheckpointSession(dir, options);
        std::map<std::string, mf::SafetensorsFileSpec> shards;
        for (const std::string& w : kWeights) {
          shards[w + ".safetensors"] = mf::packed({WeightEntry(s, w, w, SeedOf(w))});
        }
        ASSERT_TRUE(mf::write_sharded_checkpoint(dir.path(), shards));
        auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
        auto ckpt = InitializedCheckpoint(s, app);
        StartCallLog();
        ExpectLoadOk(ckpt->load(*s.manager, dir.path()));
        const std::vector<std::string> log = CallLog();
        EXPECT_TRUE(WaitsAfterLastWrite(log));
        EXPECT_FALSE(CallerQueueWaited(log, threads));
        for (const std::string& w : kWeights) EXPECT_EQ(DeviceBytes(*ckpt, w), WeightBytes(s, w, SeedOf(w))) << w;
        EXPECT_EQ(DeviceBytes(*ckpt, "aux"), WeightBytes(s, "aux", 0x5a));
      });
    }
  }
}

// The runtime's checks refuse the third of four shards: its error, wrapped
// as before, found before any shard was written.
TEST(LoadTest, RuntimeErrorInALaterShardOfSeveralQueues) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSessionOptions options = Options(false);
    options.loading_threads = 4;
    CheckpointSession s = StartCheckpointSession(dir, options);
    mf::SafetensorsEntrySpec bad = WeightEntry(s, "w_ddr", "w_ddr", 7);
    bad.shape = {bad.shape[0] / 2, 2};
    ASSERT_TRUE(mf::write_sharded_checkpoint(dir.path(),
                                             {{"a.safetensors", mf::packed({WeightEntry(s, "g_a", "g_a", 1)})},
                                              {"b.safetensors", mf::packed({WeightEntry(s, "g_b", "g_b", 2)})},
                                              {"c.safetensors", mf::packed({bad})},
                                              {"d.safetensors", mf::packed({WeightEntry(s, "w_hbm", "w_hbm", 4)})}}));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), WeightParameters()));
    auto ckpt = InitializedCheckpoint(s, app);
    ckpt->path = "before";
    WriteDevice(*ckpt, "g_a", WeightBytes(s, "g_a", 5));
    WriteDevice(*ckpt, "g_b", WeightBytes(s, "g_b", 6));
    StartCallLog();
    const qv::Result<void> loaded = ckpt->load(*s.manager, dir.path());
    const std::vector<std::string> log = CallLog();
    ASSERT_FALSE(loaded.is_ok());
    const std::vector<std::string> messages = loaded.error()->messages();
    ASSERT_EQ(messages.size(), 2u) << Messages(loaded);
    EXPECT_EQ(messages[0], "Failed to load checkpoint file \"c.safetensors\"!");
    EXPECT_EQ(messages[1].rfind("Cannot assign \"w_ddr\" which has shape ", 0), 0u) << messages[1];
    EXPECT_EQ(ckpt->path, "before");
    EXPECT_EQ(CountCalls(log, "zunta_set_raw_data"), 0);
    EXPECT_EQ(DeviceBytes(*ckpt, "g_a"), WeightBytes(s, "g_a", 5));
    EXPECT_EQ(DeviceBytes(*ckpt, "g_b"), WeightBytes(s, "g_b", 6));
    EXPECT_FALSE(ckpt->weights_lost);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

// The safetensors reader over the format's edge cases: which files open (and
// with which entries), which are refused with the reader's own text, and
// which pass the JSON library's exceptions through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/files/internal/SafetensorsPlainHeader"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "mox_api/tests/files/TempFiles.h"
#include "qvbase/strings/FormatAdapters"
#include "testing/mox_fixtures/SafetensorsWriter.h"
#include "testing/mox_fixtures/ShardIndexWriter.h"
#include "testing/support/ChildProcess.h"

namespace kivo::mox_api {
namespace {

using mox_fixtures::HeaderPadding;
using mox_fixtures::pattern_bytes;
using mox_fixtures::SafetensorsEntrySpec;
using mox_fixtures::SafetensorsFileSpec;
using mox_fixtures::safetensors_image;
using nlohmann::json;

std::string summary(std::map<std::string, SafetensorsTensor> const& tensors) {
  std::string out;
  for (auto const& [name, t] : tensors) {
    if (!out.empty()) out += "; ";
    out += qv::format("{} {} {} {}-{}", name, t.dtype, t.shape, t.data_offsets.begin, t.data_offsets.end);
  }
  return out;
}

std::string summary(SafetensorsFile const& file) { return summary(file.tensors); }

// "opens: <entries>", the reader's exception text, or "json <id>" for the
// JSON library's exceptions.
std::string outcome(std::string const& path, bool writable) {
  try {
    SafetensorsFile file = load_safetensors_file(path, writable);
    return "opens: " + summary(file);
  } catch (json::exception const& e) {
    return "json " + std::to_string(e.id);
  } catch (std::runtime_error const& e) {
    return e.what();
  }
}

std::string replace_path(std::string text, std::string const& path) {
  for (size_t at = text.find("{path}"); at != std::string::npos; at = text.find("{path}", at + path.size())) {
    text.replace(at, 6, path);
  }
  return text;
}

std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

SafetensorsEntrySpec u8(std::string name, uint64_t count) {
  return {std::move(name), "U8", {count}, pattern_bytes(count), std::nullopt};
}

SafetensorsEntrySpec at_offsets(std::string name, std::vector<uint64_t> offsets, json dtype = "U8",
                                std::vector<uint64_t> shape = {4}) {
  return {std::move(name), std::move(dtype), std::move(shape), {}, std::move(offsets)};
}

SafetensorsFileSpec entries(std::vector<SafetensorsEntrySpec> list, std::optional<uint64_t> data_size = {}) {
  SafetensorsFileSpec spec = mox_fixtures::packed(std::move(list));
  spec.data_size = data_size;
  return spec;
}

// A header given as text, followed by `data_size` data bytes.
std::string raw(std::string header, uint64_t data_size = 4) {
  SafetensorsFileSpec spec;
  spec.raw_header = std::move(header);
  spec.data_size = data_size;
  return safetensors_image(spec);
}

std::string padded(HeaderPadding padding) {
  SafetensorsFileSpec spec = entries({u8("a", 2)});
  spec.padding = padding;
  spec.padded_header_size = 128;
  return safetensors_image(spec);
}

std::string lying_length() {
  SafetensorsFileSpec spec = entries({u8("a", 2)});
  // One byte more than the header and the 2 data bytes leave.
  spec.header_length = mox_fixtures::safetensors_header(spec).size() + 2 + 1;
  return safetensors_image(spec);
}

constexpr char kPrefix[] = "[mox_api][error]: ";
constexpr char kEntry[] = R"("a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]})";

struct ReaderCase {
  char const* label;
  std::optional<std::string> image;  // none: the file does not exist
  bool writable;
  std::string expected;  // "{path}" stands for the file's path
};

std::vector<ReaderCase> reader_cases() {
  std::string const p = kPrefix;
  std::string const invalid_a = p + "Tensor \"a\" in safetensors file \"{path}\" has invalid offsets!";
  std::string const neither = p + "Safetensors file \"{path}\" has a header that is neither a JSON object nor null!";
  return {
      {"missing file", std::nullopt, false,
       p + "Unable to open safetensors file \"{path}\": No such file or directory"},
      {"empty file", std::string(), false, p + "Failed to mmap safetensors file \"{path}\": Invalid argument"},
      {"7 bytes", std::string(7, '\0'), false, p + "Safetensors file \"{path}\" must be at least 8 bytes!"},
      {"8 bytes, length 0", le64(0), false, "json 101"},
      {"header fills the file", raw("{}", 0), false, "opens: "},
      {"header fills the file, one entry", raw(std::string("{") + kEntry + "}", 0), false, invalid_a},
      {"length beyond the file", lying_length(), false,
       p + "Safetensors file \"{path}\" has a header larger than the file!"},
      {"begin equals end", safetensors_image(entries({at_offsets("a", {2, 2})}, 4)), false, invalid_a},
      {"begin equals end, a scalar", safetensors_image(entries({at_offsets("a", {2, 2}, "U8", {})}, 4)), false,
       invalid_a},
      {"begin equals end, no elements", safetensors_image(entries({at_offsets("a", {2, 2}, "U8", {3, 0})}, 4)), false,
       "opens: a U8 [3, 0] 2-2"},
      {"begin equals end, no elements, writable",
       safetensors_image(entries({at_offsets("a", {4, 4}, "U8", {0})}, 4)), true, "opens: a U8 [0] 4-4"},
      {"begin equals end, no elements, beyond the data",
       safetensors_image(entries({at_offsets("a", {5, 5}, "U8", {0})}, 4)), false, invalid_a},
      {"begin beyond end, no elements", safetensors_image(entries({at_offsets("a", {3, 1}, "U8", {0})}, 4)), false,
       invalid_a},
      // No size of theirs matches a range of bytes.
      {"bytes for no elements",
       safetensors_image(entries({at_offsets("a", {0, 4}, "U8", {0, 18446744073709551615ull})}, 4)), false,
       invalid_a},
      {"end at the data end", safetensors_image(entries({at_offsets("a", {1, 4})}, 4)), false,
       "opens: a U8 [4] 1-4"},
      {"end beyond the data", safetensors_image(entries({at_offsets("a", {1, 5})}, 4)), false, invalid_a},
      {"begin beyond end", safetensors_image(entries({at_offsets("a", {3, 1})}, 4)), false, invalid_a},
      {"only __metadata__", raw(R"({"__metadata__":{"format":"pt"}})"), false, "opens: "},
      {"__metadata__ of any value", raw(R"({"__metadata__":[1,"x",null],"b":5})", 4), false, "json 304"},
      {"__metadata__ skipped unread", raw(R"({"__metadata__":7})"), false, "opens: "},
      {"null header", raw("null"), false, "opens: "},
      {"blank padding", padded(HeaderPadding::kBlanks), false, "opens: a U8 [2] 0-2"},
      {"NUL padding", padded(HeaderPadding::kNul), false, "opens: a U8 [2] 0-2"},
      {"NUL inside the value", raw(std::string(R"({"a":)") + '\0' + "1}   "), false, "json 101"},
      {"byte-order mark", raw("\xEF\xBB\xBF{}"), false, "opens: "},
      {"trailing text", raw("{} x"), false, "json 101"},
      {"F16", safetensors_image(entries({at_offsets("a", {0, 4}, "F16", {2})})), false, "opens: a F16 [2] 0-4"},
      {"lower-case name", safetensors_image(entries({at_offsets("a", {0, 4}, "f32", {1})})), false,
       "opens: a Invalid [1] 0-4"},
      {"numeric dtype", safetensors_image(entries({at_offsets("a", {0, 4}, 1, {1})})), false,
       "opens: a Invalid [1] 0-4"},
      {"three offsets", safetensors_image(entries({at_offsets("a", {0, 4, 99})}, 4)), false, "json 401"},
      {"one offset", safetensors_image(entries({at_offsets("a", {0})}, 4)), false, "json 401"},
      {"no dtype", raw(R"({"a":{"shape":[1],"data_offsets":[0,1]}})"), false, "json 403"},
      {"no shape", raw(R"({"a":{"dtype":"U8","data_offsets":[0,1]}})"), false, "json 403"},
      {"no offsets", raw(R"({"a":{"dtype":"U8","shape":[1]}})"), false, "json 403"},
      {"shape not an array", raw(R"({"a":{"dtype":"U8","shape":3,"data_offsets":[0,1]}})"), false, "json 302"},
      {"text offset", raw(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":["0",1]}})"), false, "json 302"},
      {"entry not an object", raw(R"({"a":5})"), false, "json 304"},
      {"fractional extent", raw(R"({"a":{"dtype":"U8","shape":[2.9],"data_offsets":[0,2]}})"), false, "json 302"},
      {"fractional offsets", raw(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0.5,2.5]}})"), false,
       "json 302"},
      {"whole number written as a fraction", raw(R"({"a":{"dtype":"U8","shape":[2.0],"data_offsets":[0,2]}})"),
       false, "json 302"},
      {"negative whole extent", raw(R"({"a":{"dtype":"U8","shape":[-8],"data_offsets":[0,1]}})"), false, "json 302"},
      {"offset beyond 64 bits", raw(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1e300]}})"), false,
       "json 406"},
      {"negative extent", raw(R"({"a":{"dtype":"U8","shape":[-1.5],"data_offsets":[0,1]}})"), false, "json 302"},
      {"array header", raw("[1,2]"), false, neither},
      {"text header", raw(R"("x")"), false, neither},
      {"number header", raw("5"), false, neither},
      {"overlap, read-only", safetensors_image(entries({at_offsets("a", {0, 3}), at_offsets("b", {2, 4})})), false,
       "opens: a U8 [4] 0-3; b U8 [4] 2-4"},
      {"overlap, writable", safetensors_image(entries({at_offsets("a", {0, 3}), at_offsets("b", {2, 4})})), true,
       p + "Tensors \"a\" and \"b\" in safetensors file \"{path}\" overlap; it cannot be opened writable!"},
      {"same range, writable", safetensors_image(entries({at_offsets("b", {0, 4}), at_offsets("a", {0, 4})})), true,
       p + "Tensors \"a\" and \"b\" in safetensors file \"{path}\" overlap; it cannot be opened writable!"},
      {"adjacent, writable", safetensors_image(entries({at_offsets("b", {0, 2}), at_offsets("a", {2, 4})})), true,
       "opens: a U8 [4] 2-4; b U8 [4] 0-2"},
  };
}

TEST(SafetensorsReaderTest, EdgeCasesOfTheFormat) {
  test::TempDir dir;
  int n = 0;
  for (ReaderCase const& c : reader_cases()) {
    std::string const path = dir.file("case" + std::to_string(n++) + ".safetensors");
    if (c.image) dir.write_bytes(path.substr(dir.path().size() + 1), *c.image);
    EXPECT_EQ(outcome(path, c.writable), replace_path(c.expected, path)) << c.label;
  }
}

// The entries that the JSON document of `header` describes, read member by
// member as the format defines them, or "json <id>" for an entry it refuses.
std::string document_entries(std::string const& header) {
  std::map<std::string, SafetensorsTensor> tensors;
  json const document = json::parse(header);
  try {
    for (auto const& [name, value] : document.items()) {
      if (name == "__metadata__") continue;
      from_json(value, tensors[name]);
    }
  } catch (json::exception const& e) {
    return "json " + std::to_string(e.id);
  }
  return "opens: " + summary(tensors);
}

// Regular headers are read without building the JSON document; every header,
// regular or not, must open with the entries its document describes.
TEST(SafetensorsReaderTest, EveryHeaderOpensWithTheEntriesOfItsDocument) {
  auto const e = [](std::string const& dtype, std::string const& shape, std::string const& offsets) {
    return qv::format(R"({{"dtype": {}, "shape": {}, "data_offsets": {}}})", dtype, shape, offsets);
  };
  std::string const a = e(R"("U8")", "[4]", "[0, 4]");
  std::string const b = e(R"("F32")", "[1]", "[4, 8]");
  std::vector<std::string> headers = {
      "{}",
      R"({"b": )" + b + R"(, "a": )" + a + "}",
      R"({"__metadata__": {"x": [1, {"dtype": "F32"}], "y": "z"}, "a": )" + a + "}",
      R"({"a": )" + a + R"(, "__metadata__": 5})",
      R"({"a": )" + a + R"(, "a": )" + b + "}",                                  // the later wins
      R"({"a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4], "extra": 1}})",
      R"({"a": {"dtype": "U8", "dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})",
      R"({"a": )" + e(R"("Q9")", "[4]", "[0, 4]") + "}",                        // no such dtype
      R"({"a": )" + e("5", "[4]", "[0, 4]") + "}",
      R"({"a": )" + e(R"("U8")", "[2.0, 2]", "[0, 4]") + "}",
      R"({"a": )" + e(R"("U8")", "[4]", "[0, 4, 9]") + "}",
      R"({"a": )" + e(R"("U8")", "[]", "[0, 1]") + "}",
      R"({"a\u0041 long name past the short string buffer": )" + a + "}",
  };
  std::string many = "{";
  for (int i = 300; i-- > 0;) {
    std::string const entry = e(R"("BF16")", "[2, 1]", "[0, 4]");
    many += qv::format(R"({}"layer.{}.w": {})", i == 299 ? "" : ", ", i * 7919 % 300, entry);
  }
  headers.push_back(many + "}");
  test::TempDir dir;
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string const name = "doc" + std::to_string(i) + ".safetensors";
    std::string const path = dir.file(name);
    dir.write_bytes(name, raw(headers[i], 64));
    EXPECT_EQ(outcome(path, false), document_entries(headers[i])) << headers[i];
  }
}

// The readings insert each entry at the map's end when names ascend and
// search the tree otherwise, and a repeated name makes them give way to the
// document. Names in ascending, descending and scattered order, each with a
// repeated name in several places, through each reading (the plain scan, the
// SAX pass for metadata the scan leaves alone, the document for an entry with
// a field the SAX pass leaves alone): always the document's entries, the
// later of two same-named entries winning.
TEST(SafetensorsReaderTest, EntriesInAnyOrderWithRepeatedNamesOpenAsTheirDocument) {
  constexpr int kCount = 40;
  constexpr uint64_t kDataSize = kCount + 8;
  std::vector<std::string> names;  // short names inline in the string, long ones on the heap
  for (int i = 0; i < kCount; ++i) {
    names.push_back(i % 3 == 0 ? "w" + std::to_string(i)
                               : qv::format("model.layers.{}.mlp.experts.{}.weight", i / 8, i));
  }
  std::sort(names.begin(), names.end());
  std::vector<int> ascending(kCount);
  for (int i = 0; i < kCount; ++i) ascending[i] = i;
  std::vector<int> const descending(ascending.rbegin(), ascending.rend());
  std::vector<int> scattered(kCount);
  for (int i = 0; i < kCount; ++i) scattered[i] = i * 17 % kCount;
  struct Order {
    char const* label;
    std::vector<int> const& sequence;
  };
  Order const orders[] = {{"ascending", ascending}, {"descending", descending}, {"scattered", scattered}};
  // Positions in the written order: the name at the second one is replaced
  // by the name at the first.
  struct Repeat {
    char const* label;
    int first;
    int second;
  };
  Repeat const repeats[] = {{"none", -1, -1},
                            {"first two", 0, 1},
                            {"first and last", 0, kCount - 1},
                            {"last two", kCount - 2, kCount - 1},
                            {"apart in the middle", 15, 22}};
  enum class Reading { kPlain, kSax, kDocument };
  test::TempDir dir;
  int file = 0;
  for (Order const& order : orders) {
    for (Repeat const& repeat : repeats) {
      for (Reading reading : {Reading::kPlain, Reading::kSax, Reading::kDocument}) {
        std::string header = "{";
        if (reading == Reading::kSax) header += R"("__metadata__": {"x": [1]}, )";
        for (int at = 0; at < kCount; ++at) {
          int const index = order.sequence[at == repeat.second ? repeat.first : at];
          std::string const extra = reading == Reading::kDocument && at == kCount / 2 ? R"(, "extra": 1)" : "";
          header +=
              qv::format(R"({}"{}": {{"dtype": "{}", "shape": [{}], "data_offsets": [{}, {}]{}}})", at == 0 ? "" : ", ",
                         names[index], at % 2 == 0 ? "U8" : "I8", at + 1, at, at + 1 + at % 5, extra);
        }
        header += "}";
        std::string const label =
            qv::format("{}, repeated: {}, reading {}", order.label, repeat.label, static_cast<int>(reading));
        if (reading == Reading::kPlain) {
          // The scan reads any order itself and gives a repeated name to the document.
          EXPECT_EQ(safetensors_internal::read_plain_header(header, kDataSize).has_value(), repeat.first < 0) << label;
        }
        std::string const name = "order" + std::to_string(file++) + ".safetensors";
        dir.write_bytes(name, raw(header, kDataSize));
        EXPECT_EQ(outcome(dir.file(name), false), document_entries(header)) << label;
      }
    }
  }
}

// The reference writer gives an entry of no elements no bytes: begin == end,
// at the place where the next entry starts; it packs the entries' bytes in
// order, offsets relative to the byte after the header, and pads the header
// with blanks to a multiple of 8 bytes. Such a file opens through every
// reading of its header, read-only and writable (an empty entry overlaps
// nothing), and the empty entry's checked view is empty.
TEST(SafetensorsReaderTest, EntriesOfNoElementsHoldNoBytes) {
  std::vector<SafetensorsEntrySpec> const list = {
      {"a", "F32", {2}, pattern_bytes(8, 1), std::nullopt},
      {"empty", "F32", {0}, {}, std::nullopt},
      {"none", "U8", {3, 0}, {}, std::nullopt},
      {"z", "I32", {1, 2}, pattern_bytes(8, 9), std::nullopt},
  };
  enum class Reading { kPlain, kSax, kDocument };
  test::TempDir dir;
  for (Reading reading : {Reading::kPlain, Reading::kSax, Reading::kDocument}) {
    SafetensorsFileSpec spec = mox_fixtures::packed(list);
    if (reading == Reading::kSax) spec.metadata = json{{"format", "pt"}, {"n", 1}};  // not all text: no plain scan
    if (reading == Reading::kDocument) {  // a member no faster reading knows
      json header = json::parse(mox_fixtures::safetensors_header(spec));
      header["empty"]["extra"] = 1;
      spec.raw_header = header.dump();
    }
    spec.padding = HeaderPadding::kBlanks;
    spec.padded_header_size = (mox_fixtures::safetensors_header(spec).size() + 7) / 8 * 8;
    std::string const path = dir.write("reading" + std::to_string(static_cast<int>(reading)) + ".safetensors", spec);
    ASSERT_EQ(safetensors_image(spec).size() % 8, 0u);
    for (bool writable : {false, true}) {
      SCOPED_TRACE(qv::format("reading {}, writable {}", static_cast<int>(reading), writable));
      EXPECT_EQ(outcome(path, writable), "opens: a F32 [2] 0-8; empty F32 [0] 8-8; none U8 [3, 0] 8-8; z I32 [1, 2] 8-16");
      SafetensorsFile file = load_safetensors_file(path, writable);
      for (char const* name : {"empty", "none"}) {
        auto view = file.bytes(name);
        ASSERT_TRUE(view.is_ok()) << name;
        EXPECT_TRUE(view->empty()) << name;
        if (writable) {
          EXPECT_TRUE(file.mutable_bytes(name).is_ok()) << name;
        }
      }
      auto z = file.bytes("z");
      ASSERT_TRUE(z.is_ok());
      std::vector<uint8_t> const want = pattern_bytes(8, 9);
      EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t const*>(z->data()),
                                     reinterpret_cast<uint8_t const*>(z->data()) + z->size()),
                want);
    }
  }
}

TEST(SafetensorsReaderTest, DataPointsAfterTheHeaderAndSharesTheMapping) {
  test::TempDir dir;
  SafetensorsFileSpec spec = entries({u8("a", 3), u8("b", 5)});
  std::string const path = dir.write("f.safetensors", spec);
  std::shared_ptr<std::byte[]> kept;
  {
    SafetensorsFile file = load_safetensors_file(path, false);
    std::string const image = safetensors_image(spec);
    uint64_t const n = mox_fixtures::safetensors_header(spec).size();
    EXPECT_EQ(file.data.get(), file.mapping.address + 8 + n);
    EXPECT_EQ(file.mapping.length, image.size());
    auto const& b = file.tensors.at("b").data_offsets;
    kept = std::shared_ptr<std::byte[]>(file.data, file.data.get() + b.begin);
  }
  // The mapping outlives the file object while a holder keeps it.
  EXPECT_EQ(std::vector<std::byte>(kept.get(), kept.get() + 5),
            (std::vector<std::byte>{std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}));
}

// Sharded checkpoints as the fixtures write them: every entry of every shard
// is named in the index, and every shard opens.
TEST(SafetensorsReaderTest, ShardedCheckpointFixture) {
  test::TempDir dir;
  ASSERT_TRUE(mox_fixtures::write_sharded_checkpoint(
      dir.path(), {{"model-00001-of-00002.safetensors", entries({u8("a", 2)})},
                   {"model-00002-of-00002.safetensors", entries({u8("b", 3), u8("c", 1)})}}));
  std::ifstream index(dir.file(mox_fixtures::kShardIndexName));
  json const weight_map = json::parse(index).at("weight_map");
  EXPECT_EQ(weight_map, (json{{"a", "model-00001-of-00002.safetensors"},
                              {"b", "model-00002-of-00002.safetensors"},
                              {"c", "model-00002-of-00002.safetensors"}}));
  EXPECT_EQ(outcome(dir.file("model-00002-of-00002.safetensors"), false), "opens: b U8 [3] 0-3; c U8 [1] 3-4");
}

// Root ignores file modes, so the check runs in a child under another
// effective user id.
TEST(SafetensorsReaderTest, WritableOpenNeedsWritePermission) {
  test::TempDir dir;
  std::string const path = dir.write("ro.safetensors", entries({u8("a", 4)}));
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  qv::testing::ChildResult const r = qv::testing::RunInChild([&] {
    if (::geteuid() == 0 && ::seteuid(65534) != 0) {
      std::printf("cannot leave root\n");
      return;
    }
    std::printf("%s\n%s\n", outcome(path, false).c_str(), outcome(path, true).c_str());
  });
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_EQ(r.out, "opens: a U8 [4] 0-4\n[mox_api][error]: Unable to open safetensors file \"" + path +
                       "\": Permission denied\n");
}

// A FIFO, a directory or a device holds no bytes to map: each is refused as
// no regular file, read-only and writable, and the open of a FIFO must not
// wait for a writer (the child's alarm ends a test that waits).
TEST(SafetensorsReaderTest, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  test::TempDir dir;
  std::string const fifo = dir.file("fifo.safetensors");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string const directory = dir.file("dir.safetensors");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  for (std::string const& path : {fifo, directory, std::string("/dev/zero")}) {
    qv::testing::ChildResult const r = qv::testing::RunInChild([&] {
      ::alarm(10);
      std::printf("%s\n%s\n", outcome(path, false).c_str(), outcome(path, true).c_str());
    });
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    std::string const refused = "[mox_api][error]: Unable to open safetensors file \"" + path + "\": not a regular file\n";
    // Writing /dev/zero may need rights a test lacks; the read-only open says it all.
    EXPECT_EQ(r.out.substr(0, refused.size()), refused) << path;
    if (path != "/dev/zero") {
      EXPECT_EQ(r.out, refused + refused) << path;
    }
  }
}

// Numbers of a shape or offsets are unsigned integers, and offsets a pair:
// what is refused is named as the file writes it, with the file. A path with
// a NUL is refused whole instead of opening the file its first part names.
TEST(SafetensorsReaderTest, RefusalsNameWhatTheFileWrites) {
  test::TempDir dir;
  std::string const p = dir.file("x.safetensors");
  struct Case {
    char const* header;
    std::string want;
  };
  std::string const in_file = " (in safetensors file \"" + p + "\")";
  std::vector<Case> const cases = {
      {R"({"a":{"dtype":"U8","shape":[-8],"data_offsets":[0,1]}})",
       "[json.exception.type_error.302] shape extent -8 is not an unsigned integer" + in_file},
      {R"({"a":{"dtype":"U8","shape":[8.5],"data_offsets":[0,1]}})",
       "[json.exception.type_error.302] shape extent 8.5 is not an unsigned integer" + in_file},
      {R"({"a":{"dtype":"U8","shape":[4.5],"data_offsets":[0,1]}})",
       "[json.exception.type_error.302] shape extent 4.5 is not an unsigned integer" + in_file},
      {R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[148.9,164.2]}})",
       "[json.exception.type_error.302] data offset 148.9 is not an unsigned integer" + in_file},
      {R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})",
       "[json.exception.out_of_range.401] data_offsets has 3 elements, but [begin, end] has 2" + in_file},
      // A byte that is not UTF-8 is named with its offset in the file, and
      // the message stays UTF-8 (Python showed the raw byte as no text).
      {"{\"a\xFF\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1]}}",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing object key - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"a<0xFF>'; expected string literal; the byte 0xFF at "
       "offset 11 of the file is not UTF-8" + in_file},
      {"{\"__metadata__\":{\"k\":\"v\xC3\x28\"}}",
       "[json.exception.parse_error.101] parse error at line 1, column 25: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"v<0xC3>('; the byte 0xC3 at offset 31 of the file "
       "is not UTF-8" + in_file},
      // ... wherever the lexer stopped at it, whatever the quoted input says.
      {"{\"__metadata__\":{\"k\":\"'; expected \xFF\"}}",
       "[json.exception.parse_error.101] parse error at line 1, column 35: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"'; expected <0xFF>'; the byte 0xFF at offset 42 of the "
       "file is not UTF-8" + in_file},
  };
  for (Case const& c : cases) {
    dir.write_bytes("x.safetensors", raw(c.header, 200));
    try {
      (void)load_safetensors_file(p, false);
      ADD_FAILURE() << "opened " << c.header;
    } catch (std::exception const& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  std::string const cut = p + std::string(1, '\0') + ".other";
  EXPECT_EQ(outcome(cut, false), "[mox_api][error]: Unable to open safetensors file \"" + p +
                                     "\\u0000.other\": the path holds a NUL character, which no file name can hold");
}

// Another process rewrites header bytes, or cuts the file short, while it is
// opened: each open reads its header once, into memory of its own, so it
// either opens what it read or refuses it, and never runs off the file's
// pages (the checked text read again in place ended the process). The
// header's entries carry a member no faster reading knows, so that each open
// reads it through its checked text. A child runs the opens while another
// child rewrites the file.
TEST(SafetensorsReaderTest, AHeaderChangedWhileItIsReadIsOpenedOrRefused) {
  test::TempDir dir;
  std::vector<SafetensorsEntrySpec> list;
  for (int i = 0; i < 2000; ++i) list.push_back({"t" + std::to_string(10000 + i), "U8", {1}, {7}, std::nullopt});
  SafetensorsFileSpec spec = mox_fixtures::packed(list);
  json header = json::parse(mox_fixtures::safetensors_header(spec));
  for (auto& [name, entry] : header.items()) entry["extra"] = json::array({1, 2, 3});
  spec.raw_header = header.dump();
  std::string const image = safetensors_image(spec);
  std::string const path = dir.write_bytes("changing.safetensors", image);
  uint64_t const header_end = 8 + spec.raw_header->size();
  pid_t const writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Flips structural bytes of the header and cuts the file short, over and over.
    int const fd = ::open(path.c_str(), O_WRONLY);
    for (uint64_t i = 0;; ++i) {
      uint64_t const at = 8 + (i * 7919) % (header_end - 8);
      char const flipped = image[at] == '"' ? '}' : '"';
      (void)!::pwrite(fd, &flipped, 1, static_cast<off_t>(at));
      if (i % 64 == 0) (void)!::ftruncate(fd, static_cast<off_t>(header_end / 2));
      (void)!::pwrite(fd, image.data(), image.size(), 0);
    }
  }
  qv::testing::ChildResult const r = qv::testing::RunInChild([&] {
    int opened = 0;
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
      std::string const got = outcome(path, false);
      (got.rfind("opens: ", 0) == 0 ? opened : refused) += 1;
    }
    std::printf("%d\n", opened + refused);
  });
  ::kill(writer, SIGKILL);
  (void)::waitpid(writer, nullptr, 0);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.out, "400\n");
}

std::string event_list(runtime::utils::Profiler const& profiler) {
  std::string out;
  for (runtime::utils::Event const& e : profiler.get_events()) out += e.ph + " " + e.name + "\n";
  return out;
}

// The open is one scope around the mapping's own pair of events; a refused
// file closes its scope too.
TEST(SafetensorsReaderTest, ProfilerEvents) {
  test::TempDir dir;
  std::string const good = dir.write("good.safetensors", entries({u8("a", 4)}));
  std::string const bad = dir.write_bytes("bad.safetensors", std::string(7, '\0'));
  runtime::utils::Profiler profiler;
  profiler.start_profile();
  (void)safetensors_internal::open_safetensors_file(good, {}, profiler);
  EXPECT_THROW((void)safetensors_internal::open_safetensors_file(bad, {}, profiler), std::runtime_error);
  profiler.end_profile();
  EXPECT_EQ(event_list(profiler), "B load_safetensors_file_" + good +
                                      "\nB mmap safetensor\nE mmap safetensor\nE load_safetensors_file_" + good +
                                      "\nB load_safetensors_file_" + bad +
                                      "\nB mmap safetensor\nE mmap safetensor\nE load_safetensors_file_" + bad +
                                      "\n");
}

// Resident kilobytes of the mapping that starts at `address`.
long mapping_rss_kb(void const* address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_mapping = false;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    // Mapping lines start with the lower-case hex range, field lines with a
    // capitalised key.
    bool const is_range = !line.empty() && !std::isupper(static_cast<unsigned char>(line[0]));
    if (is_range && std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      in_mapping = begin == reinterpret_cast<uintptr_t>(address);
      continue;
    }
    long kb = 0;
    if (in_mapping && std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) return kb;
  }
  return -1;
}

TEST(SafetensorsReaderTest, ReadOnlyMappingsArePopulatedUnlessLazy) {
  test::TempDir dir;
  // Large enough that a lazy mapping's first faults (the header page and what
  // the kernel maps around it, up to a 2 MiB folio) stay far below it.
  uint64_t const size = 32ull << 20;
  std::string const path = dir.write("big.safetensors", entries({u8("w", size)}));
  runtime::utils::Profiler profiler;
  auto rss_kb = [&](safetensors_internal::OpenMode mode) {
    SafetensorsFile file = safetensors_internal::open_safetensors_file(path, mode, profiler);
    return mapping_rss_kb(file.mapping.address);
  };
  long const whole = static_cast<long>(size >> 10);
  EXPECT_GE(rss_kb({.writable = false, .populate = true}), whole);
  EXPECT_LT(rss_kb({.writable = false, .populate = false}), whole / 4);
  EXPECT_LT(rss_kb({.writable = true, .populate = true}), whole / 4);
  // The session's default is to populate.
  SafetensorsFile file = load_safetensors_file(path, false);
  EXPECT_GE(mapping_rss_kb(file.mapping.address), whole);
}

}  // namespace
}  // namespace kivo::mox_api

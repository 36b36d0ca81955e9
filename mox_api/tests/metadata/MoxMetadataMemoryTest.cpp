// What a refused metadata file costs: a hostile file is refused for a small
// multiple of its size, with the library's text naming the file, and a signature of any
// depth is still read whole from a file that passes every other step. Each
// read runs in a forked child that measures its peak.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "mox_api/tests/metadata/MetadataTestSupport.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/PeakGrowth.h"

namespace kivo::mox_api::test {
namespace {

using nlohmann::json;

constexpr size_t kMiB = size_t{1} << 20;

std::string Repeated(const std::string& piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

std::string EndOfInputAt(size_t column) {
  return "json 101: [json.exception.parse_error.101] parse error at line 1, column " + std::to_string(column) +
         ": syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";
}

// Files of 8 MiB that the reader refuses. The library's own parse builds a
// value per nesting level or element first (about 600 MiB for the first).
TEST(MoxMetadataMemoryTest, HostileFilesAreRefusedForASmallMultipleOfTheirSize) {
  const size_t n = qv::testing::MemoryTestInputBytes(8 * kMiB);
  const std::string brackets(n, '[');
  const std::string deep_open = Repeated(R"({"a":)", n);
  const std::string deep_closed = deep_open + "1" + std::string(deep_open.size() / 5, '}');
  const std::string flat = "[" + Repeated("0,", n) + "0]";
  const std::string signature = R"({"mox_metadata_version":6,"model_signature":)" + std::string(n, '[');
  // Well-formed, but refused for its version before the signature is read.
  const std::string closed_signature =
      R"({"mox_metadata_version":7,"model_signature":)" + std::string(n, '[') + std::string(n, ']') + "}";
  const std::string graph = R"({"mox_metadata_version":6,"graphs":{"g":{"inputs":)" + Repeated("[", n);
  struct Case {
    const char* label;
    const std::string& text;
    std::string expected;  // "META" for the file's path
  };
  const std::vector<Case> cases = {
      {"brackets", brackets, EndOfInputAt(brackets.size() + 1)},
      {"objects in objects, unclosed", deep_open, EndOfInputAt(deep_open.size() + 1)},
      {"objects in objects", deep_closed, "json 403: [json.exception.out_of_range.403] key 'mox_metadata_version' not found"},
      {"flat array of numbers", flat, "json 304: [json.exception.type_error.304] cannot use at() with array"},
      {"brackets in the signature", signature, EndOfInputAt(signature.size() + 1)},
      {"deep signature of a refused version", closed_signature,
       "[mox_api][error]: Got metadata version 7 in file \"META\", but we only support versions: [2, 3, 4, 5, 6]"},
      {"brackets in a graph's inputs", graph, EndOfInputAt(graph.size() + 1)},
  };
  ScratchDir dir;
  const std::string dbn = dir.File("m.dbn");
  const std::string meta = dir.File("m_mox_meta.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(meta, std::ios::binary | std::ios::trunc) << c.text;
    const qv::testing::PeakGrowth m = qv::testing::MeasurePeakGrowthInChild([&] { return Read(dbn).outcome; });
    std::string expected = c.expected;
    if (auto at = expected.find("META"); at != std::string::npos) expected.replace(at, 4, meta);
    if (expected.starts_with("json ")) expected = InMetadataFile(expected, meta);
    EXPECT_EQ(m.text, expected);
    // The text itself is read into memory, and the lexer holds a run of brackets.
    const int64_t size = static_cast<int64_t>(c.text.size());
    EXPECT_LT(m.bytes, 4 * size + (int64_t{16} << 20)) << "file of " << size << " bytes";
  }
}

// Well-formed files of 10 MiB that the library reads to a document of many
// times their size: nothing the steps refuse is built, and a token of 10 MiB
// is neither kept nor quoted whole, by the library's messages or ours.
TEST(MoxMetadataMemoryTest, WellFormedFilesAndHugeTokensAreReadForASmallMultipleOfTheirSize) {
  const size_t n = qv::testing::MemoryTestInputBytes(10 * kMiB);
  // Refused at "inputs", after the version and graphs are read.
  const std::string inputs = R"({"mox_metadata_version":6,"graphs":{},"inputs":[)" + Repeated("0,", n) + R"(0]})";
  const std::string name = R"({"mox_metadata_version":6,")" + std::string(n, 'a');
  const size_t quoted = n + 1 + std::string("'; expected string literal").size();
  // Well-formed, with a name of 10 MiB that a message of ours quotes.
  const std::string cut_name =
      std::string(256, 't') + "... <" + std::to_string(n - 256 - 96) + " bytes cut> ..." + std::string(96, 't');
  const std::string type = R"({"mox_metadata_version":6,"graphs":{},"inputs":[],"parameters":{"w":[{"name":"w","type":")" +
                           std::string(n, 't') + R"("}]}})";
  const std::string graph = R"({"mox_metadata_version":6,"graphs":{")" + std::string(n, 't') +
                            R"(":{"inputs":[],"outputs":[]}},"inputs":[],"parameters":{}})";
  struct Case {
    const char* label;
    const std::string& text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a list of inputs that are numbers", inputs,
       "json 302: [json.exception.type_error.302] type must be string, but is number"},
      {"a name without its closing quote", name,
       "json 101: [json.exception.parse_error.101] parse error at line 1, column " + std::to_string(name.size() + 1) +
           ": syntax error while parsing object key - invalid string: missing closing quote; last read: '\"" +
           std::string(255, 'a') + "... <" + std::to_string(quoted - 256 - 96) + " bytes cut> ..." +
           std::string(70, 'a') + "'; expected string literal"},
      {"a target type of 10 MiB", type,
       "[mox_api][error]: Found dbn target of type \"" + cut_name +
           "\", but only values of \"symbol\" and \"argin\" are supported!"},
      {"a graph name of 10 MiB", graph,
       "[mox_api][error]: Got metadata version 6with no argins in " + cut_name + " graph"},
  };
  ScratchDir dir;
  const std::string dbn = dir.File("m.dbn");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(dir.File("m_mox_meta.json"), std::ios::binary | std::ios::trunc) << c.text;
    const qv::testing::PeakGrowth m = qv::testing::MeasurePeakGrowthInChild([&] { return Read(dbn).outcome; });
    EXPECT_EQ(m.text, c.expected.starts_with("json ") ? InMetadataFile(c.expected, dir.File("m_mox_meta.json"))
                                                      : c.expected);
    const int64_t size = static_cast<int64_t>(c.text.size());
    EXPECT_LT(m.bytes, 4 * size + (int64_t{16} << 20)) << "file of " << size << " bytes";
  }
}

// A user tensor of a long name and many components: every component's
// parent list shares the one copy of the name (each kept its own: 1 GB for a
// file of 373 KB). And a "buffer_dict" naming one tensor of many targets over
// and over reads each target once.
TEST(MoxMetadataMemoryTest, LongNamesAndRepeatsAreKeptOnce) {
  const std::string long_name(256 * 1024, 'u');
  MetadataBuilder b(6);
  b.graph("g", {"x"}, {"y"}, json::object());
  b.input("aux").input("x");
  b.aux_tensors = {"aux"};
  std::vector<mox_fixtures::TargetSpec> targets;
  for (int i = 0; i < 4000; ++i) targets.push_back({"s" + std::to_string(i)});
  b.parameter("w", targets);
  std::vector<mox_fixtures::ComponentSpec> components;
  for (uint64_t i = 0; i < 4000; ++i) components.push_back({{i}, "c" + std::to_string(i)});
  b.user_tensor(long_name, {4000, 4}, {"e", "d"}, {std::nullopt, 0}, components);
  b.set("buffer_dict", json(std::vector<std::string>(4000, "w")));
  ScratchDir dir;
  ASSERT_TRUE(b.write(dir.File("m.dbn")));
  const int64_t size = static_cast<int64_t>(b.text().size());
  const qv::testing::PeakGrowth m = qv::testing::MeasurePeakGrowthInChild([&] {
    const Attempt a = Read(dir.File("m.dbn"));
    if (!a.metadata) return a.outcome;
    const auto& parents = a.metadata->parent_tensor_names("c3999");
    const bool shared = parents.size() == 1 && *parents[0] == long_name &&
                        parents[0] == a.metadata->parent_tensor_names("c0").at(0);
    return a.outcome + (shared ? " shared" : " apart") + " " + std::to_string(a.metadata->buffer_symbols.size());
  });
  EXPECT_EQ(m.text, "ok shared 4000");
  EXPECT_LT(m.bytes, 4 * size + (int64_t{16} << 20)) << "file of " << size << " bytes";
}

// The signature is kept whole, however deep, from a file the other steps
// accept.
TEST(MoxMetadataMemoryTest, ADeepSignatureIsReadWhole) {
  json signature = {{"inputs", {"x"}}};
  for (int i = 0; i < 2000; ++i) signature = json::array({std::move(signature), i});
  MetadataBuilder b(6);
  b.graph("g", {"x"}, {"y"}, json::object());
  b.input("aux").input("x");
  b.aux_tensors = {"aux"};
  b.parameter("w", {{"dbn_w"}});
  b.set("model_signature", signature);
  b.set("unread", json::array({json::object({{"deep", signature}})}));
  ScratchDir dir;
  const Attempt a = WriteAndRead(b, dir.File("m.dbn"));
  ASSERT_EQ(a.outcome, "ok");
  EXPECT_EQ(a.metadata->model_signature, signature);
  // Far deeper than the stack holds a frame per level: read, and moved into
  // place, without a recursive copy.
  b.set("model_signature", 0);
  std::string text = b.text();
  const size_t depth = 1000000;
  text.replace(text.find(R"("model_signature":0)"), 19,
               R"("model_signature":)" + std::string(depth, '[') + std::string(depth, ']'));
  std::ofstream(dir.File("m_mox_meta.json"), std::ios::binary | std::ios::trunc) << text;
  const qv::testing::ChildResult r = qv::testing::RunInChild([&] {
    const Attempt deep = Read(dir.File("m.dbn"));
    std::printf("%s %d", deep.outcome.c_str(), deep.metadata && deep.metadata->model_signature.is_array());
  });
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "signal " << r.signal;
  EXPECT_EQ(r.out, "ok 1");
}

}  // namespace
}  // namespace kivo::mox_api::test

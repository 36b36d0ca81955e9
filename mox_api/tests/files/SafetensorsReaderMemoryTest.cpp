// What a refused safetensors file costs: a hostile header is refused for a
// small multiple of its size, and a broken header in front of a large data
// area is refused before the data is faulted in. Each open runs in a forked
// child that measures its peak.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/files/internal/MappingArena"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "mox_api/tests/files/TempFiles.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"
#include "testing/support/PeakGrowth.h"

namespace kivo::mox_api {
namespace {

constexpr uint64_t kHeaderMiB = uint64_t{1} << 20;

// Runs `open` in a child: its peak growth and the text it was refused with.
qv::testing::PeakGrowth measure_in_child(std::function<void()> const& open) {
  return qv::testing::MeasurePeakGrowthInChild([&]() -> std::string {
    try {
      open();
      return "opens";
    } catch (std::exception const& e) {
      return e.what();
    }
  });
}

std::string file_of(std::string const& header, uint64_t data_size) {
  mox_fixtures::SafetensorsFileSpec spec;
  spec.raw_header = header;
  spec.data_size = data_size;
  return mox_fixtures::safetensors_image(spec);
}

std::string repeated(std::string const& piece, uint64_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

std::string end_of_input_at(uint64_t column) {
  return "[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(column) +
         ": syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";
}

// Headers of 8 MiB that no reading accepts. The library's own parse builds a
// value per nesting level or element before it refuses them (about 600 MiB
// for the first), while the open must stay within a few times the header
// (which the open maps, and the JSON library's lexer holds a run of brackets
// of). Every one is refused with the text it always had.
TEST(SafetensorsReaderMemoryTest, HostileHeadersAreRefusedForASmallMultipleOfTheirSize) {
  uint64_t const n = 8 * kHeaderMiB;
  std::string const brackets(n, '[');
  std::string const deep_open = repeated(R"({"a":)", n);
  uint64_t const levels = deep_open.size() / 5;
  std::string const deep_closed = deep_open + "1" + std::string(levels, '}');
  std::string const flat = "[" + repeated("0,", n) + "0]";
  std::string const metadata = R"({"__metadata__":)" + std::string(n, '[');
  std::string const entries = R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"extra":)" + std::string(n, '[');
  std::string const shape = R"({"a":{"dtype":"U8","shape":[)" + repeated("1,", n) + "1";
  struct Case {
    char const* label;
    std::string const& header;
    std::string expected;  // "{path}" for the file's path
  };
  std::vector<Case> const cases = {
      {"brackets", brackets, end_of_input_at(brackets.size() + 1)},
      {"objects in objects, unclosed", deep_open, end_of_input_at(deep_open.size() + 1)},
      {"objects in objects", deep_closed, "[json.exception.out_of_range.403] key 'dtype' not found"},
      {"flat array of numbers", flat,
       "[mox_api][error]: Safetensors file \"{path}\" has a header that is neither a JSON object nor null!"},
      {"brackets in the metadata", metadata, end_of_input_at(metadata.size() + 1)},
      {"brackets in an entry's member", entries, end_of_input_at(entries.size() + 1)},
      {"a shape of millions of dimensions, cut short", shape,
       "[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(shape.size() + 1) +
           ": syntax error while parsing array - unexpected end of input; expected ']'"},
  };
  test::TempDir dir;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    std::string const path = dir.write_bytes("hostile.safetensors", file_of(c.header, 16));
    qv::testing::PeakGrowth const m = measure_in_child([&] { (void)load_safetensors_file(path, false); });
    std::string expected = c.expected;
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(m.text, expected);
    int64_t const header = static_cast<int64_t>(c.header.size());
    EXPECT_LT(m.bytes, 4 * header + (int64_t{16} << 20)) << "header of " << header << " bytes";
  }
}

// A header that is refused costs its own pages, not the data behind it: the
// file is mapped, its header read, and only a file whose header is good is
// faulted in. A sparse file of 1 GiB takes no disk space; faulted in, it
// would take 1 GiB of memory.
TEST(SafetensorsReaderMemoryTest, ABrokenHeaderIsRefusedBeforeTheDataIsFaultedIn) {
  test::TempDir dir;
  std::string const path = dir.file("sparse.safetensors");
  std::string const header = R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,)";  // cut short
  ASSERT_TRUE(mox_fixtures::write_bytes(path, file_of(header, 0)));
  ASSERT_EQ(::truncate(path.c_str(), 1 << 30), 0);
  for (bool arena : {false, true}) {
    SCOPED_TRACE(arena ? "in an arena" : "mapped alone");
    qv::testing::PeakGrowth const m = measure_in_child([&] {
      safetensors_internal::MappingArena place;
      runtime::utils::Profiler profiler;
      safetensors_internal::OpenMode const populated{.writable = false, .populate = true, .arena = arena ? &place : nullptr};
      (void)safetensors_internal::open_safetensors_file(path, populated, profiler);
    });
    EXPECT_EQ(m.text, end_of_input_at(header.size() + 1));
    EXPECT_LT(m.bytes, int64_t{64} << 20);
  }
}

}  // namespace
}  // namespace kivo::mox_api

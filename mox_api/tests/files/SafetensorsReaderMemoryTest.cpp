// What a safetensors header costs to read: a hostile header, malformed or
// well-formed, refused or accepted, is read for a small multiple of its
// size, and a broken header in front of a large data area is refused before
// the data is faulted in. Each open runs in a forked child that measures its
// peak.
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

// The JSON library's exceptions name the file ("{path}" for its path).
std::string in_file(std::string const& library_text) {
  return library_text + " (in safetensors file \"{path}\")";
}

std::string end_of_input_at(uint64_t column) {
  return in_file("[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(column) +
                 ": syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal");
}

// The bound every header is read within.
int64_t bound_for(uint64_t header) { return 4 * static_cast<int64_t>(header) + (int64_t{16} << 20); }

struct Case {
  char const* label;
  std::string const& header;
  std::string expected;  // "{path}" for the file's path
};

// Opens a file of each header, with 16 bytes of data, in a child: the text
// it was refused with, and a peak within the bound.
void expect_read_within_bound(std::vector<Case> const& cases) {
  test::TempDir dir;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    std::string const path = dir.write_bytes("hostile.safetensors", file_of(c.header, 16));
    qv::testing::PeakGrowth const m = measure_in_child([&] { (void)load_safetensors_file(path, false); });
    std::string expected = c.expected;
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(m.text, expected);
    EXPECT_LT(m.bytes, bound_for(c.header.size())) << "header of " << c.header.size() << " bytes";
  }
}

// Headers of 8 MiB that no reading accepts. The library's own parse builds a
// value per nesting level or element before it refuses them (about 600 MiB
// for the first), while the open must stay within a few times the header
// (which the open maps, and the JSON library's lexer holds a run of brackets
// of). Every one is refused with the text it always had.
TEST(SafetensorsReaderMemoryTest, HostileHeadersAreRefusedForASmallMultipleOfTheirSize) {
  uint64_t const n = qv::testing::MemoryTestInputBytes(8 * kHeaderMiB);
  std::string const brackets(n, '[');
  std::string const deep_open = repeated(R"({"a":)", n);
  uint64_t const levels = deep_open.size() / 5;
  std::string const deep_closed = deep_open + "1" + std::string(levels, '}');
  std::string const flat = "[" + repeated("0,", n) + "0]";
  std::string const metadata = R"({"__metadata__":)" + std::string(n, '[');
  std::string const entries = R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"extra":)" + std::string(n, '[');
  std::string const shape = R"({"a":{"dtype":"U8","shape":[)" + repeated("1,", n) + "1";
  std::vector<Case> const cases = {
      {"brackets", brackets, end_of_input_at(brackets.size() + 1)},
      {"objects in objects, unclosed", deep_open, end_of_input_at(deep_open.size() + 1)},
      {"objects in objects", deep_closed, in_file("[json.exception.out_of_range.403] key 'dtype' not found")},
      {"flat array of numbers", flat,
       "[mox_api][error]: Safetensors file \"{path}\" has a header that is neither a JSON object nor null!"},
      {"brackets in the metadata", metadata, end_of_input_at(metadata.size() + 1)},
      {"brackets in an entry's member", entries, end_of_input_at(entries.size() + 1)},
      {"a shape of millions of dimensions, cut short", shape,
       in_file("[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(shape.size() + 1) +
               ": syntax error while parsing array - unexpected end of input; expected ']'")},
  };
  expect_read_within_bound(cases);
}

// Well-formed headers of 10 MiB that the library reads to a document of
// many times their size (every entry, extent and member a value of its
// own): each entry is checked as it is read, and only what the entries keep
// is built. Refused with the text the document gives, accepted with the
// entries it gives, either way for a small multiple of the header.
TEST(SafetensorsReaderMemoryTest, WellFormedHeadersAreReadForASmallMultipleOfTheirSize) {
  uint64_t const n = qv::testing::MemoryTestInputBytes(10 * kHeaderMiB);
  std::string empty_members = "{";
  std::string scalar_members = "{";
  for (uint64_t i = 0; empty_members.size() < n; ++i) {
    empty_members += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":{}";
  }
  for (uint64_t i = 0; scalar_members.size() < n; ++i) {
    scalar_members += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  }
  empty_members += "}";
  scalar_members += "}";
  std::string const ones = repeated("1,", n) + "1";
  std::string const shape_past_the_data = R"({"a":{"dtype":"U8","shape":[)" + ones + R"(],"data_offsets":[0,17]}})";
  std::string const shape_in_the_data = R"({"a":{"dtype":"U8","shape":[)" + ones + R"(],"data_offsets":[0,1]}})";
  uint64_t const rank = (ones.size() + 1) / 2;
  // Valid entries, in name order, then one whose offsets leave the data.
  std::string entries = "{";
  for (uint64_t i = 0; entries.size() < n; ++i) {
    std::string const digits = std::to_string(i);
    entries += "\"t" + std::string(7 - digits.size(), '0') + digits + R"(":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)";
  }
  entries += R"("z":{"dtype":"U8","shape":[1],"data_offsets":[16,17]}})";
  std::vector<Case> const cases = {
      {"empty members", empty_members, in_file("[json.exception.out_of_range.403] key 'dtype' not found")},
      {"scalar members", scalar_members, in_file("[json.exception.type_error.304] cannot use at() with number")},
      {"a shape of millions of ones, offsets past the data", shape_past_the_data,
       "[mox_api][error]: Tensor \"a\" in safetensors file \"{path}\" has invalid offsets!"},
      {"a shape of millions of ones", shape_in_the_data,
       "[mox_api][error]: Tensor \"a\" in safetensors file \"{path}\" has " + std::to_string(rank) +
           " dimensions, more than the 255 a tensor layout can have!"},
      {"valid entries and a bad last one", entries,
       "[mox_api][error]: Tensor \"z\" in safetensors file \"{path}\" has invalid offsets!"},
  };
  expect_read_within_bound(cases);
}

// A header of one token of 10 MiB: the library's lexer kept the token
// twice, and the header was lexed twice, and its exception quoted the
// whole token (about 7 times the header, and a message of 10 MiB). The
// token is quoted by its two ends.
TEST(SafetensorsReaderMemoryTest, OneHugeTokenIsRefusedForASmallMultipleOfItsSize) {
  uint64_t const n = qv::testing::MemoryTestInputBytes(10 * kHeaderMiB);
  std::string const number = R"({"a":)" + std::string(n, '7') + "}";
  std::string const name = "{\"" + std::string(n, 'a');
  auto const cut = [](std::string const& head, uint64_t bytes, std::string const& tail) {
    return head + "... <" + std::to_string(bytes) + " bytes cut> ..." + tail;
  };
  std::vector<Case> const cases = {
      {"a number", number,
       in_file("[json.exception.out_of_range.406] number overflow parsing '" +
               cut(std::string(256, '7'), n + 1 - 256 - 96, std::string(95, '7') + "'"))},
      {"a name without its closing quote", name,
       in_file("[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(n + 3) +
               ": syntax error while parsing object key - invalid string: missing closing quote; last read: '" +
               cut("\"" + std::string(255, 'a'), n + 1 + 26 - 256 - 96,
                   std::string(70, 'a') + "'; expected string literal"))},
  };
  expect_read_within_bound(cases);
}

// A tensor name of 10 MiB in a header refused for what follows the name: our
// own messages quoted it whole (a message of 10 MiB, built in several
// copies). It is quoted by its two ends, as the library's quoted input is.
TEST(SafetensorsReaderMemoryTest, ALongTensorNameIsQuotedByItsTwoEnds) {
  uint64_t const n = qv::testing::MemoryTestInputBytes(10 * kHeaderMiB);
  std::string const name(n, 'n');
  std::string const quoted = std::string(256, 'n') + "... <" + std::to_string(n - 256 - 96) + " bytes cut> ..." +
                             std::string(96, 'n');
  std::string const offsets = "{\"" + name + R"(":{"dtype":"U8","shape":[1],"data_offsets":[16,17]}})";
  std::string const rank = "{\"" + name + R"(":{"dtype":"U8","shape":[)" + repeated("1,", 2 * 255) +
                           R"(1],"data_offsets":[0,1]}})";
  std::vector<Case> const cases = {
      {"invalid offsets", offsets,
       "[mox_api][error]: Tensor \"" + quoted + "\" in safetensors file \"{path}\" has invalid offsets!"},
      {"too many dimensions", rank,
       "[mox_api][error]: Tensor \"" + quoted +
           "\" in safetensors file \"{path}\" has 256 dimensions, more than the 255 a tensor layout can have!"},
  };
  expect_read_within_bound(cases);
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
    std::string expected = end_of_input_at(header.size() + 1);
    expected.replace(expected.find("{path}"), 6, path);
    EXPECT_EQ(m.text, expected);
    EXPECT_LT(m.bytes, int64_t{64} << 20);
  }
}

}  // namespace
}  // namespace kivo::mox_api

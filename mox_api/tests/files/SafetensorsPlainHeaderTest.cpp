// The direct scan of plain headers against the JSON document: whatever it
// accepts must be exactly the entries the document describes, and it must
// decline every header the document reads differently, refuses or cannot
// parse. The mutations of a plain header reach the scan's every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/files/internal/SafetensorsPlainHeader"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api::plain_header_test {
namespace {

using Entries = std::map<std::string, SafetensorsTensor>;
using namespace std::string_literals;
using safetensors_internal::read_plain_header;

constexpr uint64_t kDataSize = 64;

std::string listing(Entries const& tensors) {
  std::string out;
  for (auto const& [name, t] : tensors) {
    out += qv::format("{} {} {} {}-{}; ", name, t.dtype, t.shape, t.data_offsets.begin, t.data_offsets.end);
  }
  return out;
}

// The entries as the general reading gets them from the strict document, or
// nothing where it refuses the header or throws.
std::optional<Entries> entries_of_document(std::string const& text) {
  try {
    nlohmann::json const document = nlohmann::json::parse(text, nullptr, true, false);
    if (document.is_null()) return Entries{};
    if (!document.is_object()) return std::nullopt;
    Entries tensors;
    for (auto const& [name, value] : document.items()) {
      if (name == "__metadata__") continue;
      SafetensorsTensor tensor;
      from_json(value, tensor);
      // Entries of no elements hold no bytes; others at least one.
      bool const empty = std::count(tensor.shape.begin(), tensor.shape.end(), uint64_t{0}) > 0;
      auto const [begin, end] = tensor.data_offsets;
      if (!(empty ? begin == end : begin < end) || end > kDataSize) return std::nullopt;
      tensors[name] = tensor;
    }
    return tensors;
  } catch (nlohmann::json::exception const&) {
    return std::nullopt;
  }
}

// Accepted headers read as their documents; the declined ones are left to
// the general reading, so they can't be wrong here.
void expect_agrees(std::string const& text) {
  std::optional<Entries> const scanned = read_plain_header(text, kDataSize);
  if (!scanned) return;
  std::optional<Entries> const document = entries_of_document(text);
  ASSERT_TRUE(document.has_value()) << "accepted what the document refuses: " << text;
  EXPECT_EQ(listing(*scanned), listing(*document)) << text;
}

constexpr char kA[] = R"({"dtype": "U8", "shape": [4], "data_offsets": [0, 4]})";
constexpr char kB[] = R"({"shape":[2,3],"data_offsets":[4,10],"dtype":"F8_E4M3"})";

std::string object(std::string const& members) { return "{" + members + "}"; }

TEST(SafetensorsPlainHeaderTest, ReadsPlainHeadersAsTheirDocuments) {
  std::vector<std::string> const plain = {
      "{}",
      " \t\r\n{ } \n",
      object(R"("a": )" + std::string(kA)),
      object(R"("b": )" + std::string(kB) + R"(, "a": )" + kA),  // names out of order
      object(R"("__metadata__": {"format": "pt", "k": ""}, "a": )" + std::string(kA)),
      object(R"("a": )" + std::string(kA) + R"(, "__metadata__": {})"),
      object(R"("a": {"dtype": "Q9", "shape": [], "data_offsets": [0, 64]})"),  // unknown dtype: Invalid
      object(R"("a": {"dtype": "U8", "shape": [0, 18446744073709551615], "data_offsets": [64, 64]})"),
      object(R"("a long name past the short string buffer ~!": )" + std::string(kA)),
  };
  for (std::string const& text : plain) {
    std::optional<Entries> const scanned = read_plain_header(text, kDataSize);
    ASSERT_TRUE(scanned.has_value()) << text;
    std::optional<Entries> const document = entries_of_document(text);
    ASSERT_TRUE(document.has_value()) << text;
    EXPECT_EQ(listing(*scanned), listing(*document)) << text;
  }
}

TEST(SafetensorsPlainHeaderTest, DeclinesWhatItDoesNotRead) {
  std::string const a = kA;
  std::vector<std::string> const declined = {
      "",
      "null",
      "[]",
      "\xEF\xBB\xBF{}",  // a byte order mark, which the library skips
      "{}\0"s,
      "{} x",
      object(R"("a": )" + a + ","),
      object(R"("a": )" + a + R"(, "a": )" + kB),          // the later wins
      object(R"("a\u0041": )" + a),                        // escapes
      object("\"\xC3\xA9\": " + a),                        // non-ASCII
      object(R"("__metadata__": {"x": [1]}, "a": )" + a),  // other metadata
      object(R"("__metadata__": "x", "a": )" + a),
      object(R"("a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4], "x": 1})"),
      object(R"("a": {"dtype": "U8", "dtype": "U8", "shape": [4], "data_offsets": [0, 4]})"),
      object(R"("a": {"dtype": "U8", "shape": [4]})"),
      object(R"("a": {"dtype": 5, "shape": [4], "data_offsets": [0, 4]})"),
      object(R"("a": {"dtype": "U8", "shape": [4.0], "data_offsets": [0, 4]})"),
      object(R"("a": {"dtype": "U8", "shape": [4e0], "data_offsets": [0, 4]})"),
      object(R"("a": {"dtype": "U8", "shape": [04], "data_offsets": [0, 4]})"),
      object(R"("a": {"dtype": "U8", "shape": [-4], "data_offsets": [0, 4]})"),
      object(R"("a": {"dtype": "U8", "shape": [18446744073709551616], "data_offsets": [0, 4]})"),
      object(R"("a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4, 8]})"),
      object(R"("a": {"dtype": "U8", "shape": [4], "data_offsets": [4, 4]})"),
      object(R"("a": {"dtype": "U8", "shape": [0, 18446744073709551615], "data_offsets": [0, 4]})"),  // no elements
      object(R"("a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 65]})"),
      object(R"("a": {"dtype": "U8", "shape": [4,], "data_offsets": [0, 4]})"),
      object(R"("a": {})"),
  };
  for (std::string const& text : declined) EXPECT_FALSE(read_plain_header(text, kDataSize).has_value()) << text;
}

// Every byte of a plain header replaced by each of the bytes that matter to
// JSON, and every byte dropped: no variant may read to other entries than
// its document's.
TEST(SafetensorsPlainHeaderTest, MutatedHeadersNeverReadOtherwiseThanTheirDocuments) {
  std::string const base = object(R"("__metadata__": {"f": "pt"}, "a": )" + std::string(kA) + R"(, "b": )" + kB +
                                  R"(, "c": )" + R"({"dtype": "I64", "shape": [], "data_offsets": [10, 18]})");
  ASSERT_TRUE(read_plain_header(base, kDataSize).has_value());
  std::string const bytes = std::string(" \t\n\"\\,:{}[]0159-.eE+axF\x7f\x80\xff") + '\0';
  int accepted = 0;
  for (size_t at = 0; at < base.size(); ++at) {
    for (char c : bytes) {
      std::string text = base;
      text[at] = c;
      expect_agrees(text);
      accepted += read_plain_header(text, kDataSize).has_value() ? 1 : 0;
    }
    expect_agrees(base.substr(0, at) + base.substr(at + 1));
  }
  EXPECT_GT(accepted, 0);  // some variants are plain headers still
}

}  // namespace
}  // namespace kivo::mox_api::plain_header_test

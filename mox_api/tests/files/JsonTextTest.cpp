// The readers' JSON check and view against the JSON library's own parse: the
// check throws what the parse throws (the quoted input cut), with the same
// type, number and position, and the view of a text the check accepts reads
// as the parse's document.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/JsonSyntax"
#include "mox_api/src/lib/internal/JsonView"

namespace kivo::mox_api::json_internal {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

// How a reading of `text` ended: the document's dump, or the exception's
// number, position and text.
std::string outcome(std::string const& text, bool library) {
  try {
    if (library) return "document " + json::parse(text).dump();
    (void)check_json_syntax(text);
    return "document " + JsonView::document(text).build().dump();
  } catch (json::exception const& e) {
    auto const* parse = dynamic_cast<json::parse_error const*>(&e);
    std::string const byte = parse != nullptr ? std::to_string(parse->byte) : "-";
    return std::to_string(e.id) + " at " + byte + ": " + (library ? cut_quoted_input(e.what()) : e.what());
  }
}

void expect_as_the_library(std::string const& text) {
  EXPECT_EQ(outcome(text, false), outcome(text, true)) << text;
}

std::vector<std::string> const& seeds() {
  static std::vector<std::string> const texts = {
      R"({"a":[1,2,3.5,-4,1e5,true,false,null,"x\u00e9\ud83d\ude00\n\"\\\/"],"b":{"c":{}},"a":7,"\u0061":8})",
      "[]",
      "{}",
      "  \n 12 \r\n",
      "\xEF\xBB\xBF[1]",
      "[1,\n2,\n\"ab\\\"c\"]",
      "{\"k\":\"v\"}\0 junk"s,
      "[1,\0]"s,
      R"({"z":1,"y":2,"x":{"b":1,"a":2,"b":3},"é":[],"e":0.5e-3,"f":-0,"g":-0.0})",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1e400,-1e400]",
      "[" + std::string(700, '9') + ",1." + std::string(700, '0') + "1e5,0." + std::string(500, '0') + "]",
      "{\"" + std::string(450, 'k') + "\xC3\xA9" + std::string(300, 'z') + "\":1}",
      std::string(600, '[') + "x",
      std::string(500, ' ') + std::string(500, '\n') + "tru",
  };
  return texts;
}

// Texts around every branch of the library's parser and lexer, and texts
// made from them by a few random edits with the bytes JSON cares about.
TEST(JsonTextTest, TheCheckThrowsWhatTheLibrarysParseThrows) {
  std::vector<std::string> const malformed = {
      "",
      " ",
      "\xEF\xBB",
      "\xEF\xBB\xBF",
      "\xEF[]",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{1:2}",
      "{\"a\":1]",
      "[1}",
      "]",
      "nul",
      "tx",
      "-",
      "-x",
      "01",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "1ex",
      "1e999",
      "[1e999\n]",
      "\"\\x\"",
      "\"\\u12G4\"",
      "\"\\uD800\"",
      "\"\\uD800\\u0041\"",
      "\"\\uD800x\"",
      "\"\\uDC00\"",
      "\"a\x01\"",
      "\"a\nb\"",
      "\"\xC0\x80\"",
      "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF0\x9F\x98",
      "[\"abc\"  ,  \n  tru]",
      "{\"a\":1}\n\n  x",
      "[1]\n[2]",
  };
  for (std::string const& text : malformed) expect_as_the_library(text);
  for (std::string const& text : seeds()) expect_as_the_library(text);
  std::mt19937 random(74);
  std::string const bytes = "{}[]:,\"\\ \n\t0123456789.eE+-tfnrulasu\x01\x7f\xC3\xA9\xED\xA0\x80\xEF\xBB\xBF"s + '\0';
  for (int round = 0; round < 5000; ++round) {
    std::string text = seeds()[random() % seeds().size()];
    for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
      size_t const at = random() % (text.size() + 1);
      char const byte = bytes[random() % bytes.size()];
      switch (random() % 4) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 2:
          if (at < text.size()) text[at] = byte;
          break;
        default:
          text.resize(at);
          break;
      }
    }
    expect_as_the_library(text);
    if (HasFailure()) break;
  }
}

// The view answers as the document does: members in name order, the last
// of a repeated name; the library's exceptions for what does not fit.
TEST(JsonTextTest, TheViewAnswersAsTheDocument) {
  std::string const text =
      R"({"b":[1,"x",{"k":null}],"a":{"y":1,"x":2,"y":3},"\u0062":"again","c":"\u00e9\ud83d\ude00","d":[1,2]})";
  (void)check_json_syntax(text);
  JsonView const view = JsonView::document(text);
  json const document = json::parse(text);
  std::vector<std::string> names;
  for (JsonMembers::Member const m : view.members()) {
    names.push_back(m.name());
    EXPECT_EQ(m.value().build(), document.at(m.name())) << m.name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(view.at("b").get_string(), "again");
  EXPECT_EQ(view.at("a").at("y").shallow(), json(3));
  EXPECT_EQ(view.at("c").get_string(), document.at("c").get<std::string>());
  EXPECT_FALSE(view.contains("e"));
  // Each question the library answers with an exception, as it does.
  auto thrown = [](auto const& ask) -> std::string {
    try {
      ask();
      return "nothing";
    } catch (json::exception const& e) {
      return e.what();
    }
  };
  EXPECT_EQ(thrown([&] { (void)view.at("e"); }), thrown([&] { (void)document.at("e"); }));
  EXPECT_EQ(thrown([&] { (void)view.at("b").at("k"); }), thrown([&] { (void)document.at("b").at("k"); }));
  EXPECT_EQ(thrown([&] { (void)view.at("a").at(size_t{0}); }), thrown([&] { (void)document.at("a").at(0); }));
  EXPECT_EQ(thrown([&] { (void)view.at("c").members(); }),
            thrown([&] { (void)document.at("c").get<std::map<std::string, json>>(); }));
  EXPECT_EQ(thrown([&] { (void)view.at("a").get_strings(); }),
            thrown([&] { (void)document.at("a").get<std::vector<std::string>>(); }));
  EXPECT_EQ(thrown([&] { (void)view.at("b").get_strings(); }),
            thrown([&] { (void)document.at("b").get<std::vector<std::string>>(); }));
  EXPECT_EQ(thrown([&] { (void)view.at("b").at(size_t{3}); }), thrown([&] { (void)document.at("b").at(3); }));
  EXPECT_EQ(thrown([&] { (void)view.at("d").at(size_t{2}); }), thrown([&] { (void)document.at("d").at(2); }));
  EXPECT_EQ(view.at("d").at(size_t{1}).shallow(), json(2));
}

// A message that quotes a long run of input keeps its two ends; the rest of
// the library's text stays as it is.
TEST(JsonTextTest, QuotedInputIsCutToItsEnds) {
  std::string const text = "[\"" + std::string(1000, 'a') + "\xC3\xA9\x01";
  std::string thrown;
  try {
    (void)check_json_syntax(text);
  } catch (json::exception const& e) {
    thrown = e.what();
  }
  std::string const prefix =
      "[json.exception.parse_error.101] parse error at line 1, column 1005: syntax error while parsing value - "
      "invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"";
  // 1,000 bytes of the name, its 2-byte character and the escaped control
  // character: 255 of them, then the cut, then the last 96 bytes.
  EXPECT_EQ(thrown, prefix + std::string(255, 'a') + "... <660 bytes cut> ..." + std::string(85, 'a') +
                        "\xC3\xA9<U+0001>'");
  // Cut again, the message stays.
  EXPECT_EQ(cut_quoted_input(thrown), thrown);
  // A message that quotes nothing, or little, is left alone.
  EXPECT_EQ(cut_quoted_input("[json.exception.out_of_range.403] key 'a' not found"),
            "[json.exception.out_of_range.403] key 'a' not found");
}

}  // namespace
}  // namespace kivo::mox_api::json_internal

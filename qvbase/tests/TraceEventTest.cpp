// Trace-event serialisation: exact texts for ordinary input, and JSON that
// parses back to the same values whatever bytes the texts hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "qvbase/log/Profile"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/Process"
#include "testing/support/ChildProcess.h"

namespace {

using qv::EventPhase;
using qv::profile_internal::serialize_counter_event;
using qv::profile_internal::serialize_event;
using Args = std::map<std::string, std::string>;
using Stack = qv::optional<qv::vector<std::string>>;

// The serialisers write the id of the running process, so each expected text splices it in rather
// than holding a fixed number.
std::string const kPid = std::to_string(qv::kPid);

// Compares whole lines, so spacing, key order and number format are all pinned, not just the
// parsed values.
TEST(TraceEventTest, ExactText) {
  struct Row {
    char const* what;
    std::string line;
    std::string expected;
  };
  auto const base = qv::SoftwareComponent::qvbase();
  // Each line is serialised while the table is being built. The rows cover arguments and stack
  // each present and absent: with neither, args is an empty object, while a stack that is present
  // but empty still prints as "st": []. The arguments sit in a std::map, so "b" given before "a"
  // comes out sorted.
  const Row kRows[] = {
      {"arguments, no stack",
       serialize_event("load", base, EventPhase::kBegin, 12, 8, Args{{"a", "1"}}, qv::nullopt),
       R"({"name": "load", "cat": "base", "ph": "B", "ts": 12, "pid": )" + kPid +
           R"(, "tid": 8, "args": {"user": {"a": "1"}}})"},
      {"neither", serialize_event("x", base, EventPhase::kEnd, 0, 1, Args{}, qv::nullopt),
       R"({"name": "x", "cat": "base", "ph": "E", "ts": 0, "pid": )" + kPid + R"(, "tid": 1, "args": {}})"},
      {"stack only",
       serialize_event("x", base, EventPhase::kInstant, -5, 1, Args{},
                       Stack(qv::vector<std::string>{"f", "g"})),
       R"({"name": "x", "cat": "base", "ph": "i", "ts": -5, "pid": )" + kPid +
           R"(, "tid": 1, "args": {"st": ["f", "g"]}})"},
      {"both, keys in order",
       serialize_event("", qv::SoftwareComponent::unknown(), EventPhase::kCounter, 3, 2,
                       Args{{"b", "2"}, {"a", "1"}}, Stack(qv::vector<std::string>{})),
       R"({"name": "", "cat": "unknown", "ph": "C", "ts": 3, "pid": )" + kPid +
           R"(, "tid": 2, "args": {"user": {"a": "1", "b": "2"}, "st": []}})"},
      {"counter", serialize_counter_event(7, 3, 512.0f),
       R"({"name": "Memory", "ph": "C", "ts": 7, "pid": )" + kPid + R"(, "tid": 3, "args": {"RSS": 512.0}})"},
      {"counter zero, negative time", serialize_counter_event(-1, 3, 0.0f),
       R"({"name": "Memory", "ph": "C", "ts": -1, "pid": )" + kPid + R"(, "tid": 3, "args": {"RSS": 0.0}})"},
      {"counter fraction", serialize_counter_event(1, 1, 0.1f),
       R"({"name": "Memory", "ph": "C", "ts": 1, "pid": )" + kPid + R"(, "tid": 1, "args": {"RSS": 0.1}})"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each bad row by its label.
  for (Row const& row : kRows) EXPECT_EQ(row.line, row.expected) << row.what;
}

// Texts that would break a JSON object if copied or escaped naively.
struct Awkward {
  // A std::string rather than a char pointer, because one entry holds a NUL byte and needs its
  // explicit length of 5 to keep what follows.
  std::string text;
  bool utf8;  // well-formed UTF-8
};
// The entries marked false fail in different ways: a lead byte with no continuation, bytes that
// UTF-8 never uses, an encoded surrogate (U+D800), and a two-byte form of '/', which must be
// written in one byte.
Awkward const kAwkward[] = {
    {"quote\"d", true},
    {"back\\slash", true},
    {"new\nline", true},
    {"tab\tcr\r", true},
    {std::string("nul\0!", 5), true},
    {"\x01\x1f", true},
    {"del \x7f", true},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
    {"lone \xc3", false},
    {"bad \xff\xfe", false},
    {"surrogate \xed\xa0\x80", false},
    {"overlong \xc0\xaf", false},
};

// Puts the same text in the event name, an argument key, an argument value and a stack frame, so a
// place that skips escaping shows up on its own.
TEST(TraceEventTest, AwkwardTextsRoundTrip) {
  for (Awkward const& awkward : kAwkward) {
    std::string const& text = awkward.text;
    SCOPED_TRACE(qv::format("{}", qv::QuoteFormat::Adapter(text)));
    Args args{{text, text}, {"k", text}};
    Stack stack(qv::vector<std::string>{text, "plain"});
    std::string const line = serialize_event(text, qv::SoftwareComponent::qvbase(), EventPhase::kBegin, 1, 2,
                                             args, stack);
    // A raw newline would split the event over two lines; the "new\nline" entry reaches this check
    // in all four places.
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
    nlohmann::json const event = nlohmann::json::parse(line);  // throws on invalid JSON
    if (awkward.utf8) {
      // Valid UTF-8 comes back byte for byte.
      EXPECT_EQ(event["name"], text);
      // Looks the argument up by the original text, which works only when the key also survives
      // unchanged. The other branch checks just the value under "k".
      EXPECT_EQ(event["args"]["user"][text], text);
      EXPECT_EQ(event["args"]["user"]["k"], text);
      EXPECT_EQ(event["args"]["st"][0], text);
    } else {
      // Stray bytes come back as the characters U+0080..U+00FF of the same value.
      std::string latin1;
      // The loop variable is unsigned: as a signed char, 0xC3 would be negative, pass the test
      // below 0x80 and be copied raw.
      for (unsigned char c : text) {
        if (c < 0x80) {
          latin1 += static_cast<char>(c);
        } else {
          // Two-byte UTF-8 for a value from 0x80 to 0xFF. For 0xFF, the top two bits give 0xC0 | 3
          // = 0xC3 and the low six give 0x80 | 0x3F = 0xBF, which is U+00FF. The three surrogate
          // bytes therefore come back as three characters, six bytes in all.
          latin1 += static_cast<char>(0xC0 | (c >> 6));
          latin1 += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      EXPECT_EQ(event["name"], latin1);
      EXPECT_EQ(event["args"]["user"]["k"], latin1);
      EXPECT_EQ(event["args"]["st"][0], latin1);
    }
    // The remaining fields must hold their own values whatever the text contains, so a quote in
    // the name cannot spill into them.
    EXPECT_EQ(event["cat"], "base");
    EXPECT_EQ(event["ph"], "B");
    EXPECT_EQ(event["ts"], 1);
    EXPECT_EQ(event["pid"], qv::kPid);
    EXPECT_EQ(event["tid"], 2);
    EXPECT_EQ(event["args"]["st"][1], "plain");
  }
}

TEST(TraceEventTest, EscapesOfCommonCharacters) {
  std::string const line = serialize_event("a\"b\\c\nd", qv::SoftwareComponent::qvbase(), EventPhase::kBegin, 0,
                                           0, Args{{"q\"", "v\n"}}, qv::nullopt);
  EXPECT_NE(line.find(R"("name": "a\"b\\c\nd")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"({"q\"": "v\n"})"), std::string::npos) << line;
  std::string const control = serialize_event(std::string("\0\x1b", 2), qv::SoftwareComponent::qvbase(),
                                              EventPhase::kBegin, 0, 0, Args{}, qv::nullopt);
  EXPECT_NE(control.find(R"("name": "\u0000\u001b")"), std::string::npos) << control;
}

// JSON has no token for NaN or infinity, so those values must be written as null for the line to
// parse.
TEST(TraceEventTest, NonFiniteCounterValuesStayValidJson) {
  struct Row {
    float rss;
    char const* text;
  };
  // The finite rows show that a whole number keeps its ".0" and that seven digits are written
  // without an exponent.
  const Row kRows[] = {
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {1234567.0f, "1234567.0"},
      {-2.5f, "-2.5"},
  };
  for (Row const& row : kRows) {
    std::string const line = serialize_counter_event(5, 6, row.rss);
    // The braces on both sides make the match cover the entire value, so "-2.5" cannot match the
    // start of a longer number.
    EXPECT_NE(line.find(std::string("{\"RSS\": ") + row.text + "}"), std::string::npos) << line;
    nlohmann::json const event = nlohmann::json::parse(line);
    EXPECT_EQ(event["name"], "Memory");
    // NaN compares unequal even to itself, so non-finite rows need the null check instead of a
    // comparison.
    if (std::isfinite(row.rss)) {
      EXPECT_EQ(event["args"]["RSS"].get<float>(), row.rss);
    } else {
      EXPECT_TRUE(event["args"]["RSS"].is_null());
    }
  }
}

// Serialising with a default-constructed component ends the process, so the call runs in a child
// and the parent inspects how it ended.
TEST(TraceEventTest, UnsetCategoryEndsTheProcess) {
  auto r = qv::testing::RunInChild(
      [] { serialize_event("x", qv::SoftwareComponent(), EventPhase::kBegin, 0, 0, Args{}, qv::nullopt); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  std::string const prefix = "fatal error: Uninitialized SoftwareComponent used\nat: ";
  // Only the start is compared, since the source file and line follow it. If the child printed
  // less, substr returns what there is and the comparison fails normally.
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
}

// Three phases print as capitals, but the instant phase is a lowercase "i".
TEST(TraceEventTest, PhasesPrintAsLetters) {
  EXPECT_EQ(qv::format("{}{}{}{}", EventPhase::kBegin, EventPhase::kEnd, EventPhase::kInstant,
                       EventPhase::kCounter),
            "BEiC");
}

// Creates and deletes a profiler that was given no events. A destructor that waits for work would
// show up as a test that never finishes.
TEST(ProfilerTest, DestroyingAnIdleProfilerDoesNotBlock) {
  auto* profiler = new qv::Profiler<std::chrono::steady_clock>;
  delete profiler;
  (void)&qv::prof;  // the process-wide instance exists from load
}

}  // namespace

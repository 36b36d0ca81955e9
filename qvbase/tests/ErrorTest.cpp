// qv::Error: chains, printing, copies, moved-from errors and misuse.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "qvbase/sys/Process"
#include "qvbase/types/Error"
#include "testing/support/ChildProcess.h"

namespace err_test {

// Lives in a named namespace together with its QvDebugFmt overload, because an unqualified call
// from the formatting code finds that overload by argument-dependent lookup on the payload's type.
struct OutOfMemory {
  unsigned long bytes;
};
template <typename F>
void QvDebugFmt(F& f, OutOfMemory const& oom) {
  f.print("Failed to allocate {} bytes!", oom.bytes);
}

// Gives the nested dump test an Error as a reflected field; QV_REFLECT supplies the type and field
// names that appear in the expected text.
struct Holder {
  qv::Error error;
};
QV_REFLECT(Holder, error)

}  // namespace err_test

namespace {

using err_test::OutOfMemory;
using qv::Error;
using qv::testing::RunInChild;

// Builds the location line that follows an error's text, with its leading newline, so expected
// strings can be joined without separators. The path is spelled out, so moving or renaming this
// source means changing it here too.
std::string error_at(int line) { return "\n  at \"qvbase/tests/ErrorTest.cpp\":" + std::to_string(line); }

// Restarts one character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
int count(std::string const& text, std::string const& needle) {
  int n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(Error, OneWordAndASharedSentinel) {
  static_assert(sizeof(Error) == sizeof(void*));
  // The sentinel is its own cause and has no ops table. Its location is pinned to a line of the
  // header, so adding lines above it there changes the expected number.
  auto const& sentinel = qv::error_internal::Untyped::kMovedStorage;
  EXPECT_EQ(sentinel.ops, nullptr);
  EXPECT_EQ(sentinel.cause, &sentinel);
  EXPECT_STREQ(sentinel.location.file_name(), "qvbase/types/internal/Error");
  EXPECT_EQ(sentinel.location.line(), 20u);
  EXPECT_EQ(qv::error_internal::kVtableOf<std::string>.type_name, "std::basic_string<char>");
  EXPECT_EQ(qv::error_internal::kVtableOf<std::string>.type_id, qv::TypeId::of<std::string>());
}

TEST(Error, ContextChainsPrintNewestFirst) {
  // The captured number must belong to the line directly below, where the error is created.
  // Putting anything between the two lines breaks the expected location; the same holds for l2 and
  // l3.
  int const l1 = __LINE__ + 1;
  // Without further arguments the text is not treated as a format string, so the braces survive.
  // The and_then call below does have an argument and fills its placeholder.
  Error first("first {braces} kept");
  int const l2 = __LINE__ + 1;
  Error second = std::move(first).and_then("second {}", 2);
  int const l3 = __LINE__ + 1;
  Error third = std::move(second).and_then("third");
  EXPECT_TRUE(first.is_moved_from());
  EXPECT_TRUE(second.is_moved_from());
  EXPECT_EQ(qv::format(third), "error: third" + error_at(l3) + "\ncaused by: second 2" + error_at(l2) +
                                   "\ncaused by: first {braces} kept" + error_at(l1));
  EXPECT_EQ(third.location().line(), static_cast<std::uint32_t>(l3));
}

TEST(Error, AtMostNineteenCausesArePrinted) {
  Error e("cause 0");
  // Builds 26 nodes, cause 0 to cause 25. The head is cause 25, and the 19 causes printed after it
  // run from 24 down to 6, so 5 is the first one dropped.
  for (int i = 1; i <= 25; ++i) e = std::move(e).and_then("cause {}", i);
  std::string const text = qv::format(e);
  EXPECT_EQ(text.rfind("error: cause 25", 0), 0u);
  EXPECT_EQ(count(text, "caused by: "), 19);
  EXPECT_NE(text.find("caused by: cause 6\n"), std::string::npos);
  EXPECT_EQ(text.find("caused by: cause 5\n"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(Error, MovedFromErrors) {
  Error e("x");
  Error taken = std::move(e);
  EXPECT_EQ(qv::format(e), "<moved-from qv::Error>");
  EXPECT_EQ(qv::format("[{}]", e), "[<moved-from qv::Error>]");
  // Formatting and copying a moved-from error are allowed, and the copy is moved-from as well.
  // Chaining onto one is not, as MisuseIsACheckFailure shows.
  Error copy = e;
  EXPECT_TRUE(copy.is_moved_from());
  copy = taken;  // assigning over a moved-from error
  EXPECT_EQ(qv::format(copy), qv::format(taken));
}

TEST(Error, CopiesAreDeep) {
  Error original = Error("root").and_then("ctx");
  Error copy = original;
  // The text is taken while the original still exists. The chain then dies with `gone`, so a copy
  // that merely pointed at the original's nodes would read freed memory.
  std::string const text = qv::format(original);
  { Error gone = std::move(original); }
  EXPECT_EQ(qv::format(copy), text);
  Error other("other");
  other = copy;
  EXPECT_EQ(qv::format(other), text);
}

TEST(Error, LocationsAreQuotedAndEscaped) {
  // Static, because SourceLocation is given the record's address rather than its contents. The
  // quote and the newline in the name must come out escaped, which keeps the location on one line.
  static constexpr qv::SourceLocation::Record kOdd{"dir/we\"ird\nname.cpp", "f", 5, 1};
  EXPECT_EQ(qv::format(Error("x", qv::SourceLocation(&kOdd))), "error: x\n  at \"dir/we\\\"ird\\nname.cpp\":5");
  EXPECT_EQ(qv::format(Error("y", qv::SourceLocation())), "error: y\n  at \"<unknown>\":0");
}

TEST(Error, TypedPayloadsPrintThemselves) {
  int const line = __LINE__ + 1;
  Error e(OutOfMemory{4096});
  EXPECT_EQ(qv::format(e), "error: Failed to allocate 4096 bytes!" + error_at(line));
  // The lookup goes by the payload's type: asking a typed error for std::string gives null,
  // although the error can be printed as text.
  ASSERT_NE(e.payload_if<OutOfMemory>(), nullptr);
  EXPECT_EQ(e.payload_if<OutOfMemory>()->bytes, 4096u);
  EXPECT_EQ(e.payload_if<std::string>(), nullptr);
  Error wrapped = std::move(e).and_then("Failed to allocate shard {} of {}!", 0, 2);
  EXPECT_EQ(count(qv::format(wrapped), "caused by: Failed to allocate 4096 bytes!"), 1);
  Error copy = wrapped;  // the typed node is cloned through its own table
  EXPECT_EQ(qv::format(copy), qv::format(wrapped));
}

TEST(Error, FindPayloadSearchesTheCauseChainNewestFirst) {
  Error plain("no payload");
  EXPECT_EQ(plain.find_payload<OutOfMemory>(), nullptr);

  Error oldest(OutOfMemory{1});
  Error newer = Error(OutOfMemory{2});
  Error chain = std::move(oldest).and_then("loading a");
  EXPECT_EQ(chain.payload_if<OutOfMemory>(), nullptr);  // the head is text
  ASSERT_NE(chain.find_payload<OutOfMemory>(), nullptr);
  EXPECT_EQ(chain.find_payload<OutOfMemory>()->bytes, 1u);
  // Text nodes carry a std::string payload, so the head "loading a" answers this one.
  EXPECT_NE(chain.find_payload<std::string>(), nullptr);

  // With two typed causes, the newest one answers.
  Error two = std::move(newer).and_then("inner");
  // Stays a separate error. The chain of `deep` is "outer", "inner", then OutOfMemory{2}, so it
  // answers 2 while this one answers 3.
  Error outer(OutOfMemory{3});
  Error deep = std::move(two).and_then("outer");
  EXPECT_EQ(deep.find_payload<OutOfMemory>()->bytes, 2u);
  EXPECT_EQ(outer.find_payload<OutOfMemory>()->bytes, 3u);
}

TEST(Error, MessagesListEachTextNewestFirst) {
  Error e = Error(OutOfMemory{64}).and_then("shard {}", 1).and_then("tensor \"w\"");
  // Typed payloads are rendered through their own formatter. Locations and the "error: " prefix
  // are left out, and quotes stay unescaped.
  EXPECT_EQ(e.messages(), (std::vector<std::string>{"tensor \"w\"", "shard 1", "Failed to allocate 64 bytes!"}));
  EXPECT_EQ(Error("alone").messages(), std::vector<std::string>{"alone"});
}

TEST(Error, AsAnArgumentItIsEmbeddedNotChained) {
  int const inner_line = __LINE__ + 1;
  Error inner("inner");
  int const outer_line = __LINE__ + 1;
  // The inner error is formatted in full, location included, into the outer text. The outer
  // location therefore comes second, and there is no cause to walk.
  Error outer("outer: {}", inner);
  EXPECT_EQ(qv::format(outer), "error: outer: error: inner" + error_at(inner_line) + error_at(outer_line));
  EXPECT_EQ(count(qv::format(outer), "caused by"), 0);
}

TEST(Error, NestedDumpsIndentTheLocationLines) {
  int const line = __LINE__ + 1;
  err_test::Holder h{Error("bad\nthing")};
  // The payload text goes in unchanged; the location line is indented.
  EXPECT_EQ(qv::format(h), "Holder {\n    error: error: bad\nthing\n      at \"qvbase/tests/ErrorTest.cpp\":" +
                               std::to_string(line) + ",\n}");
}

// Misuse goes through the logger's check failure: a Fatal record, a stack
// trace, exit status 1.
TEST(Error, MisuseIsACheckFailure) {
  std::string const pid_prefix = "F" + std::to_string(qv::kPid);
  struct Case {
    std::function<void()> body;
    std::string first_line;
  } const cases[] = {
      {[] {
         Error e("x");
         Error f = std::move(e);
         (void)std::move(e).and_then("again");
       },
       "[base] check-fail: attempted to manipulate moved-from qv::Error\n"},
      {[] {
         alignas(Error) unsigned char raw[sizeof(Error)] = {};
         // The storage holds a null word, which is a different state from moved-from and has its
         // own message.
         Error const& zero = *std::launder(reinterpret_cast<Error const*>(raw));
         (void)zero.meta();
       },
       "[base] check-fail: zero-initialized qv::Error detected; this indicates undefined behavior\n"},
  };
  for (Case const& c : cases) {
    auto r = RunInChild(c.body);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    // "F<pid>" is the parent's id: the child keeps the value captured at load.
    std::string const expected = pid_prefix + c.first_line;
    // Compares the start alone, since the stack trace after it varies.
    ASSERT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
    EXPECT_NE(r.err.find("#0 "), std::string::npos);  // followed by a stack trace
  }
}

}  // namespace

// The value printer: strings and quoting, simple values, records, containers,
// styles and the QvDebugFmt customisation point.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qvbase/strings/FormatAdapters"
#include "qvbase/tests/ExpectCrash.h"

namespace fmt_test {

// Checks the text the value printer produces, mostly by comparing a whole string with the result
// of formatting a small value. The fixture types come first: some are reflected and printed field
// by field, while others supply a QvDebugFmt overload beside the type, where argument-dependent
// lookup finds it. The tests then pass these values through qv::format, which spreads a record
// with fields over several lines, and qv::format_compact, which keeps it on one.
struct Empty {};
QV_REFLECT(Empty)

struct One {
  int a;
};
QV_REFLECT(One, a)

struct Pool {
  int id;
  std::string name;
  std::vector<int> sizes;
};
QV_REFLECT(Pool, id, name, sizes)

struct Outer {
  One inner;
  std::vector<One> list;
  QV_REFLECT_FRIEND(Outer, inner, list)
};

// A reflected record with its own printer: the printer wins.
struct Custom {
  int v;
};
QV_REFLECT(Custom, v)
template <typename F>
void QvDebugFmt(F& f, Custom const& c) {
  f.print("Custom<{}>", c.v);
}

// A printer for the plain formatter only.
struct PlainOnly {
  int v;
};
// Not a template: a formatter of an unrelated type cannot bind to this non-const reference, so
// qv::format_compact has to reach it through a plain view.
inline void QvDebugFmt(qv::Formatter<>& f, PlainOnly const& p) { f.print("plain-only {}", p.v); }

// A printer for the compact-style formatter only (used as list elements).
struct CompactOnly {
  int v;
};
inline void QvDebugFmt(qv::Formatter<qv::TypeMap<qv::CompactFormat const*>>& f, CompactOnly const& c) {
  // The style is read at run time, because the same formatter type arrives in both modes: C under
  // qv::format, c under qv::format_compact.
  f.print(f.is_compact() ? "c{}" : "C{}", c.v);
}

// A hand-written block.
struct Node {
  std::string label;
  int weight;
};
template <typename F>
void QvDebugFmt(F& f, Node const& n) {
  // No call closes the block; the closing brace depends on this object's lifetime ending.
  typename F::Block block(f, qv::FormatBlockConfig::record("Node"));
  // The label asks for quoting itself, since strings in record fields otherwise print bare, as
  // Pool's name does.
  block.field("label", qv::QuoteFormat::Adapter(n.label)).field("weight", n.weight);
}

}  // namespace fmt_test

namespace {

using namespace fmt_test;

// Quote, backslash, tab and newline get short escapes and NUL becomes \0, but a carriage return
// becomes \x0d, and 0x7f passes unchanged. Bytes are handled singly, so the UTF-8 pair c3 a9 gives
// two escapes. The NUL case passes its length, 5, because construction from the bare literal would
// stop at "nul".
TEST(FormatStrings, QuotingEscapesEachByte) {
  struct Case {
    std::string text;
    std::string expected;
  } const cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\r", "\"\\x0d\""},
      {"\x1f", "\"\\x1f\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9", "\"\\xc3\\xa9\""},
      {"", "\"\""},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(qv::format("{}", qv::QuoteFormat::Adapter(c.text)), c.expected);
    EXPECT_EQ(qv::format("{}", c.text), c.text);  // unquoted without the style
  }
}

TEST(FormatStrings, CharPointers) {
  char const* null = nullptr;
  char const* empty = "";
  // The z bytes after the terminator show that a char array is read as a C string, not for its
  // full eight bytes.
  char buffer[8] = {'a', 'b', '\0', 'z', 'z', 'z', 'z', 'z'};
  EXPECT_EQ(qv::format("[{}]", null), "[nullptr]");
  // Null stays unquoted even in the quoting style, so it can't be confused with a string that
  // holds the word nullptr.
  EXPECT_EQ(qv::format("[{}]", qv::QuoteFormat::Adapter(null)), "[nullptr]");
  EXPECT_EQ(qv::format("[{}]", empty), "[]");
  EXPECT_EQ(qv::format("[{}]", qv::QuoteFormat::Adapter(empty)), "[\"\"]");
  EXPECT_EQ(qv::format("[{}]", buffer), "[ab]");
  EXPECT_EQ(qv::format("{}", std::string_view("view")), "view");
}

TEST(FormatValues, SimpleValues) {
  EXPECT_EQ(qv::format("{} {}", true, false), "true false");
  EXPECT_EQ(qv::format("{}", reinterpret_cast<void const*>(0x12ab0)), "0x12ab0");
  EXPECT_EQ(qv::format("{}", static_cast<void const*>(nullptr)), "nullptr");
  EXPECT_EQ(qv::format("{}", nullptr), "nullptr");
  EXPECT_EQ(qv::format("{} {}", qv::optional<int>(3), qv::optional<int>()), "qv::optional(3) qv::nullopt");
  EXPECT_EQ(qv::format(qv::optional<std::string>("x")), "qv::optional(x)");
  EXPECT_EQ(qv::format("{}", 'c'), "c");
}

TEST(FormatRecords, CompactAndMultiLine) {
  EXPECT_EQ(qv::format(Empty{}), "Empty {}");
  EXPECT_EQ(qv::format_compact(Empty{}), "Empty {}");
  EXPECT_EQ(qv::format_compact(One{1}), "One { a: 1 }");
  // The multi-line style puts a comma after the last field too; the compact style does not.
  EXPECT_EQ(qv::format(One{1}), "One {\n    a: 1,\n}");
  EXPECT_EQ(qv::format(Pool{3, "hbm", {1, 2}}), "Pool {\n    id: 3,\n    name: hbm,\n    sizes: [1, 2],\n}");
  EXPECT_EQ(qv::format_compact(Pool{3, "hbm", {}}), "Pool { id: 3, name: hbm, sizes: [] }");
  EXPECT_EQ(qv::format(Outer{{1}, {{2}, {3}}}),
            "Outer {\n"
            "    inner: One {\n"
            "        a: 1,\n"
            "    },\n"
            "    list: [\n"
            "        One {\n"
            "            a: 2,\n"
            "        },\n"
            "        One {\n"
            "            a: 3,\n"
            "        },\n"
            "    ],\n"
            "}");
  EXPECT_EQ(qv::format_compact(Outer{{1}, {{2}, {3}}}),
            "Outer { inner: One { a: 1 }, list: [One { a: 2 }, One { a: 3 }] }");
  // A record inside a message: continuation lines are indented from column 0.
  EXPECT_EQ(qv::format("got {} here", One{4}), "got One {\n    a: 4,\n} here");
}

TEST(FormatRecords, FieldwiseEquality) {
  using qv::operator==;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_TRUE((Pool{1, "a", {1}} == Pool{1, "a", {1}}));
  EXPECT_FALSE((Pool{1, "a", {1}} == Pool{1, "b", {1}}));
  EXPECT_TRUE(Empty{} == Empty{});
}

TEST(FormatRecords, NullFieldEndsTheProcess) {
  qv::testing::expect_crash_in(
      [] {
        // The field is built with a null member pointer; the expected message is about
        // dereferencing it, which is what get() does.
        qv::Field<One, int> const field{"a", nullptr};
        (void)field.get(One{1});
      },
      "attempted to dereference a null qv::Field", "./qvbase/meta/Reflect");
}

TEST(FormatContainers, Layouts) {
  EXPECT_EQ(qv::format(std::vector<int>{}), "[]");
  EXPECT_EQ(qv::format(std::vector<int>{1, 2, 3, 4, 5}), "[1, 2, 3, 4, 5]");
  EXPECT_EQ(qv::format(std::vector<std::string>{"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
  // One element: a compact list, whose record still spreads over lines one
  // level deeper.
  EXPECT_EQ(qv::format(std::vector<One>{{1}}), "[One {\n        a: 1,\n    }]");
  EXPECT_EQ(qv::format(std::vector<One>{{1}, {2}}), "[\n    One {\n        a: 1,\n    },\n    One {\n        a: 2,\n    },\n]");
  EXPECT_EQ(qv::format_compact(std::vector<One>{{1}, {2}}), "[One { a: 1 }, One { a: 2 }]");
  // The outer list breaks because its elements are containers, while the inner lists of ints stay
  // on one line.
  EXPECT_EQ(qv::format(std::vector<std::vector<int>>{{1, 2}, {3}}), "[\n    [1, 2],\n    [3],\n]");
  // The list causes the quoting here: the lone pair below prints its string bare.
  EXPECT_EQ(qv::format(std::map<int, std::string>{{1, "a"}, {2, "b"}}), "[(1, \"a\"), (2, \"b\")]");
  EXPECT_EQ(qv::format(std::pair<int, std::string>(1, "x")), "(1, x)");
  // Optionals take a line each, however short they are.
  EXPECT_EQ(qv::format(std::vector<qv::optional<int>>{3, qv::nullopt}), "[\n    qv::optional(3),\n    qv::nullopt,\n]");
}

TEST(FormatContainers, FormatContainerWithItsOwnElementPrinter) {
  std::vector<int> const v{1, 2};
  // Despite the name, this writes a hash sign and then the number in its default form.
  auto hex = [](auto& f, int x) { f.print("#{}", x); };
  EXPECT_EQ(qv::format("{}", qv::format_container(v, hex)), "[#1, #2]");
  // The temporary vector lives until the end of the full expression, so it is still there when
  // format reads it.
  EXPECT_EQ(qv::format("{}", qv::format_container(std::vector<std::string>{"s"})), "[\"s\"]");
}

TEST(FormatCustom, QvDebugFmtWins) {
  EXPECT_EQ(qv::format(Custom{7}), "Custom<7>");
  EXPECT_EQ(qv::format(std::vector<Custom>{{1}, {2}}), "[\n    Custom<1>,\n    Custom<2>,\n]");
  EXPECT_EQ(qv::format(Node{"n\"1", 3}), "Node {\n    label: \"n\\\"1\",\n    weight: 3,\n}");
  EXPECT_EQ(qv::format_compact(Node{"n", 3}), "Node { label: \"n\", weight: 3 }");
}

TEST(FormatCustom, NarrowerPrintersAreReachedThroughViews) {
  EXPECT_EQ(qv::format_compact(PlainOnly{1}), "plain-only 1");
  EXPECT_EQ(qv::format(std::vector<PlainOnly>{{1}, {2}}), "[\n    plain-only 1,\n    plain-only 2,\n]");
  EXPECT_EQ(qv::format(std::vector<CompactOnly>{{1}, {2}}), "[\n    C1,\n    C2,\n]");
  EXPECT_EQ(qv::format_compact(std::vector<CompactOnly>{{1}, {2}}), "[c1, c2]");
  EXPECT_EQ(qv::format(CompactOnly{5}), "C5");
}

TEST(FormatAdapters, StylesApplyToOneArgument) {
  std::string const s = "q";
  EXPECT_EQ(qv::format("{} {}", qv::QuoteFormat::Adapter(s), s), "\"q\" q");
  EXPECT_EQ(qv::format("{}", qv::CompactFormat::Adapter(One{2})), "One { a: 2 }");
  EXPECT_EQ(qv::format("{}", qv::CompactFormat::Adapter(std::vector<One>{{1}, {2}})), "[One { a: 1 }, One { a: 2 }]");
}

// The next pointer is not owned, and a chain must end in nullptr because printing follows it
// recursively.
struct Link {
  int id;
  Link const* next;
};
template <typename F>
void QvDebugFmt(F& f, Link const& link) {
  // A printer of its own: fixed words written plainly, the rest compact.
  auto c = f.plain().compact();
  // The block writes through c, so c is declared first and outlives it.
  typename decltype(c)::Block block(c, qv::FormatBlockConfig::record("Link"));
  block.field("id", link.id).field("next", [&](auto& ff) {
    if (link.next == nullptr) {
      ff.write_plain("nullptr");
    } else {
      ff.write_plain("&");
      // For head, this writes the tail's whole record after the ampersand; the tail's null pointer
      // then stops the recursion.
      QvDebugFmt(ff, *link.next);
    }
  });
}

TEST(FormatCustom, PlainTextAndCompactViewsForOwnPrinters) {
  Link const tail{2, nullptr};
  Link const head{1, &tail};
  // Compact even inside a multi-line dump; plain words are neither quoted
  // nor escaped.
  EXPECT_EQ(qv::format(head), "Link { id: 1, next: &Link { id: 2, next: nullptr } }");
  EXPECT_EQ(qv::format(std::vector<Link>{tail, tail}),
            "[\n    Link { id: 2, next: nullptr },\n    Link { id: 2, next: nullptr },\n]");
  qv::Formatter<> f;
  // The compact view writes to the same output as f, so the newline ends up in f's string.
  f.write_plain("a \"b\"").compact().write_plain("\n");
  EXPECT_EQ(f.to_string(), "a \"b\"\n");
}

TEST(FormatByTuple, FormatsLaterOrVerbatim) {
  // With an empty tuple the text is copied verbatim, so the doubled brace is not reduced to one.
  EXPECT_EQ(qv::format("{}", qv::format_by_tuple("a{{b", std::tuple<>())), "a{{b");
  int const x = 4;
  std::string const y = "why";
  // The tuple holds references, so x and y must outlive the formatting.
  auto args = std::tuple<int const&, std::string const&>(x, y);
  EXPECT_EQ(qv::format("<{}>", qv::format_by_tuple("{} and {}", args)), "<4 and why>");
}

}  // namespace

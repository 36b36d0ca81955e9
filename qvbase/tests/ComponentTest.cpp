/*
 * Checks how source paths are mapped to software components, by comparing the name of the
 * component that a lookup returns. Tests that register components do so in a child process, and
 * the parent then checks its exit code and output. Lookups are cached per thread by the path's
 * address, not its text, so several tests depend on which pointers they pass and in what order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qvbase/log/Component"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/tests/ExpectCrash.h"
#include "testing/support/ChildProcess.h"

namespace {

using qv::SoftwareComponent;

// The name of the component owning `path`, or "-" when none does.
std::string owner(char const* path) {
  // An empty result becomes "-", which keeps a path nobody owns apart from the component that is
  // itself named "unknown".
  qv::optional<SoftwareComponent> c = SoftwareComponent::find_by_path(path);
  return c.has_value() ? std::string(c->name()) : "-";
}

// Registration changes the process-wide registry for good, so every test that
// registers runs in a child; the child reports mismatches through its exit code.
void expect_in_child(std::function<void()> const& body) {
  auto r = qv::testing::RunInChild(body);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The child must also stay silent, so stray error output fails the test even when the exit code
  // is 0.
  EXPECT_EQ(r.err, "");
}

// A gtest EXPECT failing in the child would be recorded only in the child's memory, so this prints
// the two expressions and ends the child with status 2. _Exit runs no destructors or exit handlers
// and need not flush stdio, hence the explicit flush. Each operand is evaluated once.
#define CHILD_EXPECT_EQ(a, b)                                                      \
  do {                                                                            \
    if ((a) != (b)) {                                                             \
      std::fprintf(stderr, "%s:%d: %s != %s\n", __FILE__, __LINE__, #a, #b);      \
      std::fflush(stderr);                                                        \
      std::_Exit(2);                                                              \
    }                                                                             \
  } while (0)

TEST(ComponentTest, BuiltInComponents) {
  struct Row {
    char const* path;
    char const* owner;
  };
  // Static arrays keep each path at the same address in both rounds. A prefix such as "./" or
  // "/src/" does not prevent a match, but the bare "qvbase" has no slash and so lacks the fragment
  // "qvbase/".
  static char const kPaths[][48] = {"qvbase/log/Log.cpp", "./qvbase/types/Result",
                                    "/src/qvbase/x", "compiler/arch_spec/ArchSpec.cpp",
                                    "<unknown>", "qvbase"};
  const Row kRows[] = {{kPaths[0], "base"}, {kPaths[1], "base"}, {kPaths[2], "base"},
                       {kPaths[3], "-"},    {kPaths[4], "-"},    {kPaths[5], "-"}};
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the caches
    for (Row const& row : kRows) EXPECT_EQ(owner(row.path), row.owner) << row.path;
  }
  EXPECT_EQ(SoftwareComponent::unknown().name(), "unknown");
  EXPECT_EQ(SoftwareComponent::qvbase().name(), "base");
  EXPECT_NE(SoftwareComponent::unknown(), SoftwareComponent::qvbase());
  std::vector<SoftwareComponent> all = SoftwareComponent::all();
  EXPECT_NE(std::find(all.begin(), all.end(), SoftwareComponent::unknown()), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), SoftwareComponent::qvbase()), all.end());
}

// A null path yields the component "unknown", unlike the text "<unknown>", which yields no
// component. It is looked up both before and after two real paths fill the cache, so the answer
// can't rest on an unused entry.
TEST(ComponentTest, NullPathIsUnknownEvenWithAFullCache) {
  static char const a[] = "qvbase/a";
  static char const b[] = "qvbase/b";
  EXPECT_EQ(owner(nullptr), "unknown");
  EXPECT_EQ(owner(a), "base");
  EXPECT_EQ(owner(b), "base");  // both cache entries now hold real paths
  EXPECT_EQ(owner(nullptr), "unknown");
}

TEST(ComponentTest, MoreSpecificFragmentWins) {
  expect_in_child([] {
    SoftwareComponent::register_component("outer", {"a/"});
    SoftwareComponent::register_component("inner", {"a/b/"});
    SoftwareComponent::register_component("other", {"zz/", "yy/"});
    // Both "a/" and "a/b/" occur in this path, and the longer one, which extends the other,
    // decides.
    CHILD_EXPECT_EQ(owner("x/a/b/c"), "inner");
    CHILD_EXPECT_EQ(owner("x/a/c"), "outer");
    // Without a slash after "b", the fragment "a/b/" does not occur, which leaves "a/".
    CHILD_EXPECT_EQ(owner("a/b"), "outer");
    CHILD_EXPECT_EQ(owner("q/yy/r"), "other");
    // Unrelated fragments are tried in descending byte order: "qvbase/" first.
    CHILD_EXPECT_EQ(owner("qvbase/a/b/c"), "base");
  });
}

// The empty fragment occurs in every path, even an empty one, but comes last in descending order.
// "qvbase/" is therefore still tried before it and keeps its own files.
TEST(ComponentTest, EmptyFragmentClaimsWhatNothingElseDoes) {
  expect_in_child([] {
    SoftwareComponent everything = SoftwareComponent::register_component("everything", {""});
    CHILD_EXPECT_EQ(owner("compiler/arch_spec/x.cpp"), "everything");
    CHILD_EXPECT_EQ(owner(""), "everything");
    CHILD_EXPECT_EQ(owner("qvbase/log/Log.cpp"), "base");
    CHILD_EXPECT_EQ(everything.matches(qv::SourceLocation()), true);
  });
}

TEST(ComponentTest, CachedAnswersSurviveLaterRegistrations) {
  expect_in_child([] {
    SoftwareComponent::register_component("outer", {"a/"});
    // Three arrays with equal text have three distinct addresses and so need three cache entries;
    // equal string literals might share one.
    static char const p1[] = "x/a/b/c";
    static char const p2[] = "x/a/b/c";
    static char const p3[] = "x/a/b/c";
    CHILD_EXPECT_EQ(owner(p1), "outer");
    CHILD_EXPECT_EQ(owner(p2), "outer");
    SoftwareComponent::register_component("inner", {"a/b/"});
    // Both pointers are cached on this thread and keep their owner.
    CHILD_EXPECT_EQ(owner(p1), "outer");
    CHILD_EXPECT_EQ(owner(p2), "outer");
    // A third pointer is looked up afresh and pushes the oldest entry (p1) out.
    CHILD_EXPECT_EQ(owner(p3), "inner");
    // The order of these two lookups matters. After p3 the cache holds p2 and p3; looking up p1
    // pushes out p2, so p2 is then looked up afresh as well. Asked before p1, p2 would still
    // answer "outer".
    CHILD_EXPECT_EQ(owner(p1), "inner");
    CHILD_EXPECT_EQ(owner(p2), "inner");
    // Another thread has its own cache.
    std::string on_other_thread;
    std::thread([&] { on_other_thread = owner(p1); }).join();
    CHILD_EXPECT_EQ(on_other_thread, "inner");
  });
}

// Registering a fragment twice is accepted at first, even within one component, and becomes fatal
// only when a path is looked up. The message names the two owners in order of registration, so the
// built-in "base" comes before "again".
TEST(ComponentTest, DuplicateFragmentEndsTheProcessAtTheNextLookup) {
  struct Row {
    std::function<void()> register_components;
    char const* message;
  };
  const Row kRows[] = {
      {[] {
         SoftwareComponent::register_component("first", {"dup/"});
         SoftwareComponent::register_component("second", {"x/", "dup/"});
       },
       "Same software component path registered more than once, in first and second"},
      {[] { SoftwareComponent::register_component("twice", {"d/", "d/"}); },
       "Same software component path registered more than once, in twice and twice"},
      {[] { SoftwareComponent::register_component("again", {"qvbase/"}); },
       "Same software component path registered more than once, in base and again"},
  };
  for (Row const& row : kRows) {
    auto r = qv::testing::RunInChild([&] {
      row.register_components();
      // This text in the output proves that registration returned. The flush gets it out before
      // the lookup ends the process.
      std::fputs("registered\n", stdout);
      std::fflush(stdout);
      // This path contains none of the registered fragments: the lookup itself triggers the check,
      // whatever the path.
      owner("some/path");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "registered\n");
    // The prefix stops at the colon before the line number, so that edits to Component.cpp don't
    // break the comparison.
    std::string const prefix =
        std::string("fatal error: ") + row.message + "\nat: qvbase/log/Component.cpp:";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  }
}

TEST(ComponentTest, MatchesLooksOnlyAtTheComponentsOwnFragments) {
  // The current location is in this file, whose path contains "qvbase/". The unknown component
  // refuses the same location below.
  EXPECT_TRUE(SoftwareComponent::qvbase().matches(qv::SourceLocation::current()));
  EXPECT_FALSE(SoftwareComponent::qvbase().matches(qv::SourceLocation()));
  EXPECT_FALSE(SoftwareComponent::unknown().matches(qv::SourceLocation::current()));
  // A location in a header of the library carries a "./" prefix.
  static constexpr qv::SourceLocation::Record kHeader{"./qvbase/types/Result", "f", 12, 1};
  EXPECT_TRUE(SoftwareComponent::qvbase().matches(qv::SourceLocation(&kHeader)));
  // Only the third field differs from kHeader, 0 in place of 12, and that is enough for the
  // location not to match.
  static constexpr qv::SourceLocation::Record kNoLine{"./qvbase/types/Result", "f", 0, 1};
  EXPECT_FALSE(SoftwareComponent::qvbase().matches(qv::SourceLocation(&kNoLine)));
}

// Each thread registers its own fragment while the others register and look up theirs. A thread
// must see its own registration at once, and "base" has to stay correct throughout.
TEST(ComponentTest, ConcurrentRegistrationAndLookup) {
  expect_in_child([] {
    constexpr int kThreads = 8;
    static char const* const kNames[kThreads] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i, &wrong] {
        std::string const fragment = std::string("dir") + std::to_string(i) + "/";
        SoftwareComponent::register_component(kNames[i], {fragment});
        // The string outlives the loop, so c_str() gives the same address on all 200 turns.
        std::string const path = "src/" + fragment + "file.cpp";
        for (int n = 0; n < 200; ++n) {
          if (owner(path.c_str()) != kNames[i]) ++wrong;
          if (owner("qvbase/x.cpp") != "base") ++wrong;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // Mismatches are only counted in the threads and judged here, once all have been joined.
    CHILD_EXPECT_EQ(wrong.load(), 0);
    // The eight registered components plus the built-in "unknown" and "base" make ten; a smaller
    // number would mean that a concurrent registration was lost.
    CHILD_EXPECT_EQ(SoftwareComponent::all().size(), std::size_t{kThreads + 2});
  });
}

TEST(ComponentTest, PrintsItsName) {
  EXPECT_EQ(qv::format("[{}]", SoftwareComponent::qvbase()), "[base]");
  // A default-constructed component refers to no registered one, so formatting it must crash and
  // not print a made-up name.
  qv::testing::expect_crash_in([] { qv::format("{}", SoftwareComponent()); }, "Uninitialized SoftwareComponent used",
                               "qvbase/log/Component.cpp");
}

}  // namespace

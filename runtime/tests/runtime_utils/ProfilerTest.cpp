// The runtime profiler: events, sessions, saved and merged trace files.
#include "runtime/src/lib/utils/Profiler"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "testing/support/ChildProcess.h"
#include "testing/support/PeakGrowth.h"
#include "testing/support/PrivateMounts.h"

namespace kivo::runtime::utils {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/profiler-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string File(const std::string& name) { return dir_ + "/" + name; }
  void WriteText(const std::string& name, const std::string& text) { std::ofstream(File(name)) << text; }

  std::string dir_;
};

TEST_F(ProfilerTest, EventsOnlyWhileActiveWithTheirFields) {
  Profiler profiler;
  profiler.start_event("before");
  EXPECT_TRUE(profiler.get_events().empty());
  profiler.start_profile();
  profiler.start_event("load");
  profiler.end_event("load", nlohmann::json::object());
  profiler.start_event("zero", 0);
  { EventRAII guard(profiler, ""); }
  {
    EventRAII guard(profiler, "scope");
    guard.args()["n"] = 3;
  }
  profiler.end_profile();
  profiler.start_event("after");
  const std::vector<Event> events = profiler.get_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].name, "load");
  EXPECT_EQ(events[0].ph, "B");
  EXPECT_EQ(events[1].ph, "E");
  EXPECT_TRUE(events[1].args.is_null());  // an empty object is stored as null
  EXPECT_EQ(events[2].args, 0);
  EXPECT_EQ(events[4].args, nlohmann::json({{"n", 3}}));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].id, i);
    EXPECT_EQ(events[i].pid, std::to_string(getpid()));
    EXPECT_EQ(events[i].dur, 0);
  }
  EXPECT_LE(events[0].ts, events[4].ts);
}

// An event begun before a session and ended inside it records its end
// with its name: a copied name outlives the caller's string, a literal
// name is the literal.
TEST_F(ProfilerTest, EndEventKeepsTheNameOfEitherForm) {
  Profiler profiler;
  {
    std::string name = "a name longer than any inline string buffer";
    EventRAII copied(profiler, name);
    EventRAII literal(profiler, EventRAII::Literal("literal"));
    name.assign(name.size(), 'x');
    profiler.start_profile();
  }
  profiler.end_profile();
  const std::vector<Event> events = profiler.get_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "literal");
  EXPECT_EQ(events[1].name, "a name longer than any inline string buffer");
  EXPECT_EQ(events[0].ph, "E");
  EXPECT_EQ(events[1].ph, "E");
}

// A scope's data is made at its first use, whenever that comes: set
// before the session began, it still reaches the end event; never used,
// the end event carries none.
TEST_F(ProfilerTest, ScopeArgsReachTheEndEventWheneverSet) {
  Profiler profiler;
  {
    EventRAII early(profiler, EventRAII::Literal("early"));
    early.args()["k"] = "v";
    EventRAII plain(profiler, EventRAII::Literal("plain"));
    profiler.start_profile();
  }
  profiler.end_profile();
  const std::vector<Event> events = profiler.get_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "plain");
  EXPECT_TRUE(events[0].args.is_null());
  EXPECT_EQ(events[1].name, "early");
  EXPECT_EQ(events[1].args, nlohmann::json({{"k", "v"}}));
}

TEST_F(ProfilerTest, SecondStartKeepsTheSession) {
  Profiler profiler;
  profiler.start_profile();
  profiler.start_event("kept");
  profiler.start_profile();
  EXPECT_EQ(profiler.get_events().size(), 1u);
  profiler.reset();
  EXPECT_FALSE(profiler.is_profiling());
  EXPECT_TRUE(profiler.get_events().empty());
}

// Hooks run in the order they were added, start hooks after the session
// began (their events are kept), end hooks before it ends; a start while
// active runs none.
TEST_F(ProfilerTest, HooksRunInOrderAroundTheSession) {
  Profiler profiler;
  std::vector<std::string> calls;
  profiler.add_start_hook([&] {
    calls.push_back("start1");
    profiler.start_event("device");
  });
  profiler.add_start_hook([&] { calls.push_back("start2"); });
  profiler.add_end_hook([&] {
    calls.push_back("end1");
    profiler.end_event("device");
  });
  profiler.add_end_hook([&] { calls.push_back(profiler.is_profiling() ? "end2 active" : "end2 inactive"); });
  profiler.start_profile();
  profiler.start_profile();
  profiler.end_profile();
  EXPECT_EQ(calls, (std::vector<std::string>{"start1", "start2", "end1", "end2 active"}));
  ASSERT_EQ(profiler.get_events().size(), 2u);
  EXPECT_EQ(profiler.get_events()[0].name, "device");
  EXPECT_EQ(profiler.get_events()[1].ph, "E");
}

TEST_F(ProfilerTest, SavedFileIsCompactAndSorted) {
  Profiler profiler;
  profiler.start_profile();
  profiler.end_profile();
  ASSERT_TRUE(profiler.save_profile(File("empty.json")).is_ok());
  const nlohmann::json empty = nlohmann::json::parse(Read(File("empty.json")));
  EXPECT_EQ(empty["traceEvents"], nlohmann::json::array());
  EXPECT_EQ(empty["displayTimeUnit"], "ms");
  EXPECT_TRUE(empty["startTimestamp"].is_number_float());
  EXPECT_TRUE(empty["endTimestamp"].is_number_float());
  EXPECT_TRUE(empty["clockDeltaNS"].is_number_integer());

  profiler.start_profile();
  profiler.start_event("x");
  profiler.end_profile();
  ASSERT_TRUE(profiler.save_profile(File("one.json")).is_ok());
  const std::string text = Read(File("one.json"));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.rfind("{\"clockDeltaNS\":", 0), 0u);
  EXPECT_NE(text.find("{\"args\":null,\"dur\":0.0,\"id\":0,\"name\":\"x\",\"ph\":\"B\",\"pid\":\""), std::string::npos)
      << text;
}

TEST_F(ProfilerTest, SessionMisuseEndsTheProcess) {
  auto ended = qv::testing::RunInChild([] {
    Profiler profiler;
    profiler.end_profile();
  });
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(ended.err.find("] is_profiling_\n"), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find(
                "Error: Profiling session is inactive. Use `start_profile()` to enable profiling.\n"),
            std::string::npos);
  auto saved = qv::testing::RunInChild([&] {
    Profiler profiler;
    profiler.start_profile();
    (void)profiler.save_profile(File("never.json"));
  });
  EXPECT_EQ(saved.exit_code, 1);
  EXPECT_NE(saved.err.find("] is_profiling_ == false\n"), std::string::npos) << saved.err;
  EXPECT_NE(saved.err.find("Error: Profiling session is active. Use `end_profile()` before saving the profile.\n"),
            std::string::npos);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// The names in `directory`, hidden ones too, sorted.
std::vector<std::string> NamesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The caller must not believe a profile saved that is not: the error names
// the path and the system's reason, after the line merge_profiles logs. A
// FIFO without a reader is refused at once instead of waiting for one, as
// is anything else that is no regular file; a file system that fills up
// leaves no file, and an earlier profile as it was.
TEST_F(ProfilerTest, SaveThatCannotBeWrittenIsReported) {
  struct Case {
    std::string path;
    bool opened;
    int error_number;
    std::function<void()> prepare;  // in the child, before the save
    std::vector<std::string> left;  // in the path's directory afterwards, when checked
  };
  const std::string missing = File("missing/dir/x.json"), fifo = File("fifo"), full = File("full");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  const auto mount_full = [&] {
    if (!qv::testing::EnterPrivateMountNamespace() || !qv::testing::MountTmpfs(full, "size=64k")) std::_Exit(3);
    std::ofstream(full + "/old.json") << "old";
    if (!qv::testing::FillFileSystem(full)) std::_Exit(3);
  };
  const Case cases[] = {
      {missing, false, ENOENT, [] {}, {}},
      {dir_, false, EISDIR, [] {}, {}},
      {fifo, false, ENXIO, [] {}, {}},
      {"/dev/full", false, ENXIO, [] {}, {}},
      {full + "/new.json", true, ENOSPC, mount_full, {".filler", "old.json"}},
      {full + "/old.json", true, ENOSPC, mount_full, {".filler", "old.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = qv::testing::RunInChild([&] {
      c.prepare();
      Profiler profiler;
      profiler.start_profile();
      profiler.end_profile();
      qv::Result<void> saved = profiler.save_profile(c.path);
      const TraceFileError* why = saved.is_ok() ? nullptr : saved.error()->find_payload<TraceFileError>();
      if (why != nullptr) {
        std::printf("%s|%d|%d|%s", why->path.c_str(), why->opened, why->error_number,
                    qv::format("{}", *why).c_str());
      }
      if (c.left.empty()) return;
      std::printf("|%s|%s", Joined(NamesIn(full)).c_str(), Read(full + "/old.json").c_str());
    });
    ASSERT_NE(r.exit_code, 3) << "no file system of the test's own";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string want = qv::format("{}|{}|{}|Failed to {} output file: {}: {}", c.path, int{c.opened},
                                  c.error_number, c.opened ? "write" : "open", c.path, std::strerror(c.error_number));
    if (!c.left.empty()) want += "|" + Joined(c.left) + "|old";
    EXPECT_EQ(r.out, want);
    const std::string line = qv::format("[error]: Failed to {} output file: {}\n", c.opened ? "write" : "open", c.path);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
}

// A profile saved over an earlier one, or through a link to it, replaces
// its bytes and keeps its mode and the link; a new one gets the mode the
// umask gives a new file.
TEST_F(ProfilerTest, SavedFileReplacesTheOldOneWhole) {
  Profiler profiler;
  profiler.start_profile();
  profiler.end_profile();
  WriteText("old.json", std::string(100000, 'x'));
  ASSERT_EQ(::chmod(File("old.json").c_str(), 0640), 0);
  ASSERT_EQ(::symlink(File("old.json").c_str(), File("link.json").c_str()), 0);
  ASSERT_TRUE(profiler.save_profile(File("link.json")).is_ok());
  EXPECT_TRUE(std::filesystem::is_symlink(File("link.json")));
  const std::string saved = Read(File("old.json"));
  EXPECT_TRUE(nlohmann::json::accept(saved)) << saved.substr(0, 200);
  struct stat info {};
  ASSERT_EQ(::stat(File("old.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  const mode_t before = ::umask(027);
  const qv::Result<void> fresh = profiler.save_profile(File("new.json"));
  ::umask(before);
  ASSERT_TRUE(fresh.is_ok());
  ASSERT_EQ(::stat(File("new.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(NamesIn(dir_), (std::vector<std::string>{"link.json", "new.json", "old.json"}));
}

TEST_F(ProfilerTest, MergeConcatenatesAndSkipsBadFiles) {
  WriteText("a.json", R"({"traceEvents":[{"name":"a"}],"startTimestamp":20,"endTimestamp":30.5})");
  WriteText("b.json", R"({"traceEvents":[{"name":"b1"},{"name":"b2"}],"startTimestamp":10.0})");
  WriteText("bad.json", "{not json");
  WriteText("badts.json", R"({"traceEvents":[{"name":"c"}],"startTimestamp":"soon"})");
  WriteText("list.json", "[1,2]");
  Profiler::merge_profiles({File("a.json"), File("missing.json"), File("bad.json"), File("badts.json"),
                            File("list.json"), File("b.json")},
                           File("merged.json"));
  EXPECT_EQ(Read(File("merged.json")),
            R"({"displayTimeUnit":"ms","endTimestamp":30.5,"startTimestamp":10.0,"traceEvents":[{"name":"a"},)"
            R"({"name":"b1"},{"name":"b2"}]})");
  Profiler::merge_profiles({}, File("none.json"));
  EXPECT_EQ(Read(File("none.json")), R"({"displayTimeUnit":"ms","traceEvents":[]})");
}

// A file system that fills up loses the merged file, which leaves nothing
// behind; a FIFO without a reader is refused at once, as the save refuses it.
TEST_F(ProfilerTest, MergeThatCannotBeWrittenOutIsNotReportedSaved) {
  const std::string full = File("full"), fifo = File("fifo");
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = qv::testing::RunInChild([&] {
    ::kivo::logging::verbose_level = 1;
    if (!qv::testing::EnterPrivateMountNamespace() || !qv::testing::MountTmpfs(full, "size=64k")) std::_Exit(3);
    if (!qv::testing::FillFileSystem(full)) std::_Exit(3);
    Profiler::merge_profiles({}, full + "/merged.json");
    Profiler::merge_profiles({}, fifo);
    std::printf("%s", Joined(NamesIn(full)).c_str());
  });
  ASSERT_NE(r.exit_code, 3) << "no file system of the test's own";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, ".filler");
  EXPECT_EQ(r.err.find("Successfully saved merged profile"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[error]: Failed to write output file: " + full + "/merged.json\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[error]: Failed to open output file: " + fifo + "\n"), std::string::npos) << r.err;
}

TEST_F(ProfilerTest, MergeSkipsFilesNestedTooDeepToCopy) {
  // Parsed, such a document is fine; copying or writing it out recursed once
  // per level and ran off the stack.
  const size_t depth = 1000000;
  WriteText("deep.json", "{\"traceEvents\":[" + std::string(depth, '[') + std::string(depth, ']') + "]}");
  WriteText("a.json", R"({"traceEvents":[{"name":"a"}],"startTimestamp":20})");
  const std::vector<std::string> inputs = {File("deep.json"), File("a.json")};
  const std::string merged = File("merged.json");
  auto r = qv::testing::RunInChild([&] { Profiler::merge_profiles(inputs, merged); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 500);
  EXPECT_NE(r.err.find("deep.json, skipping\n"), std::string::npos) << r.err.substr(0, 500);
  EXPECT_EQ(Read(merged), R"({"displayTimeUnit":"ms","startTimestamp":20.0,"traceEvents":[{"name":"a"}]})");
}

// A FIFO or a directory at a rank's path is skipped as no regular file;
// opened for reading, a FIFO waited for a writer for ever (the child ends
// itself after a while rather than hang the test).
TEST_F(ProfilerTest, MergeSkipsWhatIsNoRegularFile) {
  WriteText("a.json", R"({"traceEvents":[{"name":"a"}],"startTimestamp":20})");
  ASSERT_EQ(::mkfifo(File("fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(File("dir.json").c_str(), 0700), 0);
  const std::vector<std::string> inputs = {File("fifo.json"), File("dir.json"), File("a.json")};
  const std::string merged = File("merged.json");
  auto r = qv::testing::RunInChild([&] {
    ::alarm(20);
    Profiler::merge_profiles(inputs, merged);
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"fifo.json", "dir.json"}) {
    EXPECT_NE(r.err.find("Profile file is not a regular file: " + File(name) + ", skipping\n"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(Read(merged), R"({"displayTimeUnit":"ms","startTimestamp":20.0,"traceEvents":[{"name":"a"}]})");
}

// Each file's events are written as its parsed document would write them,
// whatever the layout of its text: space and line breaks anywhere, strings
// holding brackets, quotes and escapes, nested arguments, numbers of every
// form, a key given twice (the last counts), a byte order mark, events that
// are no objects; members other than a list of events add nothing.
TEST_F(ProfilerTest, MergeWritesEventsAsTheirParsedDocumentsWould) {
  const std::vector<std::string> texts = {
      "\xEF\xBB\xBF {\n \"traceEvents\" : [ {\"name\" : \"a]}\\\"[{\" , \"args\" : {\"k\" : [1, -2.5e3, {}]}} ,\n"
      "\t{ } , 7 , \"s\" , null , true , [ [ ] ] ] , \"startTimestamp\" : 3 }",
      R"({"traceEvents":[{"name":"first"}],"traceEvents":[{"name":"\u00e9\n","z":1,"a":2}],"endTimestamp":1e2})",
      R"({"traceEvents":{"name":"not a list"},"startTimestamp":-4.25,"other":[1,2,3]})",
      R"({"x\"traceEvents":[{"name":"no"}],"traceEvents":[],"endTimestamp":0})",
  };
  std::vector<std::string> inputs;
  nlohmann::json events = nlohmann::json::array();
  for (size_t k = 0; k < texts.size(); ++k) {
    WriteText("t" + std::to_string(k) + ".json", texts[k]);
    inputs.push_back(File("t" + std::to_string(k) + ".json"));
    const nlohmann::json document = nlohmann::json::parse(texts[k]);
    if (document.contains("traceEvents") && document["traceEvents"].is_array()) {
      for (const auto& event : document["traceEvents"]) events.push_back(event);
    }
  }
  const nlohmann::json expected = {{"traceEvents", events},
                                   {"displayTimeUnit", "ms"},
                                   {"startTimestamp", -4.25},
                                   {"endTimestamp", 100.0}};
  Profiler::merge_profiles(inputs, File("merged.json"));
  EXPECT_EQ(Read(File("merged.json")), expected.dump());
}

// A file of empty events, the most events per byte: the merge holds the
// texts and one event at a time, not documents of whole files, which took
// 19 to 64 times the file.
TEST_F(ProfilerTest, MergeTakesMemoryInProportionToItsFiles) {
  std::string events;
  while (events.size() < (size_t{4} << 20)) events += "{},";
  events += "{}";
  WriteText("empty_events.json", R"({"traceEvents":[)" + events + "]}");
  const std::vector<std::string> inputs = {File("empty_events.json")};
  const std::string merged = File("merged.json");
  const int64_t file = static_cast<int64_t>(events.size());
  const qv::testing::PeakGrowth growth = qv::testing::MeasurePeakGrowthInChild([&] {
    Profiler::merge_profiles(inputs, merged);
    return std::string();
  });
  EXPECT_LE(growth.bytes, 6 * file + (int64_t{16} << 20)) << growth.text;
  EXPECT_GE(growth.bytes, 0) << growth.text;
  EXPECT_EQ(Read(merged), R"({"displayTimeUnit":"ms","traceEvents":[)" + events + "]}");
}

}  // namespace
}  // namespace kivo::runtime::utils

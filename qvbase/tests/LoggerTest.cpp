// The logger in-process: line layout, level and trace filtering, ledgers,
// output ids, colour on terminals, file outputs and concurrent statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qvbase/log/Log"
#include "qvbase/sys/Process"
#include "qvbase/tests/LogHeader.h"

namespace {

using qv::Logger;

using qv::testing::log_header;

// A private logger writing into a string.
class LoggerTest : public ::testing::Test {
 protected:
  // Done in the body, when `out` exists: it is declared after `logger` and so is not yet built
  // while the logger is.
  LoggerTest() { logger.add_memory_output(out); }

  Logger logger;
  std::string out;
};

TEST_F(LoggerTest, LineLayout) {
  std::string const e = log_header('E');
  std::string const indent(e.size(), ' ');
  struct Row {
    char const* what;
    std::function<void(Logger const&)> statement;
    std::string expected;
  };
  // Without arguments a message is copied as it stands, so "{}" and "{{" survive; with arguments
  // it is formatted and then split at newlines, whether they came from the text or from an
  // argument. A newline at the end opens one more line, which is empty but still indented.
  const Row kRows[] = {
      {"one line", [](Logger const& l) { l(Logger::kError).message("hello"); }, e + "hello\n"},
      {"arguments", [](Logger const& l) { l(Logger::kError).message("x={} y={}", 42, "s"); },
       e + "x=42 y=s\n"},
      {"no arguments: braces verbatim", [](Logger const& l) { l(Logger::kError).message("a {} {{ b"); },
       e + "a {} {{ b\n"},
      {"two lines", [](Logger const& l) { l(Logger::kError).message("a\nb"); },
       e + "a\n" + indent + "b\n"},
      {"trailing newline", [](Logger const& l) { l(Logger::kError).message("a\n"); },
       e + "a\n" + indent + "\n"},
      {"newline from an argument", [](Logger const& l) { l(Logger::kError).message("{}!", "a\nb"); },
       e + "a\n" + indent + "b!\n"},
      {"each message starts a line",
       [](Logger const& l) { l(Logger::kError).message("a").message("b{}", 1); },
       e + "a\n" + indent + "b1\n"},
      {"empty message", [](Logger const& l) { l(Logger::kError).message(""); }, e + "\n"},
      {"no message", [](Logger const& l) { l(Logger::kError); }, e + "<no message>\n"},
      {"add_message continues the line",
       [](Logger const& l) {
         // The builder is a named variable here, and its record goes out when the lambda ends and
         // destroys it. The pieces "a", "b\nc" and "d" give the lines "ab" and "cd", as only the
         // newline inside a piece starts a new line.
         auto b = l(Logger::kError);
         b.add_message(std::string_view("a"));
         b.add_message(std::string("b\nc"));
         b.add_message(std::string_view("d"));
       },
       e + "ab\n" + indent + "cd\n"},
      {"dropped", [](Logger const& l) { l(Logger::kWarning).message("w"); }, ""},
  };
  for (Row const& row : kRows) {
    out.clear();
    row.statement(logger);
    EXPECT_EQ(out, row.expected) << row.what;
  }
}

TEST_F(LoggerTest, LevelFiltering) {
  constexpr Logger::Level kLevels[] = {Logger::kFatal, Logger::kError, Logger::kWarning, Logger::kInfo,
                                       Logger::kTrace};
  EXPECT_EQ(logger.replace_log_level(Logger::kInfo), Logger::kError);  // a new logger is at Error
  for (Logger::Level threshold : kLevels) {
    logger.replace_log_level(threshold);
    // Fatal is left out because it would end the test process, and Trace because it also needs a
    // pattern.
    for (Logger::Level level : {Logger::kError, Logger::kWarning, Logger::kInfo}) {
      out.clear();
      logger(level).message("m");
      bool const printed = !out.empty();
      // A larger level value is more detailed, so a threshold of Warning prints Error and Warning
      // and drops Info, while Fatal as threshold prints none of the three.
      EXPECT_EQ(printed, threshold >= level) << "threshold " << threshold << " level " << level;
      EXPECT_EQ(logger.will_log(level), threshold >= level);
    }
  }
  logger.replace_log_level(Logger::kTrace);
  out.clear();
  logger(Logger::kWarning).message("w");
  logger(Logger::kInfo).message("i");
  EXPECT_EQ(out, log_header('W') + "w\n" + log_header('I') + "i\n");
}

TEST_F(LoggerTest, LevelOutsideTheTable) {
  auto const odd = static_cast<Logger::Level>(7);
  // The threshold has to be at least 7 for the undefined level to pass. Its header then has '?' in
  // place of a level letter.
  logger.replace_log_level(static_cast<Logger::Level>(10));
  logger(odd).message("x");
  EXPECT_EQ(out, "?" + std::to_string(qv::kPid) + "[base] x\n");
}

TEST_F(LoggerTest, DroppedStatementFormatsNothing) {
  int calls = 0;
  // Printing the argument would bump the counter.
  auto counted = [&calls](auto& f) {
    ++calls;
    f.print("c");
  };
  logger(Logger::kInfo).message("{}", counted);
  logger(Logger::kTrace).message("{}", counted);
  EXPECT_EQ(calls, 0);
  // Passes the threshold, so the callable runs while the message is formatted. A count of exactly
  // 1 means that the text is rendered once and not again for the output.
  logger(Logger::kError).message("{}", counted);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out, log_header('E') + "c\n");
}

TEST_F(LoggerTest, TracePatterns) {
  logger.replace_log_level(Logger::kTrace);
  EXPECT_FALSE(logger.might_trace());
  logger(Logger::kTrace).message("t");
  EXPECT_EQ(out, "") << "no pattern: Trace statements are dropped";

  struct Row {
    char const* pattern;
    char const* group;
    bool passes;
  };
  constexpr Row kRows[] = {
      {"", "", true},          // an empty pattern lets every Trace statement through
      {"", "grp", true},
      {"grp", "grp", true},    // the group's name must equal a pattern
      {"gr", "grp", false},
      {"grp", "", false},
      {"grp", "grp2", false},
  };
  for (Row const& row : kRows) {
    std::uint64_t const id = logger.add_trace_pattern(row.pattern);
    EXPECT_TRUE(logger.might_trace());
    out.clear();
    // The group belongs to the thread, so it is set in a short-lived one and leaves that of the
    // test's main thread alone. Joining before `out` is read orders the accesses to the string.
    std::thread([&] {
      qv::TraceGroup::current = qv::TraceGroup{row.group};
      logger(Logger::kTrace).message("t");
    }).join();
    EXPECT_EQ(out, row.passes ? log_header('T') + "t\n" : "") << row.pattern << " / " << row.group;
    logger.delete_trace_pattern(id);
  }
  EXPECT_FALSE(logger.might_trace());
}

TEST_F(LoggerTest, WillTraceQueries) {
  // The logger stays at Error in this test: will_trace answers from the patterns and does not look
  // at the threshold. A name must contain the pattern in one piece, so "cd" is found in "abcdef"
  // but not in "abdc".
  EXPECT_FALSE(logger.will_trace(std::string_view("abcdef")));
  std::uint64_t const id = logger.add_trace_pattern("cd");
  EXPECT_TRUE(logger.will_trace(std::string_view("abcdef")));   // substring of a name
  EXPECT_FALSE(logger.will_trace(std::string_view("abdc")));
  EXPECT_FALSE(logger.will_trace(qv::TraceGroup{"abcdef"}));     // groups match exactly
  EXPECT_TRUE(logger.will_trace(qv::TraceGroup{"cd"}));
  logger.delete_trace_pattern(id);
  EXPECT_FALSE(logger.will_trace(std::string_view("abcdef")));
}

TEST(TraceGroupTest, EmptyInEveryNewThread) {
  // Gives this thread a group first, so that a value inherited or shared by the new thread would
  // be noticed.
  qv::TraceGroup::current = qv::TraceGroup{"main"};
  std::string_view seen = "not run";
  std::thread([&] { seen = qv::TraceGroup::current.name; }).join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(seen.data(), nullptr);
  qv::TraceGroup::current = qv::TraceGroup{};
}

TEST(LoggerLedgerTest, LedgersReceiveRecords) {
  Logger logger;
  qv::vector<Logger::Record> first;
  qv::vector<Logger::Record> second;
  // One counter serves outputs, ledgers and patterns.
  std::string text;
  EXPECT_EQ(logger.add_memory_output(text), 0u);
  EXPECT_EQ(logger.add_ledger(first), 1u);
  EXPECT_EQ(logger.add_trace_pattern("p"), 2u);
  logger.delete_output(1);  // a ledger's id: removes nothing
  logger(Logger::kError).message("a\nb");
  ASSERT_EQ(first.size(), 1u);
  // Refers into the vector and must not be used once another record is added, as growth may move
  // the elements.
  Logger::Record const& r = first[0];
  EXPECT_EQ(r.level, Logger::kError);
  EXPECT_EQ(r.component, qv::SoftwareComponent::qvbase());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.trace_name, "");

  // Ids go on counting and are not reused: 0, 1 and 2 are taken, so this ledger gets 3. It
  // receives records from now on, not the earlier one.
  EXPECT_EQ(logger.add_ledger(second), 3u);
  logger(Logger::kError).message("c");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[1].text, second[0].text);

  logger.delete_ledger(1);
  logger.delete_output(0);
  logger(Logger::kError).message("d");
  EXPECT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);  // no outputs: the ledger still gets the formatted record
  EXPECT_EQ(second[1].text, log_header('E') + "d\n");
  EXPECT_EQ(text, log_header('E') + "a\n" + std::string(log_header('E').size(), ' ') + "b\n" + log_header('E') + "c\n");
}

TEST(LoggerLedgerTest, BuilderIsEmittedOnce) {
  Logger logger;
  qv::vector<Logger::Record> ledger;
  logger.add_ledger(ledger);
  {
    Logger::Builder b = logger(Logger::kError);
    std::move(b).message("x");
    Logger::Builder moved(std::move(b));
    std::move(b).finish();  // moved from: inert
    std::move(moved).finish();
    std::move(moved).finish();  // already emitted
  }
  // Counted after the block, when both builders have been destroyed as well, so neither a repeated
  // finish nor a destructor may emit the record again.
  EXPECT_EQ(ledger.size(), 1u);
}

TEST(LoggerLocationTest, UnknownFileAndComponent) {
  Logger logger;
  std::string out;
  logger.add_memory_output(out);
  static constexpr qv::SourceLocation::Record kElsewhere{"compiler/arch_spec/ArchSpec.cpp", "f", 3, 1};
  // The path is inside qvbase, but a line of 0 makes the location count as absent, and the
  // component is unknown as it is for a default location.
  static constexpr qv::SourceLocation::Record kNoLine{"qvbase/x.cpp", "f", 0, 1};
  logger(Logger::kError, qv::SourceLocation(&kElsewhere)).message("a");
  logger(Logger::kError, qv::SourceLocation(&kNoLine)).message("b");  // absent: "<unknown>"
  logger(Logger::kError, qv::SourceLocation()).message("c");
  std::string const pid = std::to_string(qv::kPid);
  EXPECT_EQ(out, "E" + pid + "[unknown] a\nE" + pid + "[unknown] b\nE" + pid + "[unknown] c\n");
}

// Reads `size` bytes from a pty master, or less if nothing more comes.
std::string read_bytes(int fd, std::size_t size) {
  std::string text;
  char buf[512];
  while (text.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    // Asks for no more than what is left: if 20 bytes are wanted and 12 have come, the next read
    // takes at most 8. Bytes of a later record stay in the terminal.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - text.size()));
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(LoggerColorTest, TerminalsGetColourPerLevel) {
  int master = -1;
  int slave = -1;
  termios raw{};
  // Raw mode turns off output processing; otherwise a newline would arrive as "\r\n" and the
  // comparison of exact bytes would fail.
  cfmakeraw(&raw);
  if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminals here";
  std::FILE* tty = ::fdopen(slave, "w");
  ASSERT_NE(tty, nullptr);

  Logger logger;
  std::string memory;
  logger.add_file_output(tty, true);
  logger.add_memory_output(memory);
  logger.replace_log_level(Logger::kTrace);
  logger.add_trace_pattern("");

  struct Row {
    Logger::Level level;
    char letter;
    char const* color;
  };
  constexpr Row kRows[] = {
      {Logger::kError, 'E', "\033[31m"},
      {Logger::kWarning, 'W', "\033[33m"},
      {Logger::kInfo, 'I', ""},
      {Logger::kTrace, 'T', "\033[37m"},
  };
  for (Row const& row : kRows) {
    memory.clear();
    logger(row.level).message("m");
    std::string const plain = log_header(row.letter) + "m\n";
    // The colour code stands before the header and the reset code after the newline. A level
    // without a colour, here Info, gets neither.
    std::string const expected = *row.color ? row.color + plain + "\033[0m" : plain;
    EXPECT_EQ(read_bytes(master, expected.size()), expected) << row.letter;
    EXPECT_EQ(memory, plain) << "memory outputs are never coloured";
  }
  ::close(master);
}

TEST(LoggerFileTest, AppendsToAFile) {
  char path[] = "/tmp/qv_log_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "old\n", 4), 4);
  ::close(fd);
  {
    Logger logger;
    std::uint64_t const id = logger.add_file_output(std::string_view(path));
    logger(Logger::kError).message("new");
    // On disk at once, without closing the output.
    std::FILE* f = std::fopen(path, "r");
    char buf[256] = {};
    std::size_t const n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "old\n" + log_header('E') + "new\n") << "regular files get no colour";
    logger.delete_output(id);
    logger(Logger::kError).message("gone");
  }
  std::FILE* f = std::fopen(path, "r");
  char buf[256] = {};
  std::size_t const n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "old\n" + log_header('E') + "new\n");
  ::unlink(path);
}

TEST(LoggerConcurrencyTest, RecordsNeverInterleave) {
  Logger logger;
  std::string out;
  logger.add_memory_output(out);
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each record has two lines, so a switch of threads between the lines would show, not only
      // one inside a line.
      for (int i = 0; i < kRecords; ++i) logger(Logger::kError).message("t{}\nr{}", t, i);
    });
  }
  for (std::thread& th : threads) th.join();
  std::string const e = log_header('E');
  std::string const indent(e.size(), ' ');
  std::size_t pos = 0;
  int records = 0;
  while (pos < out.size()) {
    ASSERT_EQ(out.compare(pos, e.size(), e), 0) << "at " << pos;
    // Each round takes one record. With the 12-character header "E4242[base] " at 0 and "t0" after
    // it, this newline is at 14, the indent fills 15 to 26 and 'r' must be at 27. A failed ASSERT
    // stops the test, since `pos` means nothing after a mismatch.
    std::size_t const first_end = out.find('\n', pos);
    std::size_t const second_end = out.find('\n', first_end + 1);
    ASSERT_EQ(out.compare(first_end + 1, indent.size(), indent), 0);
    ASSERT_EQ(out[first_end + 1 + indent.size()], 'r');
    pos = second_end + 1;
    ++records;
  }
  // 8 * 200 = 1600: besides staying whole, no record may be lost.
  EXPECT_EQ(records, kThreads * kRecords);
}

TEST(ProcessLoggerTest, StartsAtErrorOnStandardError) {
  // Holds only while nothing in this process has changed qv::log; the tests above use loggers of
  // their own.
  EXPECT_TRUE(qv::log.will_log(Logger::kError));
  EXPECT_FALSE(qv::log.will_log(Logger::kWarning));
  EXPECT_FALSE(qv::log.might_trace());
}

}  // namespace

/*
 * Exercises opening, reading and owning file descriptors against real files. The fixture makes a
 * fresh temporary directory for a test and deletes it afterwards, so tests must check that it was
 * made before building paths in it. Opening is tried on regular files, a directory, a FIFO, a
 * device and a missing name, and the resulting owner is then followed through reading, moving and
 * release. Whether a descriptor is still open is asked of the kernel with fcntl.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qvbase/sys/Files"
#include "testing/support/ChildProcess.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  ~FilesTest() override { std::filesystem::remove_all(dir_); }

  std::string file(char const* name) const { return std::string(dir_) + "/" + name; }

  char dir_[32] = "/tmp/qv_files_XXXXXX";
  // Must be declared after dir_: members are initialized in declaration order, and mkdtemp
  // rewrites the X's of that array in place.
  bool made_ = ::mkdtemp(dir_) != nullptr;
};

// A descriptor that is no longer open.
bool closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Checks the descriptor first, then not_regular, and treats the rest as an errno. A file of the
// wrong kind is thus reported as such and not through its error value.
std::string outcome(qv::RegularFile const& file) {
  if (file.fd) return "open";
  if (file.not_regular) return "not a regular file";
  return std::strerror(file.error);
}

TEST_F(FilesTest, OnlyARegularFileIsKeptOpen) {
  ASSERT_TRUE(made_);
  std::FILE* f = std::fopen(file("regular").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);  // and no writer
  ASSERT_EQ(::mkdir(file("dir").c_str(), 0700), 0);
  std::vector<std::pair<std::string, std::string>> const cases = {
      {file("regular"), "open"},           {file("missing"), std::strerror(ENOENT)},
      {file("dir"), "not a regular file"}, {file("fifo"), "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  // In a child: an open that waited for the FIFO's writer ends at the alarm
  // instead of holding up the suite.
  qv::testing::ChildResult const r = qv::testing::RunInChild([&] {
    ::alarm(10);
    for (auto const& c : cases) std::printf("%s\n", outcome(qv::open_regular_file(c.first.c_str())).c_str());
  });
  // A child ended by the alarm was killed by a signal and did not exit, so it fails here.
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
  std::string want;
  for (auto const& c : cases) want += c.second + "\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(FilesTest, TheRegularFileReadsAsUsualAndClosesWithItsOwner) {
  ASSERT_TRUE(made_);
  std::FILE* f = std::fopen(file("regular").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  std::fclose(f);
  int fd = -1;
  {
    qv::RegularFile opened = qv::open_regular_file(file("regular").c_str());
    ASSERT_TRUE(opened.fd);
    fd = opened.fd.get();
    EXPECT_EQ(opened.error, 0);
    EXPECT_FALSE(opened.not_regular);
    EXPECT_EQ(opened.size, 5u);
    // The descriptor must be read-only and in blocking mode. Close-on-exec is a descriptor flag
    // and needs the separate F_GETFD query.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    // Starts non-empty to show that read_to_end appends: "> " becomes "> hello".
    std::string text = "> ";
    EXPECT_EQ(qv::read_to_end(fd, text), 0);
    EXPECT_EQ(text, "> hello");
  }
  EXPECT_TRUE(closed(fd));
}

TEST_F(FilesTest, AFailingReadGivesItsErrno) {
  ASSERT_TRUE(made_);
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error.
  qv::UniqueFd const directory(::open(dir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  std::string text = "kept";
  EXPECT_EQ(qv::read_to_end(directory.get(), text), EISDIR);
  EXPECT_EQ(text, "kept");
}

TEST_F(FilesTest, UniqueFdOwnsOneDescriptorThroughMoves) {
  int const a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int const b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    qv::UniqueFd first(a);
    qv::UniqueFd moved(std::move(first));
    EXPECT_FALSE(first);  // the moved-from owner holds nothing
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(moved.get(), a);
    qv::UniqueFd other(b);
    other = std::move(moved);  // closes b, takes a
    EXPECT_TRUE(closed(b));
    EXPECT_EQ(other.get(), a);
    // Source and target are one object here. An assignment that closed its old descriptor without
    // checking for this would lose the one it should keep.
    qv::UniqueFd& same = other;
    other = std::move(same);  // moving onto itself keeps the descriptor
    EXPECT_EQ(other.get(), a);
    EXPECT_FALSE(closed(a));
    // Works on a duplicate, so that closing the released number by hand leaves `a` open for the
    // check after the block.
    qv::UniqueFd released(::dup(a));
    int const kept = released.release();
    EXPECT_FALSE(released);
    EXPECT_FALSE(closed(kept));
    ::close(kept);
  }
  EXPECT_TRUE(closed(a));  // by its last owner; the moved-from ones left it open
}

}  // namespace

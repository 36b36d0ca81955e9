/*
 * Writes a Cap'n Proto message to a file, lending it an older version number meanwhile. The
 * message is altered in place and not copied: `VersionOverride` sets the three numbers, the
 * segments are written straight from the builder's memory, and its destructor restores them on
 * return or throw. No other thread may use the message during the call. Write errors come back as
 * errno values, and `downgrade_dbn` throws for the first one after removing the temporary file.
 */
#include "platform/downgrade/downgrade_dbn.h"

#include <capnp/message.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <tuple>
#include <vector>

#include "dbn_capnp/dbn.capnp.h"

namespace downgrade {
namespace {

std::atomic<unsigned> temp_counter{0};

// Decimal text without std::to_string, whose instantiations would join the
// library's exports.
std::string decimal(uint64_t value) {
  // The largest 64-bit value has 20 digits, so the text and its terminator fit.
  char text[24];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return text;
}

[[noreturn]] void throw_write_error(const std::string& path, int error) {
  const std::string number = decimal(static_cast<uint64_t>(error));
  const std::string what = "Can't write DBN file \"" + path + "\" (errno " + number + ")";
  throw std::system_error(error, std::generic_category(), what);
}

// The tuples compare part by part from the left: 1.99.9 is older than 2.30.0, because the major
// number decides.
bool older(const Version& a, const Version& b) {
  return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}

// Puts `target` into the message's version for as long as it lives, when
// that is older than the version the message carries.
class VersionOverride {
 public:
  VersionOverride(dbn2_0_0::DbnMain::Builder root, const Version& target) {
    // Without a version record the override stays inactive. Asking first matters, because a
    // builder's getter would create the absent record and so change the message.
    if (!root.hasIdentHeader() || !root.getIdentHeader().hasVersion()) return;
    version_ = root.getIdentHeader().getVersion();
    original_ = {version_.getMajor(), version_.getMinor(), version_.getPatch()};
    if (!older(target, original_)) return;
    set(target);
    active_ = true;
  }
  ~VersionOverride() {
    if (active_) set(original_);
  }
  VersionOverride(const VersionOverride&) = delete;
  VersionOverride& operator=(const VersionOverride&) = delete;

  bool active() const { return active_; }

 private:
  void set(const Version& v) {
    version_.setMajor(v.major);
    version_.setMinor(v.minor);
    version_.setPatch(v.patch);
  }

  dbn2_0_0::DbnVersion::Builder version_{nullptr};
  Version original_;
  bool active_ = false;
};

// The stream form: segment count - 1, each segment's size in words, padding
// to a whole word, then the segments.
std::vector<uint32_t> segment_table(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  // One entry for the count plus one per segment, rounded up to an even number: 1 segment gives 2
  // entries, 2 or 3 give 4.
  std::vector<uint32_t> table((segments.size() + 2) & ~size_t{1}, 0);
  table[0] = static_cast<uint32_t>(segments.size() - 1);
  for (size_t i = 0; i < segments.size(); ++i) table[i + 1] = static_cast<uint32_t>(segments[i].size());
  return table;
}

// 0, or the errno of the failed write.
int write_all(int fd, std::vector<iovec> pieces) {
  size_t next = 0;
  while (next < pieces.size()) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, &pieces[next], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may stop inside a piece. With pieces of 8 and 100 bytes and 50 written, the first is
    // passed and the second resumes 42 bytes in, with 58 left.
    auto left = static_cast<size_t>(n);
    while (next < pieces.size() && left >= pieces[next].iov_len) left -= pieces[next++].iov_len;
    if (next < pieces.size()) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
  return 0;
}

int write_message(int fd, capnp::MessageBuilder& message) {
  kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments = message.getSegmentsForOutput();
  // Must outlive the write, as the first piece points into it.
  std::vector<uint32_t> table = segment_table(segments);
  std::vector<iovec> pieces;
  pieces.reserve(segments.size() + 1);
  pieces.push_back({table.data(), table.size() * sizeof(uint32_t)});
  for (const auto& segment : segments) {
    pieces.push_back({const_cast<capnp::word*>(segment.begin()), segment.size() * sizeof(capnp::word)});
  }
  return write_all(fd, std::move(pieces));
}

}  // namespace

bool downgrade_dbn(capnp::MessageBuilder& message, const std::string& path, const Version& version) {
  VersionOverride downgraded(message.getRoot<dbn2_0_0::DbnMain>(), version);
  const std::string temp = path + ".tmp." + decimal(static_cast<uint64_t>(::getpid())) + "." + decimal(temp_counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw_write_error(path, errno);
  int error = write_message(fd, message);
  // Flushed before the rename, so that `path` never refers to data not yet synced. Later steps
  // keep an earlier error.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    throw_write_error(path, error);
  }
  return downgraded.active();
}

}  // namespace downgrade

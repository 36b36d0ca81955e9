#include "common/dbn/src/lib/internal/DbnFiles"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/dbn/src/lib/internal/ErrorBuffer"

namespace dbn_merge::detail {

capnp::ReaderOptions dbn_reader_options(int fd) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~uint64_t{0};
  options.nestingLimit = 2147483647;
  // A file can claim long lists of empty elements that cost it nothing to
  // hold; reading them is bounded by what the file holds.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t words = static_cast<uint64_t>(st.st_size) / 8;
    options.traversalLimitInWords = words * kTraversalWordsPerFileWord;
  }
  return options;
}

namespace {

// The stream format's own limit on the number of segments.
constexpr uint64_t kMaxSegments = 512;

bool read_exactly(int fd, void* data, size_t size, off_t offset) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

uint32_t little_endian(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::atomic<unsigned> temp_counter{0};

// A new file beside `path`, created exclusively with the usual permissions.
int create_temp_beside(const std::string& path, std::string& temp_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(temp_counter++);
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The file that `path` leads to through any symbolic links (`path` itself
// when it is none), which need not exist yet; 0, or the errno of the failure.
int follow_links(const std::string& path, std::string& target) {
  constexpr int kMaxLinks = 40;  // as the kernel allows
  target = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(target.c_str(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) == buffer.size()) return ENAMETOOLONG;  // changed under us
    std::string next(buffer.data(), static_cast<size_t>(n));
    if (!next.empty() && next.front() != '/') {
      const std::size_t slash = target.rfind('/');
      if (slash != std::string::npos) next = target.substr(0, slash + 1) + next;
    }
    target = std::move(next);
  }
  return ELOOP;
}

}  // namespace

namespace {

// Devices and pipes (a tool writing to /dev/stdout) cannot be replaced by a
// rename: they are written in place.
bool write_in_place(capnp::MessageBuilder& message, const std::string& path, char* err) {
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    const int open_error = errno;
    return fail(err, "Can't open output dbn file \"", path, "\": ", std::strerror(open_error));
  }
  try {
    capnp::writeMessageToFd(::fileno(file.get()), message);
  } catch (const kj::Exception& e) {
    return fail(err, "Can't write output dbn file \"", path, "\": ", e.getDescription().cStr());
  }
  return true;
}

}  // namespace

std::optional<std::string> open_input_file(const std::string& path, FilePtr& file) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  auto refuse = [fd](std::string reason) {
    ::close(fd);
    return std::optional<std::string>(std::move(reason));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(std::strerror(errno));
  file.reset(::fdopen(fd, "rb"));
  if (!file) return refuse(std::strerror(errno));
  return std::nullopt;
}

std::optional<std::string> segment_table_problem(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char head[4];
  if (!read_exactly(fd, head, sizeof head, 0)) return std::nullopt;  // the reader reports it
  const uint64_t count = uint64_t{little_endian(head)} + 1;
  if (count > kMaxSegments) return std::nullopt;
  std::vector<unsigned char> sizes(count * 4);
  if (!read_exactly(fd, sizes.data(), sizes.size(), 4)) return std::nullopt;
  // One word for the count and the first size, then whole words.
  const uint64_t table_bytes = (count / 2 + 1) * 8;
  uint64_t words = 0;
  for (uint64_t i = 0; i < count; ++i) words += little_endian(&sizes[i * 4]);
  const uint64_t file_bytes = static_cast<uint64_t>(st.st_size);
  if (file_bytes < table_bytes || words > (file_bytes - table_bytes) / 8) {
    return "the segment table announces " + std::to_string(words * 8) + " bytes of segments but the file holds " +
           std::to_string(file_bytes) + " bytes";
  }
  return std::nullopt;
}

bool replace_file_with_message(capnp::MessageBuilder& message, const std::string& path, char* err) {
  struct stat existing;
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return write_in_place(message, path, err);
  // A link stays a link: the file it leads to is the one replaced.
  std::string target;
  if (const int link_error = follow_links(path, target); link_error != 0) {
    return fail(err, "Can't open output dbn file \"", path, "\": ", std::strerror(link_error));
  }
  std::string temp_path;
  const int fd = create_temp_beside(target, temp_path);
  if (fd < 0) {
    const int open_error = errno;
    return fail(err, "Can't open output dbn file \"", path, "\": ", std::strerror(open_error));
  }
  auto discard = [&](const std::string& reason) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return fail(err, "Can't write output dbn file \"", path, "\": ", reason);
  };
  // The replacement keeps the permissions of the file it replaces.
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    const int mode_error = errno;
    return discard(std::strerror(mode_error));
  }
  try {
    capnp::writeMessageToFd(fd, message);
  } catch (const kj::Exception& e) {
    return discard(e.getDescription().cStr());
  }
  if (::fsync(fd) != 0) {
    const int sync_error = errno;
    return discard(std::strerror(sync_error));
  }
  if (::close(fd) != 0) {
    const int close_error = errno;
    ::unlink(temp_path.c_str());
    return fail(err, "Can't write output dbn file \"", path, "\": ", std::strerror(close_error));
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temp_path.c_str());
    return fail(err, "Can't write output dbn file \"", path, "\": ", std::strerror(rename_error));
  }
  return true;
}

}  // namespace dbn_merge::detail

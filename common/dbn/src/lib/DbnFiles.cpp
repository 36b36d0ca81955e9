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
  // hold; reading them is bounded by what the file holds. A merge reads its
  // inputs a few times over, so the bound is generous.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t words = static_cast<uint64_t>(st.st_size) / 8;
    options.traversalLimitInWords = std::max(kMinTraversalWords, words * kTraversalWordsPerFileWord);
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
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return write_in_place(message, path, err);
  }
  std::string temp_path;
  const int fd = create_temp_beside(path, temp_path);
  if (fd < 0) {
    const int open_error = errno;
    return fail(err, "Can't open output dbn file \"", path, "\": ", std::strerror(open_error));
  }
  auto discard = [&](const std::string& reason) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return fail(err, "Can't write output dbn file \"", path, "\": ", reason);
  };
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
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temp_path.c_str());
    return fail(err, "Can't write output dbn file \"", path, "\": ", std::strerror(rename_error));
  }
  return true;
}

}  // namespace dbn_merge::detail

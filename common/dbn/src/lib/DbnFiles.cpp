#include "common/dbn/src/lib/internal/DbnFiles"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/dbn/src/lib/internal/ErrorBuffer"

namespace dbn_merge::detail {

capnp::ReaderOptions dbn_reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~uint64_t{0};
  options.nestingLimit = 2147483647;
  return options;
}

namespace {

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

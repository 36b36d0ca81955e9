#include "common/dbn/src/lib/internal/DbnFiles"

#include <fcntl.h>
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

bool replace_file_with_message(capnp::MessageBuilder& message, const std::string& path, char* err) {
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

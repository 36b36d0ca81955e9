// One in-memory file per fuzz target for the whole run, rewritten with each
// input and reached by path like a real file, for readers that take a path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::fuzzing {

class MemInput {
 public:
  explicit MemInput(const char* name) : fd_(::memfd_create(name, 0)) {}

  // Replaces the file's contents with `data`; false if it could not.
  bool write(const uint8_t* data, size_t size) const {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace qv::fuzzing

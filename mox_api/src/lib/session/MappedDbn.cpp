#include "mox_api/src/lib/session/internal/MappedDbn"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/sys/Files"

namespace kivo::mox_api::session_internal {
namespace {

// Cap'n Proto's own bound on the segments of one message.
constexpr uint64_t kMaxSegments = 512;
// Words the merge may read per word of the file.
constexpr uint64_t kTraversalWordsPerFileWord = 64;

uint32_t word_at(const std::byte* data, size_t index) {
  uint32_t value = 0;
  std::memcpy(&value, data + index * 4, 4);
  return value;  // little-endian hosts only, as the stream form is
}

[[noreturn]] void refuse_map(const std::string& path, const std::string& why) {
  log_internal::throw_error("Fail to map file " + log_internal::double_quoted(path) + " for merging: " + why);
}

}  // namespace

std::optional<std::string> flat_message_problem(const std::byte* data, size_t length) {
  if (length % 8 != 0) return "its length " + std::to_string(length) + " is not a whole number of 8-byte words";
  if (length < 8) return std::string("it holds no segment table");
  const uint64_t count = uint64_t{word_at(data, 0)} + 1;
  if (count > kMaxSegments) return "its segment table announces " + std::to_string(count) + " segments";
  // The count and the sizes, padded to whole words.
  const uint64_t table_bytes = (count / 2 + 1) * 8;
  if (table_bytes > length) {
    return "its segment table of " + std::to_string(table_bytes) + " bytes does not fit in " +
           std::to_string(length) + " bytes";
  }
  uint64_t words = 0;
  for (uint64_t i = 0; i < count; ++i) words += word_at(data, 1 + i);
  if (words > (length - table_bytes) / 8) {
    return "its segment table announces " + std::to_string(words * 8) + " bytes of segments but the file holds " +
           std::to_string(length) + " bytes";
  }
  return std::nullopt;
}

MappedDbn::MappedDbn(const std::string& path) {
  // Without blocking: a FIFO named as an input would wait for a writer for
  // ever. Only a regular file holds a whole program that can be mapped.
  qv::RegularFile opened = qv::open_regular_file(path.c_str());
  if (opened.not_regular) refuse_map(path, "not a regular file");
  if (!opened.fd) {
    log_internal::throw_error("Can't open input dbn file " + log_internal::double_quoted(path) +
                              " for merging: " + std::strerror(opened.error));
  }
  fd_ = opened.fd.release();
  length_ = static_cast<size_t>(opened.size);
  // An empty file cannot be mapped (EINVAL).
  void* address = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (address == MAP_FAILED) {
    const int error = errno;
    ::close(fd_);
    refuse_map(path, std::strerror(error));
  }
  address_ = address;
  ::madvise(address_, length_, MADV_WILLNEED);
  const auto* bytes = static_cast<const std::byte*>(address_);
  if (std::optional<std::string> problem = flat_message_problem(bytes, length_)) {
    release();
    refuse_map(path, *problem);
  }
  capnp::ReaderOptions options;
  // Reading is bounded by the file's size, as the merge library bounds its
  // own file inputs: a small file could otherwise point many times at the
  // same large list and make the merge walk it without end. Real programs
  // are read a few times over.
  options.traversalLimitInWords = (length_ / 8) * kTraversalWordsPerFileWord;
  options.nestingLimit = 2147483647;
  kj::ArrayPtr<const capnp::word> words(static_cast<const capnp::word*>(address_), length_ / 8);
  // The root pointer is checked here; what lies behind it is the merge's
  // to read, which turns what it cannot read into its own error.
  try {
    reader_.emplace(words, options);
    root_ = reader_->getRoot<dbn2_0_0::DbnMain>();
  } catch (const kj::Exception& e) {
    release();
    refuse_map(path, e.getDescription().cStr());
  }
}

MappedDbn::~MappedDbn() { release(); }

void MappedDbn::release() {
  reader_.reset();
  if (address_ != nullptr) ::munmap(address_, length_);
  address_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kivo::mox_api::session_internal

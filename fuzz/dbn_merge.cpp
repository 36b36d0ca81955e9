// The merge library on arbitrary files: the file forms of the merge (one
// input, and the same input twice with linking on), then the file helpers on
// whatever reads back. No exception may leave a merge; reading a file that
// Cap'n Proto cannot parse raises its exception, which is the helpers'
// documented behaviour.
#include <sys/mman.h>
#include <unistd.h>

#include <capnp/message.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbn/dbn_merging"
#include "dbn/dbn_metadata"
#include "dbn/dbn_utils"

namespace {

// One in-memory file for the whole run, reached by path like a real one.
int input_fd() {
  static const int fd = ::memfd_create("dbn_merge_fuzz_input", 0);
  return fd;
}

bool write_input(const uint8_t* data, size_t size) {
  const int fd = input_fd();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

const std::string& output_path() {
  static const std::string path = "/tmp/dbn_merge_fuzz_" + std::to_string(::getpid()) + ".dbn";
  return path;
}

void use_helpers(const std::string& path, char* err) {
  try {
    dbn_utils::DbnBuilderObject obj;
    if (!dbn_utils::read_dbn(obj, path, err)) return;
    (void)dbn_metadata::lookup(obj.root.getTopoInfo()[0].asReader(), "key");
    capnp::MallocMessageBuilder stripped;
    dbn_utils::strip_segments(obj.root.asReader(), stripped);
    (void)dbn_utils::append_pmu_init_data(obj.root, 0x1234, 64, err);
  } catch (const kj::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_input(data, size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(input_fd());
  char err[1024];
  (void)dbn_merge::edit(path, output_path(), err, nullptr);
  dbn_merge::dbn_merging_options linked;
  linked.modular_link = true;
  (void)dbn_merge::merge(path, path, output_path(), err, &linked);
  use_helpers(path, err);
  ::unlink(output_path().c_str());
  return 0;
}

// The merge library on arbitrary files: the file forms of the merge (one
// input; the same input twice with linking on; one input with HBM reserved
// for artifacts, so that the bitfile priority order walks its schedules, and
// symbol-init data moved to DDR), then the file helpers on whatever reads
// back. No exception may leave a merge; reading a file that
// Cap'n Proto cannot parse raises its exception, which is the helpers'
// documented behaviour.
#include <unistd.h>

#include <capnp/message.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbn/dbn_merging"
#include "dbn/dbn_metadata"
#include "dbn/dbn_utils"
#include "fuzz/MemInput.h"

namespace {

const qv::fuzzing::MemInput& input() {
  static const qv::fuzzing::MemInput in("dbn_merge_fuzz_input");
  return in;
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
  if (!input().write(data, size)) return 0;
  const std::string path = input().path();
  char err[1024];
  (void)dbn_merge::edit(path, output_path(), err, nullptr);
  dbn_merge::dbn_merging_options linked;
  linked.modular_link = true;
  (void)dbn_merge::merge(path, path, output_path(), err, &linked);
  dbn_merge::dbn_merging_options placed;
  placed.hbm_bytes_for_artifacts = uint64_t{1} << 30;
  placed.migrate_syminit_to_ddr = true;
  (void)dbn_merge::merge_dbns({path}, output_path(), err, &placed);
  use_helpers(path, err);
  ::unlink(output_path().c_str());
  return 0;
}

// The session's reading of a registered DBN at initialisation: the file is
// mapped, its length and segment table are checked and it is read in place;
// what reads is merged alone under the session's per-program options, as the
// session's merge does. Refusals are the session's exceptions.
#include <capnp/message.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "dbn/dbn_merging"
#include "fuzz/MemInput.h"
#include "mox_api/src/lib/session/internal/MappedDbn"

namespace {

const qv::fuzzing::MemInput& input() {
  static const qv::fuzzing::MemInput in("session_dbn_input");
  return in;
}

dbn_merge::dbn_merging_options session_options() {
  dbn_merge::dbn_merging_options options;
  options.main_schedule_names[0] = "__main__";
  options.name_prefixes[0] = "dbn_0_";
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!input().write(data, size)) return 0;
  try {
    kivo::mox_api::session_internal::MappedDbn mapped(input().path());
    std::vector<dbn2_0_0::DbnMain::Reader> inputs{mapped.root()};
    capnp::MallocMessageBuilder merged;
    char error[1024];
    const dbn_merge::dbn_merging_options options = session_options();
    (void)dbn_merge::merge_dbns(inputs, merged.initRoot<dbn2_0_0::DbnMain>(), error, &options);
  } catch (const std::runtime_error&) {
  }
  return 0;
}

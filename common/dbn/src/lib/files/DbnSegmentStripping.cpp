// A copy of a DBN without segment data.
#include <capnp/message.h>

#include "dbn/dbn_utils"

namespace dbn_utils {

void strip_segments(dbn2_0_0::DbnMain::Reader input, capnp::MessageBuilder& output) {
  // Dropped parts leave holes in the scratch message; the final copy into
  // `output` takes only what is still referenced.
  capnp::MallocMessageBuilder scratch(1024, capnp::AllocationStrategy::GROW_HEURISTICALLY);
  scratch.setRoot(input);
  auto root = scratch.getRoot<dbn2_0_0::DbnMain>();
  for (auto topo : root.getTopoInfo()) {
    for (auto vsnode : topo.getVsnodeInfo()) vsnode.disownSegments();
    topo.disownSymbols();
    if (topo.hasAuxInfo()) topo.getAuxInfo().disownPayload();
    topo.disownReservedPtr3();
    topo.disownReservedPtr2();
    topo.setHbmInterleaveMode(dbn2_0_0::DbnHbmInterleaveMode::NONE);
  }
  output.setRoot(root.asReader());
}

}  // namespace dbn_utils

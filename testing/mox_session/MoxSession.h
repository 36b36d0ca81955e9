// A started expert-model session for tests and benchmarks, as initialisation
// leaves it: the programs registered with the session, merged with the merge
// options their registration built, a runtime started on the merged program
// (first fit; mock mode or the simulated device) and installed as the
// session's, and the memory manager over its allocator.
//
//   auto manager = qv::testing::mox::StartMoxSession({{path}}, dir + "/merged.dbn", true);
//   ASSERT_TRUE(manager.is_ok());
//   (*manager)->total_ddr_bytes_allocated();
//
// Session state is process-wide and set once: call it inside a child
// (qv::testing::RunInChild) or once per process. The manager, like the
// session's runtime, lives until the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivo/mox_api/MoxMemoryManager"
#include "qvbase/types/Result"

namespace qv::testing::mox {

// One program to register: its path and what registration records of it.
struct MoxProgram {
  std::string path;
  uint32_t lvu_count = 1;
  uint32_t device_symbol_count = 0;
};

// The runtime takes the configured checkpoint_loading_threads as its caller
// queues and tensor_loading_threads as its worker threads. The chip
// generation is fixed to `arch` unless one is fixed already. With
// `with_memcopy` the session's memory-copy program is established after the
// programs are registered (as for a swappable model: the configured
// memcopy_bundle_path must hold it) and merged with them.
[[nodiscard]] qv::Result<kivo::mox_api::MoxMemoryManager*> StartMoxSession(const std::vector<MoxProgram>& programs,
                                                            const std::string& merged_path, bool mock,
                                                            const std::string& arch = "qv4",
                                                            bool with_memcopy = false);

// The same for programs registered already (program objects constructed
// as callers construct them, the memory-copy program they established):
// every registered DBN merged, in registration order.
[[nodiscard]] qv::Result<kivo::mox_api::MoxMemoryManager*> StartRegisteredMoxSession(const std::string& merged_path,
                                                                      bool mock);

}  // namespace qv::testing::mox

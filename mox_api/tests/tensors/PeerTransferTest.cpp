// A sliced view sent from the session's runtime to a second runtime of the
// same process through the simulated device's mailbox.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "mox_api/tests/tensors/TensorsFixture.h"

namespace kivo::mox_api::test {
namespace {

// Tries the loader's own search path first, then the test binary directory. RTLD_GLOBAL makes the
// library's symbols visible to libraries loaded later, and the handle is never closed, so it stays
// loaded for the life of the process.
void LoadSimulatedDevice() {
  if (dlopen("libc_zunta_runtime.so", RTLD_NOW | RTLD_GLOBAL) != nullptr) return;
  if (const char* dir = std::getenv("QV_TEST_BINARY_DIR")) {
    dlopen((std::string(dir) + "/lib/libc_zunta_runtime.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  }
}

// The two runtimes differ only in their rank, which is also the number the other side uses for
// them as a peer.
runtime::KivoRuntimeParameters Params(int rank) {
  runtime::KivoRuntimeParameters params;
  params.num_queues = 2;
  params.num_worker_threads = 2;
  params.dynamic_rank = rank;
  params.allocator_type = runtime::memory_management::BlockAllocatorType::kFirstFitBlockAllocator;
  return params;
}

TEST(PeerTransferTest, SlicedViewArrivesWhole) {
  fx::TempDir dir;
  // The merged program, written once by a session on it.
  ExpectPassesInChild([&] { StartDevice(dir); });
  // A second child, because session state is process-wide: nothing of the first child's session is
  // left but merged.dbn on disk.
  ExpectPassesInChild([&] {
    if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
    LoadSimulatedDevice();
    const std::string merged = dir.File("merged.dbn");
    auto started = runtime::KivoRuntime::initialize(merged, global_session.profiler(), false, Params(0));
    ASSERT_TRUE(started.is_ok()) << Message(*started.error());
    auto& [allocator, first] = *started;
    // The session takes over the first runtime and its allocator, while the second pair stays
    // owned by `other`, which must outlive the references taken below.
    ASSERT_TRUE(global_session.install_runtime(std::move(allocator), std::move(first)).is_ok());
    auto other = runtime::KivoRuntime::initialize(merged, global_session.profiler(), false, Params(1));
    ASSERT_TRUE(other.is_ok()) << Message(*other.error());
    runtime::KivoAllocator& second_allocator = *other->first;
    runtime::KivoRuntime& second = *other->second;
    // Both identifiers must exist before either side can add the other as its peer.
    auto first_id = global_session->create_local_communicator();
    auto second_id = second.create_local_communicator();
    ASSERT_TRUE(first_id.is_ok()) << Message(*first_id.error());
    ASSERT_TRUE(second_id.is_ok()) << Message(*second_id.error());
    auto added = global_session->add_peer(1, *second_id, 0, nullptr);
    ASSERT_TRUE(added.is_ok()) << Message(*added.error());
    runtime::KivoEventHandle event = second.create_event_handle();
    ASSERT_TRUE(second.add_peer(0, *first_id, 0, &event).is_ok());
    // The second runtime's peer setup is waited for before it receives anything.
    second.wait_event(event);

    ViewFixture f(Stack(3, 64, 32));
    MoxTensor view = f.View({{}, {}, {}});
    std::vector<std::byte> written(3 * 64 * 32 * 4);
    // The i / 97 term breaks the 256-byte period of i * 13, so that bytes taken from a wrong
    // offset are likely to show.
    for (size_t i = 0; i < written.size(); ++i) written[i] = std::byte(static_cast<uint8_t>(i * 13 + i / 97));
    ASSERT_TRUE(view.copy_from_host(written.data(), written.size()).is_ok());
    // Experts 0 and 2, rows 4 to 11, all 32 columns: 2 * 8 * 32 * 4 = 2048 bytes.
    std::vector<Slice> cut = {{0, 3, 2, 0, false}, {4, 12, 1, 0, false}, {0, 32, 1, 0, false}};
    auto part = view.slice(cut);
    ASSERT_TRUE(part.is_ok());
    std::vector<std::byte> expected(2 * 8 * 32 * 4);
    // The host read of the same view is the reference the transfer is compared with.
    ASSERT_TRUE(part->copy_to_host(expected.data(), expected.size()).is_ok());

    // The receiver needs no view: a flat byte tensor of the same size, in the pool of the view's
    // first component.
    auto target = second_allocator.allocate_tensor(runtime::TensorLayout::contiguous_layout(
        std::vector<uint64_t>{expected.size()}, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM,
        part->component_tensors().begin()->second.layout->shard_pools[0]));
    ASSERT_TRUE(target.is_ok());
    // The mailbox carries one message per region: the receiver lists the same
    // two regions (one per selected expert).
    std::vector<runtime::RegionList> to = {*runtime::RegionList::region_list(target->allocations[0])};
    // Full rows make each expert's part one contiguous run, so the regions are bytes 0 to 1023 and
    // 1024 to 2047.
    to[0].regions = {{0, expected.size() / 2}, {expected.size() / 2, expected.size() / 2}};
    // Sender and receiver run on one thread, so the send has to return before its receive is
    // posted. Both name tag 7.
    ASSERT_TRUE(part->send(1, 7).is_ok());
    auto received = second.recv(to, 0, 7);
    ASSERT_TRUE(received.is_ok()) << qv::format("{}", *received.error());
    std::vector<std::byte> arrived = second.get_bytes(*target->allocations[0], 0, nullptr);
    // Only the view's 2048 bytes count, whatever the size of the allocation.
    arrived.resize(expected.size());
    EXPECT_EQ(arrived, expected);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

// Bytes through the swappers and the fill and checksum programs on the
// simulated device, which runs the memory-copy program's sections itself:
// "memcopy_copy" copies each stream's n blocks from its read tensor to its
// written one, "memcopy_fill" writes the node's 8-byte fill value over each
// stream, "memcopy_checksum" adds each stream's 64-bit words into the node's
// 8-byte result. A test section hook, when installed, plays the sections
// instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbn/dbn_merging"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MemoryBlockOperations"
#include "mox_api/tests/memcopy/DeviceChunks.h"
#include "mox_api/tests/memcopy/MemCopyFixture.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"

namespace kivo::mox_api::test {
namespace {

// A swapper over HBM chunks of node 0, (pool, blocks) each, with its DDR and
// HBM memory made from the session's allocator.
std::optional<MemCopySchedule> ReadySwapper(const MemCopyApp& app,
                                            std::initializer_list<std::pair<unsigned char, uint64_t>> chunks) {
  runtime::CoAllocationLayoutBuilder builder;
  for (auto [pool, blocks] : chunks) (void)builder.reserve_memory(CopySlicing::hbm_key(0, pool), blocks * 512);
  auto swapper = app.create_swapper(*std::move(builder).build(), nullptr);
  MoxMemoryManager manager(global_session.allocator());
  qv::Result<void> ready = swapper.is_ok() ? swapper->ensure_ddr_allocation(manager) : qv::Error("no swapper");
  if (ready.is_ok()) ready = swapper->ensure_hbm_allocation(manager);
  if (!swapper.is_ok() || !ready.is_ok()) {
    ADD_FAILURE() << AllMessages(swapper.is_ok() ? *ready.error() : *swapper.error());
    return std::nullopt;
  }
  return std::move(*swapper);
}

TEST(DeviceBytesTest, SwapperCopiesBothWaysAndFillWritesEveryBlock) {
  for (uint32_t chips : {1u, 2u}) {
    SCOPED_TRACE(chips);
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      const MemCopyApp app = InstallMemCopyProgram(mx::MakeMemCopyProgram(Chips(chips)), chips, dir, false);
      static ZuntaSimHooks sim;
      ASSERT_TRUE(sim.find());

      // 40 blocks in pool 0 and 3 blocks in pool 9 of every chip.
      runtime::CoAllocationLayoutBuilder builder;
      for (unsigned v = 0; v < chips; ++v) {
        (void)builder.reserve_memory(CopySlicing::hbm_key(v, 0), 40 * 512);
        (void)builder.reserve_memory(CopySlicing::hbm_key(v, 9), 3 * 512);
      }
      const auto layout = std::move(builder).build();
      auto& allocator = global_session.allocator();
      MoxMemoryManager manager(allocator);
      auto swapper = app.create_swapper(*layout, nullptr);
      ASSERT_TRUE(swapper.is_ok()) << qv::format("{}", *swapper.error());
      ASSERT_TRUE(swapper->ensure_ddr_allocation(manager).is_ok());
      ASSERT_TRUE(swapper->ensure_hbm_allocation(manager).is_ok());
      const auto& ddr = *swapper->ddr_swap->allocation;
      const auto& hbm = *swapper->hbm_allocation;

      WriteChunks(sim, ddr, 5, false);
      const auto pattern = ReadChunks(sim, ddr);
      ASSERT_TRUE(swapper->transfer_to_hbm().is_ok());
      EXPECT_EQ(ReadChunks(sim, hbm), pattern);
      WriteChunks(sim, ddr, 0, true);
      ASSERT_TRUE(swapper->transfer_to_ddr().is_ok());
      EXPECT_EQ(ReadChunks(sim, ddr), pattern);

      auto ops = app.create_memory_block_ops(layout->spec);
      ASSERT_TRUE(ops.is_ok()) << qv::format("{}", *ops.error());
      ASSERT_TRUE(ops->ensure_allocations(manager).is_ok());
      const uint64_t value = 0x0123456789abcdefull;
      ASSERT_TRUE(ops->fill(swapper->hbm_allocation, value).is_ok());
      ExpectChunksFilledWith(sim, hbm, value);

      auto sum = ops->checksum(swapper->hbm_allocation);
      ASSERT_TRUE(sum.is_ok()) << qv::format("{}", *sum.error());
      EXPECT_EQ(*sum, FilledChecksum(*ops, value));
    });
  }
}

// A failed run names its direction; the copy into DDR lets go of HBM all the
// same.
TEST(DeviceBytesTest, FailedRunsNameTheirDirection) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp app = InstallMemCopyProgram(mx::MakeMemCopyProgram(Chips(1)), 1, dir, false);
    static ZuntaSimHooks sim;
    ASSERT_TRUE(sim.find());
    auto swapper = ReadySwapper(app, {{0, 100}});
    ASSERT_TRUE(swapper.has_value());
    ASSERT_EQ(swapper->num_slices, 1u);

    sim.zunta_sim_fail_runs(global_session->device_context(), nullptr, 1);
    auto in = swapper->transfer_to_hbm();
    ASSERT_FALSE(in.is_ok());
    EXPECT_EQ(AllMessages(*in.error()).rfind("transfering to HBM <- ", 0), 0u)
        << AllMessages(*in.error());
    sim.zunta_sim_fail_runs(global_session->device_context(), nullptr, 1);
    auto out = swapper->transfer_to_ddr();
    ASSERT_FALSE(out.is_ok());
    EXPECT_EQ(AllMessages(*out.error()).rfind("running HBM => DDR memcopy <- ", 0), 0u) << AllMessages(*out.error());
    auto held = swapper->to_ddr.schedule->coallocation(swapper->to_ddr.hbm_plan);
    EXPECT_TRUE(!held.is_ok() || *held == nullptr);
    EXPECT_TRUE(swapper->transfer_to_hbm().is_ok());
  });
}

// A memory-copy program whose stream has no length argin is one the device
// cannot run: the runtime's start reports it, and the process goes on.
TEST(DeviceBytesTest, AProgramTheDeviceCannotReadFailsTheStart) {
  fx::TempDir dir;
  fx::Program program = mx::MakeMemCopyProgram(Chips(1));
  program.argins[0].name = "length";
  const std::string path = dir.File(mx::MemCopyFileName("qv4", 1, 1));
  fx::WriteProgram(program, path);
  ExpectPassesInChild([&] {
    if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
    LoadSimulatedDevice();
    auto started = runtime::KivoRuntime::initialize(path, global_session.profiler(), false, {});
    ASSERT_FALSE(started.is_ok());
    EXPECT_NE(AllMessages(*started.error()).find("Unable to create runtime session"), std::string::npos)
        << AllMessages(*started.error());
  });
}

int CountSection(zunta_context_t, const char*, uint32_t, uint32_t, const zunta_sim_argin_s*, uint64_t, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

// An installed section hook plays every section instead of the device: it
// sees each instruction of the copy, and nothing moves until it is removed.
TEST(DeviceBytesTest, AnInstalledHookPlaysTheSectionsInstead) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp app = InstallMemCopyProgram(mx::MakeMemCopyProgram(Chips(1)), 1, dir, false);
    static ZuntaSimHooks sim;
    ASSERT_TRUE(sim.find());
    auto swapper = ReadySwapper(app, {{2, 24}});
    ASSERT_TRUE(swapper.has_value());
    WriteChunks(sim, *swapper->ddr_swap->allocation, 9, false);
    const auto pattern = ReadChunks(sim, *swapper->ddr_swap->allocation);

    static int played = 0;
    sim.zunta_sim_set_section_hook(CountSection, &played);
    ASSERT_TRUE(swapper->transfer_to_hbm().is_ok());
    EXPECT_EQ(played, static_cast<int>(mx::kMemCopyPools));
    EXPECT_NE(ReadChunks(sim, *swapper->hbm_allocation), pattern);
    sim.zunta_sim_set_section_hook(nullptr, nullptr);
    ASSERT_TRUE(swapper->transfer_to_hbm().is_ok());
    EXPECT_EQ(ReadChunks(sim, *swapper->hbm_allocation), pattern);
  });
}

const runtime::memory_management::MemoryAllocation& ChunkOf(const runtime::CoAllocation& allocation,
                                                   const runtime::PoolWithId& key) {
  return *allocation.allocations.at(allocation.chunk_index.at(key));
}

// `size` bytes of a pattern at `offset` of a chunk on node 0.
void WriteWindow(ZuntaSimHooks& sim, const runtime::memory_management::MemoryAllocation& chunk, uint64_t offset,
                 uint64_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + i / 4093);
  ASSERT_EQ(sim.zunta_sim_write_memory(0, chunk.address() + offset, bytes.data(), size), ZUNTA_SUCCESS);
}

// Every byte of each HBM chunk of node 0 against its DDR staging chunk, read
// piece by piece; returns the pieces that differ. Pieces that fit in the
// cache keep comparing gigabytes quick.
int DifferingPieces(ZuntaSimHooks& sim, const runtime::CoAllocation& hbm, const runtime::CoAllocation& ddr,
                    std::initializer_list<unsigned char> pools) {
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  std::vector<uint8_t> a(kPiece);
  std::vector<uint8_t> b(kPiece);
  int differing = 0;
  for (unsigned char pool : pools) {
    const auto& from = ChunkOf(hbm, CopySlicing::hbm_key(0, pool));
    const auto& to = ChunkOf(ddr, CopySlicing::ddr_key(0, pool));
    EXPECT_EQ(from.size(), to.size());
    for (uint64_t at = 0; at < from.size(); at += kPiece) {
      const uint64_t n = std::min(kPiece, from.size() - at);
      EXPECT_EQ(sim.zunta_sim_read_memory(0, from.address() + at, a.data(), n), ZUNTA_SUCCESS);
      EXPECT_EQ(sim.zunta_sim_read_memory(0, to.address() + at, b.data(), n), ZUNTA_SUCCESS);
      if (std::memcmp(a.data(), b.data(), n) != 0) ++differing;
    }
  }
  return differing;
}

// Several slices on the device: pool 0 holds 6,291,473 blocks (two slices of
// 3,145,737 that share one block) and pool 5 holds 40, in segments large
// enough for them. Device memory is made only where it is written, so
// windows of pattern stand in for the 3 GiB and the rest stays zero; both
// directions are then compared whole, and the copies make pages only where
// there are bytes to copy.
TEST(DeviceBytesTest, SeveralSlicesAreCopiedByteExactBothWays) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    mx::MemCopyProgramOptions options = Chips(1);
    options.segment_bytes = uint64_t{7} << 29;
    const MemCopyApp app = InstallMemCopyProgram(mx::MakeMemCopyProgram(options), 1, dir, false);
    static ZuntaSimHooks sim;
    ASSERT_TRUE(sim.find());
    const uint64_t blocks = uint64_t{CopySlicing::kMaxSliceBlocks} + 1;
    const uint64_t bytes = blocks * 512;
    auto swapper = ReadySwapper(app, {{0, blocks}, {5, 40}});
    ASSERT_TRUE(swapper.has_value());
    ASSERT_EQ(swapper->num_slices, 2u);
    const auto& ddr = *swapper->ddr_swap->allocation;
    const auto& hbm = *swapper->hbm_allocation;
    const auto& ddr0 = ChunkOf(ddr, CopySlicing::ddr_key(0, 0));
    const auto& hbm0 = ChunkOf(hbm, CopySlicing::hbm_key(0, 0));
    // The second slice starts at the first slice's last block.
    const uint64_t second = 3'145'736 * uint64_t{512};
    const uint64_t window = 200'000;

    const uint64_t pages_before = sim.zunta_sim_memory_pages(0);
    for (uint64_t offset : {uint64_t{0}, second - window / 2, bytes / 2 + 777, bytes - window}) {
      WriteWindow(sim, ddr0, offset, window, static_cast<uint8_t>(offset));
    }
    WriteWindow(sim, ChunkOf(ddr, CopySlicing::ddr_key(0, 5)), 0, 40 * 512, 77);
    const uint64_t pages_written = sim.zunta_sim_memory_pages(0) - pages_before;
    ASSERT_TRUE(swapper->transfer_to_hbm().is_ok());
    EXPECT_EQ(DifferingPieces(sim, hbm, ddr, {0, 5}), 0);
    // Each page written maps onto at most two pages of the other side.
    EXPECT_LE(sim.zunta_sim_memory_pages(0) - pages_before, 3 * pages_written);

    // The other way: new bytes in HBM, and the DDR windows zeroed.
    for (uint64_t offset : {second + 4096, bytes - 3 * window}) {
      WriteWindow(sim, hbm0, offset, window, static_cast<uint8_t>(offset + 1));
    }
    const std::vector<uint8_t> zeros(window);
    for (uint64_t offset : {uint64_t{0}, second - window / 2}) {
      ASSERT_EQ(sim.zunta_sim_write_memory(0, ddr0.address() + offset, zeros.data(), window), ZUNTA_SUCCESS);
    }
    EXPECT_NE(DifferingPieces(sim, hbm, ddr, {0}), 0);
    ASSERT_TRUE(swapper->transfer_to_ddr().is_ok());
    EXPECT_EQ(DifferingPieces(sim, hbm, ddr, {0, 5}), 0);
  });
}

// What a recording hook saw of pool 0 of node 0 in each run: the address
// and length argins of its streams, hbm side then ddr side.
struct PoolZeroRuns {
  std::map<uint32_t, std::pair<bool, uint32_t>> address_argins;  // lo id -> (hbm side, stream)
  std::map<uint32_t, uint32_t> length_argins;                     // id -> stream
  std::vector<std::array<uint64_t, 8>> addresses;                 // per run: hbm 0..3, ddr 0..3
  std::vector<std::array<uint32_t, 4>> lengths;
};

PoolZeroRuns& pool_zero_runs() {
  static PoolZeroRuns runs;
  return runs;
}

void DescribePoolZero(const fx::Program& p) {
  PoolZeroRuns& runs = pool_zero_runs();
  for (unsigned s = 0; s < 4; ++s) {
    const std::string key = "_0_0_" + std::to_string(s);
    for (uint32_t id = 0; id < p.argins.size(); ++id) {
      if (p.argins[id].name == "len" + key) runs.length_argins[id] = s;
    }
    for (const auto& schedule : p.schedules) {
      for (const auto& call : schedule.section_calls) {
        for (const auto& arg : call.args) {
          const std::string& name = p.symbols[arg.symbol].name;
          if (name == "hbm" + key || name == "ddr" + key) runs.address_argins[arg.argin_id_lo] = {name[0] == 'h', s};
        }
      }
    }
  }
}

// Records the instruction of pool 0 without touching memory.
int RecordPoolZero(zunta_context_t, const char*, uint32_t, uint32_t, const zunta_sim_argin_s* argins, uint64_t count,
                   void*) {
  PoolZeroRuns& runs = pool_zero_runs();
  std::map<uint32_t, uint32_t> values;
  for (uint64_t i = 0; i < count; ++i) values[argins[i].id] = argins[i].value;
  std::array<uint64_t, 8> addresses{};
  bool pool_zero = false;
  for (const auto& [lo, side] : runs.address_argins) {
    auto found = values.find(lo);
    if (found == values.end()) continue;
    pool_zero = true;
    addresses[(side.first ? 0 : 4) + side.second] = found->second | (uint64_t{values[lo + 1]} << 32);
  }
  if (!pool_zero) return 0;
  std::array<uint32_t, 4> lengths{};
  for (const auto& [id, stream] : runs.length_argins) lengths[stream] = values[id];
  runs.addresses.push_back(addresses);
  runs.lengths.push_back(lengths);
  return 0;
}

// Three slices of 6,291,472 blocks (9 GiB) in pool 0, address space only: a
// recording hook checks that each run of each direction gets the next
// slice's stream addresses and the slicing's stream lengths; device memory
// is never touched, and the copy into DDR ends holding no HBM.
TEST(DeviceBytesTest, EachRunGetsTheNextSliceOfEveryStream) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    mx::MemCopyProgramOptions options = Chips(1);
    options.segment_bytes = uint64_t{10} << 30;
    const fx::Program program = mx::MakeMemCopyProgram(options);
    const MemCopyApp app = InstallMemCopyProgram(program, 1, dir, false);
    static ZuntaSimHooks sim;
    ASSERT_TRUE(sim.find());
    DescribePoolZero(program);
    auto swapper = ReadySwapper(app, {{0, 3 * uint64_t{CopySlicing::kMaxSliceBlocks}}});
    ASSERT_TRUE(swapper.has_value());
    ASSERT_EQ(swapper->num_slices, 3u);
    const uint64_t pages = sim.zunta_sim_memory_pages(0);
    sim.zunta_sim_set_section_hook(RecordPoolZero, nullptr);
    ASSERT_TRUE(swapper->transfer_to_ddr().is_ok());
    ASSERT_TRUE(swapper->transfer_to_hbm().is_ok());
    sim.zunta_sim_set_section_hook(nullptr, nullptr);

    const auto& info = swapper->to_hbm.slicing.pools.front();
    const std::array<uint32_t, 4> streams = info.stream_blocks;
    EXPECT_EQ(streams, (std::array<uint32_t, 4>{16, 2097152, 2097152, 2097152}));
    const uint64_t bases[2] = {ChunkOf(*swapper->hbm_allocation, CopySlicing::hbm_key(0, 0)).address(),
                               ChunkOf(*swapper->ddr_swap->allocation, CopySlicing::ddr_key(0, 0)).address()};
    const PoolZeroRuns& runs = pool_zero_runs();
    ASSERT_EQ(runs.addresses.size(), 6u);
    for (size_t r = 0; r < runs.addresses.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(runs.lengths[r], streams);
      uint64_t offset = (r % 3) * uint64_t{info.blocks_per_slice} * 512;
      for (unsigned s = 0; s < 4; ++s) {
        EXPECT_EQ(runs.addresses[r][s], bases[0] + offset);
        EXPECT_EQ(runs.addresses[r][4 + s], bases[1] + offset);
        offset += uint64_t{streams[s]} * 512;
      }
    }
    EXPECT_EQ(sim.zunta_sim_memory_pages(0), pages);
    auto held = swapper->to_ddr.schedule->coallocation(swapper->to_ddr.hbm_plan);
    EXPECT_TRUE(held.is_ok() && *held == nullptr);
  });
}

// Through the swapper of HBM chunks in pools 0 and 7 of node 0 and the
// fill and checksum programs of `app`: the bytes go both ways unchanged,
// and the checksum of a fill is the fill's.
void ExpectBytesMoveAndCheck(const MemCopyApp& app) {
  static ZuntaSimHooks sim;
  ASSERT_TRUE(sim.find());
  auto swapper = ReadySwapper(app, {{0, 40}, {7, 100}});
  ASSERT_TRUE(swapper.has_value());
  const auto& ddr = *swapper->ddr_swap->allocation;
  const auto& hbm = *swapper->hbm_allocation;
  WriteChunks(sim, ddr, 11, false);
  const auto pattern = ReadChunks(sim, ddr);
  auto in = swapper->transfer_to_hbm();
  ASSERT_TRUE(in.is_ok()) << AllMessages(*in.error());
  EXPECT_EQ(ReadChunks(sim, hbm), pattern);
  WriteChunks(sim, ddr, 0, true);
  ASSERT_TRUE(swapper->transfer_to_ddr().is_ok());
  EXPECT_EQ(ReadChunks(sim, ddr), pattern);

  auto ops = app.create_memory_block_ops(swapper->hbm_spec);
  ASSERT_TRUE(ops.is_ok()) << AllMessages(*ops.error());
  MoxMemoryManager manager(global_session.allocator());
  ASSERT_TRUE(ops->ensure_allocations(manager).is_ok());
  const uint64_t value = 0x8000000100000003ull;
  auto filled = ops->fill(swapper->hbm_allocation, value);
  ASSERT_TRUE(filled.is_ok()) << AllMessages(*filled.error());
  ExpectChunksFilledWith(sim, hbm, value);
  uint64_t words = 0;
  for (const auto& [name, attribute] : ops->slicing.get_host_attributes(app.prefix)) {
    words += static_cast<uint64_t>(attribute.value) * 64;
  }
  const uint64_t node = value * words;
  const uint32_t a = static_cast<uint32_t>(node);
  const uint32_t b = a + static_cast<uint32_t>(node >> 32);
  auto sum = ops->checksum(swapper->hbm_allocation);
  ASSERT_TRUE(sum.is_ok()) << AllMessages(*sum.error());
  EXPECT_EQ(*sum, (uint64_t{b} << 32) | a);
}

// A model program and the memory-copy program registered as the session
// registers them; the memory-copy program comes second, under "dbn_1_".
const MemCopyApp* RegisterWithModel(const fx::TempDir& dir) {
  const std::string model = dir.File("model.dbn");
  WriteSessionProgram(model);
  mx::WriteMemCopyProgram(Chips(1), dir.File(mx::MemCopyFileName("qv4", 1, 1)));
  global_session.config_mutable().memcopy_bundle_path = dir.path();
  EXPECT_TRUE(global_session.add_dbn(model, 1, 1, "qv4", qv::nullopt).is_ok());
  auto established = global_session.establish_memcopy_dbn(true);
  EXPECT_TRUE(established.is_ok()) << AllMessages(*established.error());
  const MemCopyApp* app = global_session.get_memcopy_app();
  EXPECT_TRUE(app != nullptr && app->prefix == "dbn_1_");
  return app;
}

// The memory-copy program merged after a model program by the session's
// registration and merge, then started on the simulated device: the device
// finds its sections under the merged names, and the copy schedules
// (create_schedule through the swapper) and the fill and checksum programs
// under the program's prefix move and check the bytes.
TEST(DeviceBytesTest, MergedProgramRunsUnderItsPrefix) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp* app = RegisterWithModel(dir);
    ASSERT_NE(app, nullptr);
    const auto registered = global_session.registrations();
    const std::string merged = dir.File("merged.dbn");
    std::string error(4096, '\0');
    ASSERT_TRUE(dbn_merge::merge_dbns(registered.dbn_paths, merged, error.data(), &registered.merge_options))
        << error.c_str();
    InstallRuntime(merged, false);
    ExpectBytesMoveAndCheck(*app);
  });
}

// The session's own start-up: merged, stripped of symbols and segment data,
// and the device created on "combined_stripped.dbn". The device finds the
// kernels' tensors by their argins' names, so copies, fill and checksum run.
TEST(DeviceBytesTest, SessionStartedOnTheStrippedProgramRunsTheKernels) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    for (const char* name : {"SLURM_TMPDIR", "PMI_SIZE", "PMI_RANK"}) unsetenv(name);
    UseSimulatedDevice();
    const MemCopyApp* app = RegisterWithModel(dir);
    ASSERT_NE(app, nullptr);
    qv::Result<MoxMemoryManager> started = global_session.initialize(-1, -1);
    ASSERT_TRUE(started.is_ok()) << AllMessages(*started.error());
    ASSERT_TRUE(std::filesystem::exists("./_out/combined_stripped.dbn"));
    ExpectBytesMoveAndCheck(*app);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

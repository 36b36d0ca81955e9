// Bytes through the swappers and the fill program on the simulated device.
// The device knows nothing of the memory-copy program's sections, so a test
// section hook plays them, keyed on the fixture's own argins (the program is
// installed unmerged): "memcopy_copy" copies each stream's n blocks from its
// read tensor to its written one, "memcopy_fill" writes the node's 8-byte
// fill value over each stream, "memcopy_checksum" adds each stream's 64-bit
// words into the node's 8-byte result (the node's first call, its pool 0,
// starts from 0).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MemoryBlockOperations"
#include "mox_api/tests/memcopy/MemCopyFixture.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"

namespace kivo::mox_api::test {
namespace {

struct AddressArgin {
  std::string tensor;
  uint32_t vsnode = 0;
  uint32_t hi = 0;
  bool written = false;
};

// What the hook knows of the program: its address argins by low id and its
// stream-length argins by name.
struct DeviceProgram {
  ZuntaSimHooks* sim = nullptr;
  std::map<uint32_t, AddressArgin> addresses;
  std::map<std::string, uint32_t> lengths;
};

DeviceProgram& device_program() {
  static DeviceProgram program;
  return program;
}

void Describe(const fx::Program& p) {
  DeviceProgram& d = device_program();
  for (const auto& schedule : p.schedules) {
    for (const auto& call : schedule.section_calls) {
      for (const auto& arg : call.args) {
        const auto& symbol = p.symbols[arg.symbol];
        d.addresses[arg.argin_id_lo] = {symbol.name, symbol.vsnode_id, arg.argin_id_hi,
                                        arg.kind == fx::DbnArgAccess::WRITE};
      }
    }
  }
  for (uint32_t id = 0; id < p.argins.size(); ++id) {
    if (p.argins[id].name.rfind("len_", 0) == 0) d.lengths[p.argins[id].name] = id;
  }
}

struct Bound {
  uint64_t address = 0;
  uint32_t vsnode = 0;
  bool written = false;
};

int PlaySection(zunta_context_t, const char*, uint32_t instruction, uint32_t section, const zunta_sim_argin_s* argins,
                uint64_t count, void*) {
  DeviceProgram& d = device_program();
  std::map<uint32_t, uint32_t> values;
  for (uint64_t i = 0; i < count; ++i) values[argins[i].id] = argins[i].value;
  std::map<std::string, Bound> bound;
  for (const auto& [id, value] : values) {
    auto found = d.addresses.find(id);
    if (found == d.addresses.end()) continue;
    const AddressArgin& a = found->second;
    bound[a.tensor] = {uint64_t{value} | (uint64_t{values[a.hi]} << 32), a.vsnode, a.written};
  }
  uint64_t fill_value = 0;
  for (const auto& [name, b] : bound) {
    if (name.rfind("fill_value_", 0) == 0) d.sim->zunta_sim_read_memory(b.vsnode, b.address, &fill_value, 8);
  }
  uint64_t sum = 0;
  for (const auto& [name, b] : bound) {
    if (name.rfind("hbm_", 0) != 0) continue;
    const std::string rest = name.substr(4);
    const uint64_t bytes = uint64_t{values[d.lengths.at("len_" + rest)]} * 512;
    std::vector<uint64_t> data(bytes / 8, fill_value);
    if (section == 0) {
      const Bound& ddr = bound.at("ddr_" + rest);
      const Bound& from = b.written ? ddr : b;
      const Bound& to = b.written ? b : ddr;
      d.sim->zunta_sim_read_memory(from.vsnode, from.address, data.data(), bytes);
      d.sim->zunta_sim_write_memory(to.vsnode, to.address, data.data(), bytes);
    } else if (section == 1) {
      d.sim->zunta_sim_read_memory(b.vsnode, b.address, data.data(), bytes);
      for (uint64_t word : data) sum += word;
    } else if (section == 2) {
      d.sim->zunta_sim_write_memory(b.vsnode, b.address, data.data(), bytes);
    }
  }
  for (const auto& [name, b] : bound) {
    if (section != 1 || name.rfind("checksum_", 0) != 0) continue;
    uint64_t result = 0;
    if (instruction % mx::kMemCopyPools != 0) d.sim->zunta_sim_read_memory(b.vsnode, b.address, &result, 8);
    result += sum;
    d.sim->zunta_sim_write_memory(b.vsnode, b.address, &result, 8);
  }
  return 0;
}

// The bytes of every chunk of `allocation`, in chunk order.
std::vector<std::vector<uint8_t>> ReadChunks(ZuntaSimHooks& sim, const runtime::CoAllocation& allocation) {
  std::vector<std::vector<uint8_t>> chunks(allocation.allocations.size());
  for (const auto& [key, index] : allocation.chunk_index) {
    const auto& chunk = allocation.allocations[index];
    chunks[index].resize(chunk->size());
    EXPECT_EQ(sim.zunta_sim_read_memory(key.first.vsnode_id, chunk->address(), chunks[index].data(), chunk->size()),
              ZUNTA_SUCCESS);
  }
  return chunks;
}

void WriteChunks(ZuntaSimHooks& sim, const runtime::CoAllocation& allocation, uint8_t seed, bool zero) {
  for (const auto& [key, index] : allocation.chunk_index) {
    const auto& chunk = allocation.allocations[index];
    std::vector<uint8_t> bytes(chunk->size());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = zero ? 0 : static_cast<uint8_t>(seed + i * 7 + index * 13);
    ASSERT_EQ(sim.zunta_sim_write_memory(key.first.vsnode_id, chunk->address(), bytes.data(), bytes.size()),
              ZUNTA_SUCCESS);
  }
}

TEST(DeviceBytesTest, SwapperCopiesBothWaysAndFillWritesEveryBlock) {
  for (uint32_t chips : {1u, 2u}) {
    SCOPED_TRACE(chips);
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      const fx::Program program = mx::MakeMemCopyProgram(Chips(chips));
      const MemCopyApp app = InstallMemCopyProgram(program, chips, dir, false);
      static ZuntaSimHooks sim;
      ASSERT_TRUE(sim.find());
      device_program().sim = &sim;
      Describe(program);
      sim.zunta_sim_set_section_hook(PlaySection, nullptr);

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
      for (const auto& chunk : ReadChunks(sim, hbm)) {
        std::vector<uint8_t> expected(chunk.size());
        for (size_t i = 0; i < expected.size(); i += 8) std::memcpy(&expected[i], &value, 8);
        EXPECT_EQ(chunk, expected);
      }

      // After the fill every stream (the empty ones' scratch too) holds the
      // value; the reference folds the nodes' results as the host does.
      uint32_t a = 0;
      uint32_t b = 0;
      const auto lengths = ops->slicing.get_host_attributes("");
      for (unsigned v = 0; v < chips; ++v) {
        uint64_t words = 0;
        for (unsigned p = 0; p < mx::kMemCopyPools; ++p) {
          for (unsigned s = 0; s < 4; ++s) {
            words += static_cast<uint64_t>(lengths.at(CopySlicing::host_attribute_name("", v, p, s)).value) * 64;
          }
        }
        const uint64_t node = value * words;
        a += static_cast<uint32_t>(node);
        b += a + static_cast<uint32_t>(node >> 32);
      }
      auto sum = ops->checksum(swapper->hbm_allocation);
      ASSERT_TRUE(sum.is_ok()) << qv::format("{}", *sum.error());
      EXPECT_EQ(*sum, (uint64_t{b} << 32) | a);
      sim.zunta_sim_set_section_hook(nullptr, nullptr);
    });
  }
}

// A failed run names its direction; the copy into DDR lets go of HBM all the
// same. No section hook: nothing moves.
TEST(DeviceBytesTest, FailedRunsNameTheirDirection) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp app = InstallMemCopyProgram(mx::MakeMemCopyProgram(Chips(1)), 1, dir, false);
    static ZuntaSimHooks sim;
    ASSERT_TRUE(sim.find());
    runtime::CoAllocationLayoutBuilder builder;
    (void)builder.reserve_memory(CopySlicing::hbm_key(0, 0), 100 * 512);
    auto swapper = app.create_swapper(*std::move(builder).build(), nullptr);
    ASSERT_TRUE(swapper.is_ok()) << AllMessages(*swapper.error());
    ASSERT_EQ(swapper->num_slices, 1u);
    MoxMemoryManager manager(global_session.allocator());
    ASSERT_TRUE(swapper->ensure_ddr_allocation(manager).is_ok());
    auto lent = swapper->ensure_hbm_allocation(manager);
    ASSERT_TRUE(lent.is_ok()) << AllMessages(*lent.error());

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

}  // namespace
}  // namespace kivo::mox_api::test

// The memory-copy program's sections played on the simulated device for a
// session whose program merges a model with the memory-copy test program
// (testing/mox_fixtures MemCopyProgram). The device knows nothing of those
// sections, so a section hook plays them, keyed on the merged program's own
// argins, read back from the merged DBN by name:
//   copies ("ddr_to_hbm", "hbm_to_ddr"): each stream's n blocks from its read
//     tensor to its written one;
//   "fill_hbm": the node's 8-byte fill value over each stream;
//   "checksum_hbm": each stream's 64-bit words added into the node's 8-byte
//     result (the node's first call, its pool 0, starts from 0).
//
//   static MemCopyDevice device;                       // lives while the hook is set
//   ASSERT_TRUE(device.install(dir.File("merged.dbn"), app->prefix));
//   ... swap-ins, fills, checksums move bytes ...
//   device.uninstall();
//
// Session state is process-wide: use it only inside a child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "kivo/dbn_api/KivoDbnApi"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/memory_management/CoAllocation"
#include "testing/mox_fixtures/MemCopyProgram.h"

namespace kivo::mox_api::test {

class MemCopyDevice {
 public:
  enum class Kind { kCopy, kChecksum, kFill };

  // Reads the memory-copy schedules (names beginning with `prefix`) of the
  // merged program at `merged_path` and sets the section hook. False when
  // the simulated device is not loaded.
  bool install(const std::string& merged_path, const std::string& prefix) {
    if (!sim.find()) return false;
    describe(dbn_api::KivoDbnApi(merged_path), prefix);
    sim.zunta_sim_set_section_hook(&MemCopyDevice::play, this);
    return true;
  }
  void uninstall() { sim.zunta_sim_set_section_hook(nullptr, nullptr); }

  // The bytes of every chunk of `allocation`, in chunk order.
  std::vector<std::vector<uint8_t>> read_chunks(const runtime::CoAllocation& allocation) {
    std::vector<std::vector<uint8_t>> chunks(allocation.allocations.size());
    for (const auto& [key, index] : allocation.chunk_index) {
      const auto& chunk = allocation.allocations[index];
      chunks[index].resize(chunk->size());
      EXPECT_EQ(sim.zunta_sim_read_memory(key.first.vsnode_id, chunk->address(), chunks[index].data(), chunk->size()),
                ZUNTA_SUCCESS);
    }
    return chunks;
  }

  // Fills every chunk of `allocation` with a pattern of `seed`.
  void write_chunks(const runtime::CoAllocation& allocation, uint8_t seed) {
    for (const auto& [key, index] : allocation.chunk_index) {
      const auto& chunk = allocation.allocations[index];
      std::vector<uint8_t> bytes(chunk->size());
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + index * 13);
      ASSERT_EQ(sim.zunta_sim_write_memory(key.first.vsnode_id, chunk->address(), bytes.data(), bytes.size()),
                ZUNTA_SUCCESS);
    }
  }

  ZuntaSimHooks sim;

 private:
  struct AddressArgin {
    std::string tensor;  // without the prefix
    uint32_t vsnode = 0;
    uint32_t hi = 0;
    bool written = false;
  };
  struct Bound {
    uint64_t address = 0;
    uint32_t vsnode = 0;
    bool written = false;
  };

  static Kind kind_of(const std::string& schedule) {
    if (schedule == "checksum_hbm") return Kind::kChecksum;
    if (schedule == "fill_hbm") return Kind::kFill;
    return Kind::kCopy;
  }

  void describe(const dbn_api::KivoDbnApi& dbn, const std::string& prefix) {
    const auto symbols = dbn.get_device_symbol_properties();
    const auto argins = dbn.get_dbn_argins();
    for (const auto& [name, instructions] : dbn.get_dbn_schedules()) {
      if (name.rfind(prefix, 0) != 0) continue;
      const Kind kind = kind_of(name.substr(prefix.size()));
      for (const auto& instruction : instructions) {
        const auto* call = std::get_if<dbn_api::KivoDbnApi::SectionCall>(&instruction);
        if (call == nullptr) continue;
        sections[call->section_id] = kind;
        for (const auto& [symbol, args] : call->symbol_args) {
          const auto& [symbol_name, property] = symbols.at(symbol);
          for (const auto& arg : args) {
            addresses[arg.argin_id_lo] = {symbol_name.substr(prefix.size()), property.memory_pool.vsnode_id,
                                          arg.argin_id_hi, arg.kind == dbn_api::KivoDbnApi::SectionCallArg::WRITE};
          }
        }
      }
    }
    for (uint32_t id = 0; id < argins.size(); ++id) {
      if (argins[id].rfind(prefix + "len_", 0) == 0) lengths[argins[id].substr(prefix.size())] = id;
    }
  }

  static int play(zunta_context_t, const char*, uint32_t instruction, uint32_t section, const zunta_sim_argin_s* argins,
                  uint64_t count, void* user) {
    auto& d = *static_cast<MemCopyDevice*>(user);
    auto kind = d.sections.find(section);
    if (kind == d.sections.end()) return 0;
    std::map<uint32_t, uint32_t> values;
    for (uint64_t i = 0; i < count; ++i) values[argins[i].id] = argins[i].value;
    std::map<std::string, Bound> bound;
    for (const auto& [id, value] : values) {
      auto found = d.addresses.find(id);
      if (found == d.addresses.end()) continue;
      const AddressArgin& a = found->second;
      bound[a.tensor] = {uint64_t{value} | (uint64_t{values[a.hi]} << 32), a.vsnode, a.written};
    }
    d.play_streams(kind->second, instruction, values, bound);
    return 0;
  }

  void play_streams(Kind kind, uint32_t instruction, std::map<uint32_t, uint32_t>& values,
                    const std::map<std::string, Bound>& bound) {
    uint64_t fill_value = 0;
    for (const auto& [name, b] : bound) {
      if (name.rfind("fill_value_", 0) == 0) sim.zunta_sim_read_memory(b.vsnode, b.address, &fill_value, 8);
    }
    uint64_t sum = 0;
    for (const auto& [name, b] : bound) {
      if (name.rfind("hbm_", 0) != 0) continue;
      const std::string rest = name.substr(4);
      const uint64_t bytes = uint64_t{values[lengths.at("len_" + rest)]} * 512;
      std::vector<uint64_t> data(bytes / 8, fill_value);
      if (kind == Kind::kCopy) {
        const Bound& ddr = bound.at("ddr_" + rest);
        const Bound& from = b.written ? ddr : b;
        const Bound& to = b.written ? b : ddr;
        sim.zunta_sim_read_memory(from.vsnode, from.address, data.data(), bytes);
        sim.zunta_sim_write_memory(to.vsnode, to.address, data.data(), bytes);
      } else if (kind == Kind::kChecksum) {
        sim.zunta_sim_read_memory(b.vsnode, b.address, data.data(), bytes);
        for (uint64_t word : data) sum += word;
      } else {
        sim.zunta_sim_write_memory(b.vsnode, b.address, data.data(), bytes);
      }
    }
    if (kind != Kind::kChecksum) return;
    for (const auto& [name, b] : bound) {
      if (name.rfind("checksum_", 0) != 0) continue;
      uint64_t result = 0;
      if (instruction % qv::testing::mox::kMemCopyPools != 0) {
        sim.zunta_sim_read_memory(b.vsnode, b.address, &result, 8);
      }
      result += sum;
      sim.zunta_sim_write_memory(b.vsnode, b.address, &result, 8);
    }
  }

  std::map<uint32_t, Kind> sections;          // merged section id -> what it does
  std::map<uint32_t, AddressArgin> addresses;  // by low argin id
  std::map<std::string, uint32_t> lengths;     // "len_v_p_s" -> argin id
};

}  // namespace kivo::mox_api::test

// One mapping of device memory in MachineLayout's layout, with its page
// table: the process's own memory (anonymous and private, so a forked child
// keeps a copy-on-write view as of the fork), or a machine shared with other
// processes (a file mapped shared, in practice the stand-in's memfd).
//
//   MachineMapping own = MachineMapping::reserve_private(kDefaultDataBytes);
//   std::byte* page = own.table().made(node, address >> kPageShift);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/zunta_runtime/src/MachineLayout.h"
#include "platform/zunta_runtime/src/PageTable.h"

namespace zunta_sim {

// The data a process reserves for itself: address space only, taken up page
// by page as pages are written.
inline constexpr uint64_t kDefaultDataBytes = uint64_t{1} << 40;  // 1 TiB
// Below this, a reservation the system refuses is not tried any smaller.
inline constexpr uint64_t kSmallestDataBytes = uint64_t{64} << 20;

// Entries of the largest layout of at most `data_bytes` of data.
uint64_t entries_for(uint64_t data_bytes);

class MachineMapping {
 public:
  MachineMapping() = default;  // no memory: every page is missing and none can be made
  MachineMapping(MachineMapping&& other) noexcept;
  MachineMapping& operator=(MachineMapping&& other) noexcept;
  MachineMapping(const MachineMapping&) = delete;
  MachineMapping& operator=(const MachineMapping&) = delete;
  ~MachineMapping();

  // Private memory of at most `data_bytes`, halved while the system refuses
  // the reservation (strict overcommit, an address-space limit, a
  // sanitizer's), down to kSmallestDataBytes; none at all below that.
  static MachineMapping reserve_private(uint64_t data_bytes);
  // The machine in the file `fd` (not taken over; the mapping keeps no
  // descriptor of it), laid out as `layout`; empty when it cannot be mapped.
  // The mapping takes over `membership`, the connection by which the host
  // counts the machine's users, and closes it when unmapped (the process's
  // end closes it too, however the process ends).
  static std::optional<MachineMapping> map_shared(int fd, const MachineLayout& layout, int membership,
                                                  std::string* why);

  PageTable& table() { return table_; }
  const PageTable& table() const { return table_; }
  bool shared() const { return shared_; }
  const MachineLayout& layout() const { return layout_; }

  // Every page and directory entry back to zeros, for every process that
  // maps the same machine; false when the system refused. Nobody may use the
  // memory meanwhile.
  [[nodiscard]] bool wipe();

 private:
  MachineMapping(std::byte* base, const MachineLayout& layout, bool shared, int membership);
  void unmap();

  std::byte* base_ = nullptr;
  int membership_ = -1;
  MachineLayout layout_{};
  bool shared_ = false;
  PageTable table_{};
};

}  // namespace zunta_sim

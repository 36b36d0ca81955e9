/*
 * Works out where a machine's directory and data lie, and writes and checks the header describing
 * them. The offsets follow from the entry count through of_entries, so a reader recomputes the
 * layout from that count and uses the stored total only as a cross-check. The socket name is
 * computed separately, from the path alone.
 */
#include "platform/zunta_runtime/src/MachineLayout.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace zunta_sim {
namespace {

// A directory entry: the key word and the word of written pages.
constexpr uint64_t kEntryBytes = 16;

uint64_t round_up(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

bool valid_entries(uint64_t entries) {
  return entries == 0 || (std::has_single_bit(entries) && entries <= (uint64_t{1} << kMaxEntriesShift));
}

}  // namespace

// One entry ends the directory at 65552, so the data starts at 131072 and the total is 2228224.
// With 0 entries the data offset and total are both 65536: the header page alone.
MachineLayout MachineLayout::of_entries(uint64_t entries) {
  MachineLayout layout;
  layout.entries = entries;
  layout.directory_offset = kHeaderBytes;
  // The data starts on a chunk boundary of the mapping, which is page-aligned.
  layout.data_offset = round_up(layout.directory_offset + entries * kEntryBytes, kPageSize);
  layout.total_bytes = layout.data_offset + entries * kChunkBytes;
  return layout;
}

MachineHeader machine_header(const MachineLayout& layout) {
  MachineHeader header{};
  std::memcpy(header.magic, kMachineMagic, sizeof(header.magic));
  header.version = kMachineVersion;
  header.page_shift = kPageShift;
  header.chunk_shift = kChunkShift;
  header.node_bits = kNodeBits;
  header.entries = layout.entries;
  header.total_bytes = layout.total_bytes;
  return header;
}

std::optional<MachineLayout> read_machine_header(const void* bytes, size_t size, uint64_t file_size, std::string* why) {
  const auto refuse = [&](const char* reason) -> std::optional<MachineLayout> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  MachineHeader header;
  if (bytes == nullptr || size < sizeof(header)) return refuse("the header is cut short");
  // Copied out because `bytes` need not be aligned for a MachineHeader.
  std::memcpy(&header, bytes, sizeof(header));
  if (std::memcmp(header.magic, kMachineMagic, sizeof(header.magic)) != 0) return refuse("the magic is wrong");
  if (header.version != kMachineVersion) return refuse("the version is not one this library reads");
  if (header.page_shift != kPageShift || header.chunk_shift != kChunkShift || header.node_bits != kNodeBits) {
    return refuse("the page, chunk or node sizes differ from this library's");
  }
  // Must precede of_entries, which multiplies by this count: at most 2^28 entries of 2^21 bytes
  // give 2^49 bytes of data, so nothing overflows.
  if (!valid_entries(header.entries)) return refuse("the directory size is not a power of two in range");
  const MachineLayout layout = MachineLayout::of_entries(header.entries);
  if (header.total_bytes != layout.total_bytes) return refuse("the total size does not match the directory");
  if (file_size < layout.total_bytes) return refuse("the file is shorter than the machine");
  return layout;
}

std::string machine_socket_name(const std::string& canonical_path) {
  // FNV-1a: the name must fit an abstract socket address whatever the
  // path's length, and only stand-ins of one host meet in it.
  uint64_t hash = 0xcbf29ce484222325ull;
  // Unsigned, so that a path byte above 127 is not sign-extended into the hash's upper bits.
  for (const unsigned char c : canonical_path) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char text[64];
  std::snprintf(text, sizeof(text), "lvu-zunta-sim-machine/%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace zunta_sim

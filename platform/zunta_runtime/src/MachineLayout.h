// Where the simulated device keeps its memory inside one mapping: a header,
// a chunk directory and the data pages. The same layout serves the memory of
// one process (an anonymous private mapping) and the machine the processes
// of a job share (the management-service stand-in's memfd, mapped shared).
//
//   header     [0, kSummaryOffset): MachineHeader (written only by the
//              stand-in; a private mapping has none)
//   summary    [kSummaryOffset, kHeaderBytes): bit b set once an entry of
//              directory entries [b * kSummaryEntries, (b + 1) *
//              kSummaryEntries) may be in use, so that a count of the pages
//              in use reads only those parts of the directory
//   directory  `entries` DirectoryEntry records of 16 bytes
//   data       `entries` chunks of kChunkPages pages of kPageSize bytes;
//              chunk i's pages lie at data + i * kChunkBytes
//
// Everything but the header starts as zeros, so a fresh mapping is an empty
// machine. The stand-in writes the header; each client validates it against
// the size of the file before mapping: the file's content is outside input
// to the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zunta_sim {

inline constexpr unsigned kPageShift = 16;  // 64 KiB pages
inline constexpr uint64_t kPageSize = uint64_t{1} << kPageShift;
// A chunk is the directory's unit: 32 pages, 2 MiB of one node's addresses.
inline constexpr unsigned kChunkShift = 21;
inline constexpr uint64_t kChunkBytes = uint64_t{1} << kChunkShift;
inline constexpr uint64_t kChunkPages = kChunkBytes / kPageSize;
inline constexpr uint64_t kHeaderBytes = kPageSize;
inline constexpr uint64_t kSummaryOffset = 4096;
inline constexpr uint64_t kSummaryEntries = 4096;

// Virtual nodes a key can hold: the directory packs a node and a chunk
// number into one word (see PageTable).
inline constexpr unsigned kNodeBits = 20;
inline constexpr uint64_t kMaxNodes = uint64_t{1} << kNodeBits;

// The most chunks a layout may have: 2^28 chunks are 512 TiB of data, more
// than any host can address alongside everything else. Their summary takes
// 8 KiB.
inline constexpr unsigned kMaxEntriesShift = 28;
static_assert(kSummaryOffset + (uint64_t{1} << kMaxEntriesShift) / kSummaryEntries / 8 <= kHeaderBytes);

struct MachineLayout {
  uint64_t entries = 0;  // a power of two, or 0 for a machine without memory
  uint64_t directory_offset = kHeaderBytes;
  uint64_t data_offset = kHeaderBytes;
  uint64_t total_bytes = kHeaderBytes;

  // The layout of `entries` chunks (a power of two up to 2^kMaxEntriesShift,
  // or 0).
  static MachineLayout of_entries(uint64_t entries);
  uint64_t data_bytes() const { return entries * kChunkBytes; }
};

// The first bytes of a shared machine's file.
struct MachineHeader {
  char magic[8];
  uint32_t version;
  uint32_t page_shift;
  uint32_t chunk_shift;
  uint32_t node_bits;
  uint64_t entries;
  uint64_t total_bytes;
};

inline constexpr char kMachineMagic[8] = {'L', 'V', 'U', 'S', 'I', 'M', 'M', '1'};
inline constexpr uint32_t kMachineVersion = 1;

MachineHeader machine_header(const MachineLayout& layout);

// The layout a header describes, when it is one this library reads and the
// file of `file_size` bytes holds all of it; otherwise empty, with the
// reason in `why`.
std::optional<MachineLayout> read_machine_header(const void* bytes, size_t size, uint64_t file_size, std::string* why);

// The abstract unix socket name (without its leading NUL) on which the
// stand-in listening on the gRPC socket at `canonical_path` hands out its
// machine. Abstract names vanish with the last process holding them, so a
// stand-in that is killed leaves no file behind.
std::string machine_socket_name(const std::string& canonical_path);

}  // namespace zunta_sim

// What the simulated device knows of a loaded program: the names of its
// schedules, and its block kernels: the sections named "memcopy_copy",
// "memcopy_checksum" and "memcopy_fill" and, for every address argin their
// calls use, the tensor it locates.
//
// Read from the DBN a session is created with. A merged program renumbers
// sections, symbols and argins and puts a prefix before the names of
// symbols and argins, but keeps section names: so sections are found by
// name, tensors by the end of their names ("hbm_v_p_s", "ddr_v_p_s",
// "checksum_v", "fill_value_v"), and a stream's length argin is the argin
// named like its tensor with "len" for the side word. A stripped program
// keeps neither symbols nor schedules: when no memory-copy call gives an address argin,
// the argins are read by name, "<tensor>_<access>_<use>_lo" and "..._hi"
// (access "read" or "write"): they survive stripping and take the prefix in
// a merge as symbol names do.
//
// Sections named "add_f32" are found the same way; their tensors are not
// found by name but by their call's arguments: those the call reads are the
// addends, those it writes the sums, each with its symbol's size. In a
// stripped program their address argins are named
// "<name>addf32_<vsnode>_<elements>_<access>_<use>_lo" and "..._hi".
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zunta_sim {

enum class BlockKernel { kCopy, kChecksum, kFill, kAddF32 };

// The tensors a block kernel works on.
enum class BlockRole { kHbmStream, kDdrStream, kChecksum, kFillValue, kAddend, kSum };

// One copy stream of one program: (vsnode, HBM pool, stream) of the names,
// with the prefix the names carry.
struct StreamKey {
  std::string prefix;
  uint32_t vsnode = 0;
  uint32_t pool = 0;
  uint32_t stream = 0;
  auto operator<=>(const StreamKey&) const = default;
};

// What the low argin of one section-call argument locates.
struct AddressArgin {
  BlockRole role = BlockRole::kHbmStream;
  StreamKey key;              // streams; checksum and fill value: vsnode only
  uint32_t hi_argin = 0;      // the argin of the address's high 32 bits
  uint32_t length_argin = 0;  // streams: the argin of their length in blocks
  uint32_t vsnode = 0;        // the node whose memory the tensor lies in
  bool written = false;
  uint64_t bytes = 0;  // addends and sums: their symbol's size
};

struct BlockProgram {
  // The names the program's own schedules have on the device ("main" for
  // its main schedule): the names a session may destroy without defining
  // them first. A stripped program keeps none.
  std::set<std::string, std::less<>> schedule_names;
  std::map<uint32_t, BlockKernel> sections;              // by section id
  std::unordered_map<uint32_t, AddressArgin> addresses;  // by low argin id
  // The memory of the program's segments, as disjoint ranges: base -> end.
  std::map<uint64_t, uint64_t> memory;
  bool empty() const { return sections.empty(); }  // no block kernels
  // True when [address, address + size) lies inside the program's memory.
  bool within_memory(uint64_t address, uint64_t size) const;
};

// The block program of the DBN held in `data` (`size` bytes); an error text
// when the content is malformed. A program without block-kernel sections
// gives an empty one.
struct BlockProgramResult {
  BlockProgram program;
  std::string error;  // empty on success
};
BlockProgramResult read_block_program(const void* data, size_t size);

// Joins ranges (base, size) that overlap or touch into disjoint ones.
std::map<uint64_t, uint64_t> join_ranges(std::vector<std::pair<uint64_t, uint64_t>> ranges);

// The same for the file at `path`. A file that cannot be opened gives an
// empty program: a session may name a DBN the device never sees.
BlockProgramResult read_block_program_file(const std::string& path);

}  // namespace zunta_sim

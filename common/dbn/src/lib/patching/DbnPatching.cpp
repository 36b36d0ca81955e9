// Bitfile patching of a whole program and of one tile's section bitfile.
//
// patch_dbn gathers, on the calling thread, every bitfile of each vsnode's
// job and, per section, where the ops that patch each vsnode lie (so that a
// job reads only its own vsnode's ops, not every symbol of the program), then
// runs the jobs on a few threads, one job at a time per thread. A
// job patches plain bitfiles in place (each bitfile belongs to one job) and
// stores each compressed one again in the message. Allocating in a message
// builder may grow the table of segments that every read through the message
// looks pointers up in, so reading while another thread allocates is a data
// race: capnp_mtx is held shared while a thread reads the message and
// exclusively while one allocates. A job therefore reads everything it needs
// of the message once, under one shared lock, into a plan per section (each
// op's address and registers); unpacking, patching and packing then read only
// the plan, the job's own bitfiles and lists whose elements need no pointer
// lookups, and take no lock. A packed bitfile goes back into the memory its
// old block held and, when it is longer, into that of the list's next block,
// which has been read by then; only one that fits in neither takes a new
// Data, under the exclusive lock (see PackedStores). The packed bytes are
// copied into the new Data, and the old Data is cleared, after the lock is
// released: that memory belongs to the thread alone.
#include "dbn/dbn_patching"

#include <lz4.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/dbn/src/lib/patching/internal/BitfilePatchMeta"
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/patching/internal/PatchReport"
#include "common/dbn/src/lib/internal/TileMap"

namespace dbn_utils {
namespace {

using merge_internal::fatal_failure;
using dbn_merge::merge_internal::fail;

// Shared: reading the message; exclusive: allocating in it.
std::shared_mutex capnp_mtx;

// Builds a message from pieces: numbers in decimal, 8-bit values as numbers.
template <typename... Pieces>
std::string text(const Pieces&... pieces) {
  std::string out;
  auto add = [&out](const auto& piece) {
    using T = std::decay_t<decltype(piece)>;
    if constexpr (std::is_integral_v<T>) {
      out += std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(piece));
    } else {
      out += piece;
    }
  };
  (add(pieces), ...);
  return out;
}

// One section bitfile of one tile record.
struct BitfileJob {
  capnp::List<capnp::Data>::Builder list;  // the record's bitfiles, for storing the packed result
  uint32_t section = 0;
  uint8_t tile = 0;
  std::optional<uint64_t> defect;  // none for `tileInfo`
  kj::ArrayPtr<capnp::byte> stored;
  // The list's word that points at `stored`, when it is a plain pointer into
  // the list's own segment (see direct_pointer); null otherwise.
  capnp::byte* pointer = nullptr;
};

struct VsnodeJob {
  uint32_t vsnode = 0;
  std::vector<BitfileJob> bitfiles;
  std::exception_ptr error;
};

// One patch op of a job's section, read from the message when the job
// starts: the symbol's address plus the op's offset, and where it goes.
struct PlannedOp {
  uint64_t address = 0;
  uint32_t component = 0;
  uint32_t reg_lo = 0;
  uint32_t reg_hi = 0;
  capnp::List<uint32_t>::Reader defective_lo;  // elements are read in place
  capnp::List<uint32_t>::Reader defective_hi;
  uint8_t tile = 0;
};

// The ops of one section that name the job's vsnode, in the order
// patch_tile_agcus applies them. `planned` is false when a symbol of the
// section fails a check (a symbol, vsnode, segment or remote segment that does
// not exist): that section's bitfiles then go through patch_tile_agcus, which
// fails with its message at the very bitfile and op it always did.
struct SectionPlan {
  bool built = false;
  bool planned = false;
  std::vector<PlannedOp> ops;
};

// Where a section's ops lie, read once for every job: per vsnode, the ops
// that patch it (symbol and place in its op list) in the order plan_section
// meets them, and whether every symbol of the section passed its checks
// (a vsnode and segment that exist), which does not depend on the vsnode.
struct OpRef {
  uint32_t vsnode = 0;
  uint32_t symbol = 0;
  uint32_t op = 0;
};
struct SectionOps {
  bool symbols_ok = true;
  std::vector<OpRef> ops;  // by vsnode, each vsnode's in the order met
};

// What every thread reads and none writes.
struct SharedInputs {
  capnp::List<dbn2_0_0::DbnVsnodeInfo>::Reader vsnode_infos;
  std::vector<std::vector<uint32_t>> section_symbols;
  capnp::List<dbn2_0_0::DbnSymbolInfo>::Reader symbols;
  VsnodeSegments segments;
  dbn2_0_0::DbnTargetDev target;
  uint64_t bitfile_size = 0;
  bool compressed = false;
  // Empty when reading them failed: each job then reads every symbol itself.
  std::vector<SectionOps> section_ops;
};

// The registers of one op: with a defect variant, from the defective-row
// lists at its position, or their first entries when the lists are shorter.
void select_registers(uint32_t reg_id_lo, uint32_t reg_id_hi, capnp::List<uint32_t>::Reader lo_list,
                      capnp::List<uint32_t>::Reader hi_list, const PatchTileAgcuOptions& options, uint32_t& reg_lo,
                      uint32_t& reg_hi) {
  reg_lo = reg_id_lo;
  reg_hi = reg_id_hi;
  if (!options.defective_row) return;
  const uint64_t k = *options.defective_row;
  if (k < lo_list.size() && k < hi_list.size()) {
    reg_lo = lo_list[static_cast<uint32_t>(k)];
    reg_hi = hi_list[static_cast<uint32_t>(k)];
  } else if (lo_list.size() > 0 && hi_list.size() > 0) {
    reg_lo = lo_list[0];
    reg_hi = hi_list[0];
  } else {
    fatal_failure(__FILE__, __LINE__, "reg_id_lo.size() > 0 && reg_id_hi.size() > 0",
                  "AgcuPatchOp does not have any defective row register ids.");
  }
}

// Writes the low and high halves of `address` into the register pair.
void write_address(uint16_t target_value, uint32_t component_id, uint32_t reg_lo, uint32_t reg_hi, uint64_t address,
                   uint8_t* bitfile, const PatchTileAgcuOptions& options, uint32_t section, uint32_t vsnode,
                   uint8_t tile) {
  BitfilePatchOp lo{};
  BitfilePatchOp hi{};
  int errlo = 0;
  int errhi = 0;
  if (options.get_patch_meta != nullptr) {
    const ComponentRegister lo_reg{component_id, reg_lo};
    const ComponentRegister hi_reg{component_id, reg_hi};
    errlo = options.get_patch_meta(&lo_reg, &lo);
    errhi = options.get_patch_meta(&hi_reg, &hi);
  } else {
    if (target_value < 1 || target_value > 5) {
      fatal_failure(__FILE__, __LINE__, "false", "Bitfile patching not supported for target architecture!");
    }
    errlo = get_bitfile_patch_meta(target_value, component_id, reg_lo, &lo);
    errhi = get_bitfile_patch_meta(target_value, component_id, reg_hi, &hi);
  }
  if (errlo != DBN_SUCCESS) {
    fatal_failure(__FILE__, __LINE__, "errlo == DBN_SUCCESS",
                  text("Can't get bitfile patch metadata for low bits of AGCU immediate at component id: ",
                       component_id));
  }
  if (errhi != DBN_SUCCESS) {
    fatal_failure(__FILE__, __LINE__, "errhi == DBN_SUCCESS",
                  text("Can't get bitfile patch metadata for high bits of AGCU immediate at component id: ",
                       component_id));
  }
  lo.value = static_cast<uint32_t>(address);
  hi.value = static_cast<uint32_t>(address >> 32);
  for (const BitfilePatchOp* half : {&lo, &hi}) {
    const int err = options.bitfile_size != 0 ? dbn_bitfile_patch_op_checked(bitfile, options.bitfile_size, half)
                                              : dbn_bitfile_patch_op(bitfile, half);
    if (err != DBN_SUCCESS) {
      fatal_failure(__FILE__, __LINE__, "err == DBN_SUCCESS",
                    text("Failed bitfile patching for section ", section, ", chip ", vsnode, ", tile ",
                         unsigned{tile}));
    }
  }
  if (options.patch_count != nullptr) ++*options.patch_count;
}

// The address of vsnode `v`'s segment that reaches segment `segment_id` of
// vsnode `sym_vsnode_id`; none when `v` has no such segment.
std::optional<uint64_t> remote_segment_vaddr(const SharedInputs& in, uint32_t v, uint32_t sym_vsnode_id,
                                             uint32_t segment_id) {
  if (v >= in.vsnode_infos.size() || v >= in.segments.size()) return std::nullopt;
  for (const auto remote : in.segments[v]) {
    if (remote.getRemoteVsnodeId() == sym_vsnode_id && remote.getRemoteSegmentId() == segment_id) {
      return remote.getVaddr();
    }
  }
  return std::nullopt;
}

// Adds the op, at its offset past `base`, to the plan; false when its
// defective-row lists cannot be read.
bool add_planned_op(dbn2_0_0::AgcuPatchOp::Reader op, uint64_t base, SectionPlan& plan) {
  PlannedOp planned{op.getOffset() + base, op.getComponentId(), op.getRegIdLo(), op.getRegIdHi(), {}, {},
                    op.getTile()};
  try {
    planned.defective_lo = op.getDefectiveRegIdsLo();
    planned.defective_hi = op.getDefectiveRegIdsHi();
  } catch (...) {
    return false;
  }
  plan.ops.push_back(planned);
  return true;
}

// Reads section `section`'s ops for vsnode `v` into `plan`, in the order
// patch_tile_agcus visits them, with the checks it makes; false when one
// fails. Runs under a shared lock when the job starts. Every symbol's op list
// is read even after a failed check, so that a malformed message throws from
// the same read at the same time as when a job built its op table up front;
// a defective-row list that cannot be read leaves the section to
// patch_tile_agcus, which reads it at the bitfile it always did.
bool plan_section(const SharedInputs& in, uint32_t v, uint32_t section, SectionPlan& plan) {
  if (section >= in.section_symbols.size()) return true;
  bool ok = true;
  for (const uint32_t symbol_id : in.section_symbols[section]) {
    if (symbol_id >= in.symbols.size()) {
      ok = false;
      continue;
    }
    const auto symbol = in.symbols[symbol_id];
    const auto ops = symbol.getSectionUses();
    if (!ok || ops.size() == 0) continue;
    const uint32_t sym_vsnode_id = symbol.getVsnodeId();
    const uint32_t segment_id = symbol.getSegmentId();
    if (sym_vsnode_id >= in.vsnode_infos.size() || sym_vsnode_id >= in.segments.size() ||
        segment_id >= in.segments[sym_vsnode_id].size()) {
      ok = false;
      continue;
    }
    const auto segment = in.segments[sym_vsnode_id][segment_id];
    for (const auto op : ops) {
      if (!ok) break;
      if (op.getSection() != section || op.getVsnode() != v) continue;
      uint64_t base = 0;
      if (v == sym_vsnode_id) {
        base = segment.getVaddr();
      } else if (auto remote = remote_segment_vaddr(in, v, sym_vsnode_id, segment_id)) {
        base = *remote;
      } else {
        ok = false;
        break;
      }
      if (!add_planned_op(op, symbol.getSegmentOffset() + base, plan)) {
        ok = false;
        break;
      }
    }
  }
  return ok;
}

// The ops of every section, by the vsnode they patch, with the checks
// plan_section makes of their symbols. Reads what plan_section reads.
std::vector<SectionOps> index_section_ops(const SharedInputs& in) {
  std::vector<SectionOps> index(in.section_symbols.size());
  for (size_t section = 0; section < index.size(); ++section) {
    SectionOps& out = index[section];
    for (const uint32_t symbol_id : in.section_symbols[section]) {
      if (symbol_id >= in.symbols.size()) {
        out.symbols_ok = false;
        continue;
      }
      const auto symbol = in.symbols[symbol_id];
      const auto ops = symbol.getSectionUses();
      if (!out.symbols_ok || ops.size() == 0) continue;
      const uint32_t sym_vsnode_id = symbol.getVsnodeId();
      if (sym_vsnode_id >= in.vsnode_infos.size() || sym_vsnode_id >= in.segments.size() ||
          symbol.getSegmentId() >= in.segments[sym_vsnode_id].size()) {
        out.symbols_ok = false;
        continue;
      }
      for (uint32_t k = 0; k < ops.size(); ++k) {
        const auto op = ops[k];
        if (op.getSection() == section) out.ops.push_back({op.getVsnode(), symbol_id, k});
      }
    }
    std::stable_sort(out.ops.begin(), out.ops.end(),
                     [](const OpRef& a, const OpRef& b) { return a.vsnode < b.vsnode; });
  }
  return index;
}

// plan_section from the index: the same ops in the same order, with the
// same outcome, reading only the ops that patch vsnode `v`.
bool plan_indexed_section(const SharedInputs& in, uint32_t v, uint32_t section, SectionPlan& plan) {
  if (section >= in.section_ops.size()) return true;
  const SectionOps& index = in.section_ops[section];
  if (!index.symbols_ok) return false;
  const auto [first, last] = std::equal_range(index.ops.begin(), index.ops.end(), OpRef{v, 0, 0},
                                              [](const OpRef& a, const OpRef& b) { return a.vsnode < b.vsnode; });
  for (auto ref = first; ref != last; ++ref) {
    const auto symbol = in.symbols[ref->symbol];
    const auto op = symbol.getSectionUses()[ref->op];
    const uint32_t sym_vsnode_id = symbol.getVsnodeId();
    const uint32_t segment_id = symbol.getSegmentId();
    uint64_t base = 0;
    if (v == sym_vsnode_id) {
      base = in.segments[sym_vsnode_id][segment_id].getVaddr();
    } else if (auto remote = remote_segment_vaddr(in, v, sym_vsnode_id, segment_id)) {
      base = *remote;
    } else {
      return false;
    }
    if (!add_planned_op(op, symbol.getSegmentOffset() + base, plan)) return false;
  }
  return true;
}

// Applies a section's planned ops of tile `tile` to its image.
void apply_plan(const SharedInputs& in, const SectionPlan& plan, uint32_t section, uint32_t v, uint8_t tile,
                uint8_t* image, const PatchTileAgcuOptions& options) {
  const auto target_value = static_cast<uint16_t>(in.target);
  for (const PlannedOp& op : plan.ops) {
    if (op.tile != tile) continue;
    uint32_t reg_lo = 0;
    uint32_t reg_hi = 0;
    select_registers(op.reg_lo, op.reg_hi, op.defective_lo, op.defective_hi, options, reg_lo, reg_hi);
    write_address(target_value, op.component, reg_lo, reg_hi, op.address, image, options, section, v, tile);
  }
}

// A list pointer word: its tag, the element size of bytes, and where the
// offset and element count lie.
constexpr uint64_t kListTag = 1;
constexpr uint64_t kByteElements = 2;
constexpr int kOffsetBits = 30;
constexpr int kCountShift = 35;

size_t padded(size_t bytes) { return (bytes + sizeof(capnp::word) - 1) / sizeof(capnp::word) * sizeof(capnp::word); }

// The word of `list` that points at element `j`'s block `block`, when it is
// a plain pointer to those bytes in the list's own segment (a block far away,
// or a list of another layout, has none). Such a block can be moved within
// memory the list's blocks already hold by rewriting that word.
capnp::byte* direct_pointer(capnp::List<capnp::Data>::Builder list, uint32_t j, kj::ArrayPtr<capnp::byte> block) {
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  auto internal = capnp::_::PointerHelpers<capnp::List<capnp::Data>>::getInternalBuilder(kj::mv(list));
  if (internal.getElementSize() != capnp::ElementSize::POINTER || block.size() == 0) return nullptr;
  auto* const pointer = reinterpret_cast<capnp::byte*>(internal.getLocation() + j);
  uint64_t bits = 0;
  std::memcpy(&bits, pointer, sizeof(bits));
  if ((bits & 3) != kListTag || ((bits >> 32) & 7) != kByteElements || (bits >> kCountShift) != block.size()) {
    return nullptr;
  }
  const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(bits)) >> 2;
  const auto at = reinterpret_cast<intptr_t>(block.begin()) - reinterpret_cast<intptr_t>(pointer);
  return at == (1 + offset) * static_cast<intptr_t>(sizeof(capnp::word)) ? pointer : nullptr;
}

// Points `pointer` at `len` bytes from `target`; false, with nothing
// changed, when the offset or the length does not fit the word.
bool point_at(capnp::byte* pointer, const capnp::byte* target, size_t len) {
  constexpr auto kWord = static_cast<intptr_t>(sizeof(capnp::word));
  const intptr_t offset = (reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(pointer)) / kWord - 1;
  if (offset < -(intptr_t{1} << (kOffsetBits - 1)) || offset >= (intptr_t{1} << (kOffsetBits - 1)) ||
      len >= (size_t{1} << (64 - kCountShift))) {
    return false;
  }
  const uint64_t bits = ((static_cast<uint64_t>(offset) << 2) & 0xFFFFFFFFu) | kListTag | (kByteElements << 32) |
                        (static_cast<uint64_t>(len) << kCountShift);
  std::memcpy(pointer, &bits, sizeof(bits));
  return true;
}

void add_record_jobs(VsnodeJob& job, dbn2_0_0::DbnVstileInfo::Builder record, uint8_t tile,
                     std::optional<uint64_t> defect) {
  auto list = record.getBitfile();
  for (uint32_t j = 0; j < list.size(); ++j) {
    const kj::ArrayPtr<capnp::byte> stored = list[j];
    job.bitfiles.push_back(BitfileJob{list, j, tile, defect, stored, direct_pointer(list, j, stored)});
  }
}

// The bitfiles of every vsnode's tiles, each tile's tileInfo record first,
// then its defect variants. Tile records are listed vsnode by vsnode, each
// vsnode with its own tile count, so a tile's vsnode comes from the merge's
// tile map: with vsnodes of different sizes, the vsnode index times its tile
// count would give a thread another vsnode's tiles (and two threads one
// bitfile). A tile without a record (a program without bitfiles) has nothing
// to patch.
std::vector<VsnodeJob> gather_vsnodes(dbn2_0_0::DbnMain::Builder dbn,
                                      capnp::List<dbn2_0_0::DbnVsnodeInfo>::Reader vsnode_infos) {
  std::vector<VsnodeJob> jobs(vsnode_infos.size());
  for (uint32_t v = 0; v < jobs.size(); ++v) jobs[v].vsnode = v;
  auto tile_infos = dbn.getTileInfo();
  auto defect_infos = dbn.getTileInfoDefect();
  const auto first_tiles = dbn_merge::merge_internal::vsnode_first_tiles(vsnode_infos);
  for (uint64_t g = 0; g < first_tiles.back(); ++g) {
    const auto place = dbn_merge::merge_internal::place_of_tile(first_tiles, g);
    if (!place) break;
    VsnodeJob& job = jobs[place->vsnode];
    // A vsnode's tile count is 8 bits wide.
    const auto t = static_cast<uint8_t>(place->tile_in_vsnode);
    if (g < tile_infos.size()) add_record_jobs(job, tile_infos[static_cast<uint32_t>(g)], t, std::nullopt);
    for (uint32_t d = 0; d < defect_infos.size(); ++d) {
      auto variant = defect_infos[d];
      if (g < variant.size()) add_record_jobs(job, variant[static_cast<uint32_t>(g)], t, d);
    }
  }
  return jobs;
}

// Packed bitfiles are stored again. Patching changes a few bytes, so a
// repacked block is a little shorter or a little longer than its old one.
// A new Data for each longer block would lie in message memory no one has
// touched yet, and first touches cost far more than the copy: a thread
// therefore keeps its blocks in the memory they already hold. A block that
// runs past its old place goes on into the next bitfile's old block when
// that is the next element of the same list, directly behind it, and has
// been unpacked already; that block then starts where the longer one ends.
// The list's pointer word to each block is rewritten to its place and
// length, and the bytes a block leaves behind are cleared, as a cut of the
// block clears them. Only a block that fits neither there nor in its own
// place (at the end of a list that grew) gets a new Data, under the lock.
// A block whose pointer is not a plain one into its list's segment (see
// direct_pointer) is stored through the message as before: in its old
// place, cut when the job ends, or in a new Data.
// A new block usually lies in message memory no one has touched yet: its
// whole pages are faulted in with one call instead of one fault per page
// while the bytes are copied (faults are costly, and threads that fault at
// once contend for the process's page tables). Only the block's own pages
// are asked for; the contents do not change. Where the call is not known,
// the copy faults them in as before.
void prefault(capnp::byte* begin, size_t len) {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || page > len) return;
  const auto first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const auto last = (reinterpret_cast<uintptr_t>(begin) + len) / page * page;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)len;
#endif
}

// Whether `next` is the element after `b` in the same list and its block
// lies directly behind b's, both with plain pointers: b's block may then run
// on into next's (one segment holds the list and both blocks).
bool runs_into(const BitfileJob& b, const BitfileJob& next) {
  return b.pointer != nullptr && next.pointer == b.pointer + sizeof(capnp::word) && next.section == b.section + 1 &&
         next.stored.begin() == b.stored.begin() + padded(b.stored.size());
}

// Where a thread packs its bitfiles and how it stores them. Every bitfile is
// packed into one area, allocated with the thread's first compressed bitfile
// and kept, uninitialised, for every job it runs: an area walked through
// afresh for each bitfile would fault in new pages all along, which costs
// more than packing into them. A packed bitfile is held in the area until
// the next one has been unpacked and patched (its old block may take the
// held one's tail), and is stored before the next is packed into the area.
// Cuts through the message change it, so those wait and are made together in
// one locked step when the job ends; a new Data takes the exclusive lock
// straight away.
class PackedStores {
 public:
  // Room for one packed bitfile of up to `bound` bytes; nothing is held.
  capnp::byte* room(size_t bound) {
    if (bound > capacity_) {
      area_ = std::make_unique_for_overwrite<capnp::byte[]>(bound);
      capacity_ = bound;
    }
    return area_.get();
  }

  // The bitfile was packed into room() as `len` bytes; flush() stores it.
  void hold(BitfileJob& b, size_t len) {
    held_ = &b;
    held_len_ = len;
  }

  // Stores the held bitfile, if any. `next`, when given, is the bitfile to be
  // packed next: unpacked and patched already, its old bytes are not read
  // again, and the held block may run on into them.
  void flush(BitfileJob* next) {
    if (held_ == nullptr) return;
    BitfileJob& b = *held_;
    held_ = nullptr;
    capnp::byte* const start = start_ != nullptr ? start_ : b.stored.begin();
    start_ = nullptr;
    if (b.pointer == nullptr) {
      add(b, held_len_);
      return;
    }
    capnp::byte* const old_end = b.stored.begin() + padded(b.stored.size());
    const bool runs_on = next != nullptr && runs_into(b, *next);
    capnp::byte* const limit = runs_on ? next->stored.begin() + padded(next->stored.size()) : old_end;
    const size_t len = held_len_;
    if (len <= static_cast<size_t>(limit - start) && point_at(b.pointer, start, len)) {
      std::memcpy(start, area_.get(), len);
      capnp::byte* const end = start + len;
      capnp::byte* const next_start = runs_on ? std::max(next->stored.begin(), start + padded(len)) : old_end;
      std::memset(end, 0, static_cast<size_t>(next_start - end));
      if (runs_on && next_start != next->stored.begin()) start_ = next_start;
      return;
    }
    // A new Data. The pointer is emptied first, so that the message does not
    // clear the old block: its bytes from `start` are cleared here, and those
    // before it are the previous block's.
    const uint64_t null_pointer = 0;
    std::memcpy(b.pointer, &null_pointer, sizeof(null_pointer));
    std::memset(start, 0, static_cast<size_t>(old_end - start));
    capnp::Data::Builder block;
    {
      const std::unique_lock<std::shared_mutex> allocating(capnp_mtx);
      block = b.list.init(b.section, static_cast<unsigned>(len));
    }
    fill(block);
  }

  // Cuts every block overwritten in place through the message to its new
  // length.
  void store() {
    if (cuts_.empty()) return;
    const std::unique_lock<std::shared_mutex> allocating(capnp_mtx);
    for (const Cut& cut : cuts_) {
      auto block = cut.b->list.disown(cut.b->section);
      block.truncate(static_cast<unsigned>(cut.len));
      cut.b->list.adopt(cut.b->section, kj::mv(block));
    }
    cuts_.clear();
  }

 private:
  // Stores a bitfile without a plain pointer through the message.
  void add(BitfileJob& b, size_t len) {
    const capnp::byte* packed = area_.get();
    if (len <= b.stored.size()) {
      // Overwrites the old block, which is cut to its length by store().
      if (len > 0) std::memcpy(b.stored.begin(), packed, len);
      if (len < b.stored.size()) cuts_.push_back({&b, len});
      return;
    }
    capnp::Orphan<capnp::Data> old;
    capnp::Data::Builder block;
    {
      const std::unique_lock<std::shared_mutex> allocating(capnp_mtx);
      old = b.list.disown(b.section);
      block = b.list.init(b.section, static_cast<unsigned>(len));
    }
    fill(block);
    // Leaving, `old` clears the old block's bytes, which only this thread
    // reaches.
  }

  // Copies the packed bytes into a new Data of their length.
  void fill(capnp::Data::Builder block) {
    prefault(block.begin(), block.size());
    std::memcpy(block.begin(), area_.get(), block.size());
  }

  struct Cut {
    BitfileJob* b;
    size_t len;
  };
  std::vector<Cut> cuts_;
  std::unique_ptr<capnp::byte[]> area_;
  size_t capacity_ = 0;
  BitfileJob* held_ = nullptr;
  size_t held_len_ = 0;
  // Where the held bitfile's block starts when the one before ran on into
  // its old block; null when it starts at its old place.
  capnp::byte* start_ = nullptr;
};

// A thread's unpack area, allocated when its first compressed bitfile comes
// and kept for every job it runs. Left uninitialised: LZ4 writes every byte
// it later reads.
struct PackAreas {
  std::unique_ptr<capnp::byte[]> unpacked;
  PackedStores stores;
};

void patch_vsnode_bitfiles(const SharedInputs& in, VsnodeJob& job, PackAreas& areas) {
  const uint32_t v = job.vsnode;
  // The plans of the sections this job patches, read under one lock.
  std::vector<SectionPlan> plans;
  {
    uint32_t sections = 0;
    for (const BitfileJob& b : job.bitfiles) sections = std::max(sections, b.section + 1);
    plans.resize(sections);
    const std::shared_lock<std::shared_mutex> reading(capnp_mtx);
    for (const BitfileJob& b : job.bitfiles) {
      SectionPlan& plan = plans[b.section];
      if (plan.built) continue;
      plan.built = true;
      plan.planned = in.section_ops.empty() ? plan_section(in, v, b.section, plan)
                                            : plan_indexed_section(in, v, b.section, plan);
      if (!plan.planned) plan.ops.clear();
    }
  }
  // For the sections patch_tile_agcus patches: their symbols' ops.
  SymbolPatchOps patch_ops;

  const int size = static_cast<int>(in.bitfile_size);  // checked against INT_MAX by patch_dbn when compressed

  for (BitfileJob& b : job.bitfiles) {
    const uint32_t j = b.section;
    const unsigned t = b.tile;
    uint8_t* image = nullptr;
    if (in.compressed) {
      if (!areas.unpacked) {
        areas.unpacked = std::make_unique_for_overwrite<capnp::byte[]>(in.bitfile_size);
      }
      const int stored = b.stored.size() > INT_MAX ? INT_MAX : static_cast<int>(b.stored.size());
      const int ret = LZ4_decompress_safe(reinterpret_cast<const char*>(b.stored.begin()),
                                          reinterpret_cast<char*>(areas.unpacked.get()), stored, size);
      if (ret < 0) {
        fatal_failure(__FILE__, __LINE__, "ret >= 0",
                      text("patch_dbn: Error decompressing Section ", j, " LVU ", v, " Tile ", t, ": ", ret));
      }
      if (static_cast<uint64_t>(ret) != in.bitfile_size) {
        fatal_failure(__FILE__, __LINE__, "ret == bitfile_size",
                      text("patch_dbn: Section ", j, " LVU ", v, " Tile ", t, " decompressed to ", ret,
                           " bytes, but expected ", in.bitfile_size, " bytes!"));
      }
      image = areas.unpacked.get();
    } else {
      if (b.stored.size() != in.bitfile_size) {
        fatal_failure(__FILE__, __LINE__, "tile.size() == bitfile_size",
                      text("patch_dbn: Section ", j, " LVU ", v, " Tile ", t, " has ", b.stored.size(),
                           " bytes, but expected ", in.bitfile_size, " bytes!"));
      }
      image = b.stored.begin();
    }

    PatchTileAgcuOptions options;
    options.bitfile_size = in.bitfile_size;
    options.defective_row = b.defect;
    // To the patchers a size of 0 means "not known"; here it is an empty
    // image, which no op fits: withheld, an op aimed at it is refused.
    uint8_t* const target = in.bitfile_size == 0 ? nullptr : image;
    const SectionPlan& plan = plans[j];
    if (plan.planned) {
      apply_plan(in, plan, j, v, b.tile, target, options);
    } else {
      static const std::vector<uint32_t> kNoSymbols;
      const auto& section_symbols = j < in.section_symbols.size() ? in.section_symbols[j] : kNoSymbols;
      const std::shared_lock<std::shared_mutex> reading(capnp_mtx);
      for (const uint32_t id : section_symbols) {
        if (id < in.symbols.size() && !patch_ops.contains(id)) patch_ops.emplace(id, in.symbols[id].getSectionUses());
      }
      if (!patch_tile_agcus(in.target, in.vsnode_infos, section_symbols, in.symbols, patch_ops, in.segments, j, v,
                            b.tile, target, options)) {
        // Left as it was: the held block stays out of its old bytes.
        areas.stores.flush(nullptr);
        continue;
      }
    }

    if (in.compressed) {
      // This bitfile's old block is read: the held one may run on into it.
      areas.stores.flush(&b);
      const int bound = LZ4_compressBound(size);
      capnp::byte* const packed = areas.stores.room(static_cast<size_t>(bound));
      const int len = LZ4_compress_default(reinterpret_cast<const char*>(image), reinterpret_cast<char*>(packed),
                                           size, bound);
      if (len <= 0 && size > 0) {
        fatal_failure(__FILE__, __LINE__, "len > 0",
                      text("patch_dbn: Error compressing Section ", j, " LVU ", v, " Tile ", t));
      }
      areas.stores.hold(b, static_cast<size_t>(len));
    }
  }
}

// Every bitfile packed before a failure is stored, as if each had been
// stored at once; the one that failed keeps its old bytes.
void patch_vsnode_thread(const SharedInputs& in, VsnodeJob& job, PackAreas& areas) {
  try {
    patch_vsnode_bitfiles(in, job, areas);
  } catch (...) {
    areas.stores.flush(nullptr);
    areas.stores.store();
    throw;
  }
  areas.stores.flush(nullptr);
  areas.stores.store();
}

}  // namespace

bool patch_tile_agcus(dbn2_0_0::DbnTargetDev target, capnp::List<dbn2_0_0::DbnVsnodeInfo>::Reader vsnode_infos,
                      const std::vector<uint32_t>& section_symbols,
                      capnp::List<dbn2_0_0::DbnSymbolInfo>::Reader symbols, SymbolPatchOps& patch_ops,
                      const VsnodeSegments& segments, uint32_t section, uint32_t vsnode, uint8_t tile,
                      uint8_t* bitfile, const PatchTileAgcuOptions& options) {
  const uint16_t target_value = static_cast<uint16_t>(target);
  for (const uint32_t symbol_id : section_symbols) {
    if (symbol_id >= symbols.size()) {
      fatal_failure(__FILE__, __LINE__, "symbol_id < symbols.size()",
                    text("patch_tile_agcus: Encountered invalid symbolId in section ", section, " of DBN: ",
                         symbol_id));
    }
    const auto ops = patch_ops[symbol_id];
    if (ops.size() == 0) continue;
    const auto symbol = symbols[symbol_id];
    // Only messages need the name.
    auto name = [&symbol] { return std::string(symbol.getName().cStr()); };
    const uint32_t sym_vsnode_id = symbol.getVsnodeId();
    if (sym_vsnode_id >= vsnode_infos.size() || sym_vsnode_id >= segments.size()) {
      fatal_failure(__FILE__, __LINE__, "sym_vsnode_id < vsnode_infos.size()",
                    text("patch_tile_agcus: Encountered invalid vsnodeId in symbol \"", name(), "\": ", sym_vsnode_id));
    }
    const uint32_t segment_id = symbol.getSegmentId();
    if (segment_id >= segments[sym_vsnode_id].size()) {
      fatal_failure(__FILE__, __LINE__, "segment_id < segments.size()",
                    text("patch_tile_agcus: Encountered invalid segmentId in symbol \"", name(), "\": ", segment_id));
    }
    const auto segment = segments[sym_vsnode_id][segment_id];

    for (const auto op : ops) {
      if (op.getSection() != section || op.getVsnode() != vsnode || op.getTile() != tile) continue;
      uint64_t base = 0;
      if (vsnode == sym_vsnode_id) {
        base = segment.getVaddr();
      } else {
        if (vsnode >= vsnode_infos.size() || vsnode >= segments.size()) {
          fatal_failure(__FILE__, __LINE__, "patch_vsnode_id < vsnode_infos.size()",
                        text("patch_tile_agcus: Encountered invalid vsnodeId in patch for symbol \"", name(),
                             "\": ", vsnode));
        }
        bool found = false;
        for (const auto remote : segments[vsnode]) {
          if (remote.getRemoteVsnodeId() == sym_vsnode_id && remote.getRemoteSegmentId() == segment_id) {
            base = remote.getVaddr();
            found = true;
            break;
          }
        }
        if (!found) {
          fatal_failure(__FILE__, __LINE__, "found",
                        text("patch_tile_agcus: Could not find remote segment for symbol \"", name(), "\" in chip ",
                             vsnode, " requested by patch!"));
        }
      }
      const uint64_t address = op.getOffset() + symbol.getSegmentOffset() + base;

      uint32_t reg_lo = 0;
      uint32_t reg_hi = 0;
      if (options.defective_row) {
        select_registers(op.getRegIdLo(), op.getRegIdHi(), op.getDefectiveRegIdsLo(), op.getDefectiveRegIdsHi(),
                         options, reg_lo, reg_hi);
      } else {
        reg_lo = op.getRegIdLo();
        reg_hi = op.getRegIdHi();
      }
      write_address(target_value, op.getComponentId(), reg_lo, reg_hi, address, bitfile, options, section, vsnode,
                    tile);
    }
  }
  return true;
}

namespace {

bool patch_program(dbn2_0_0::DbnMain::Builder dbn, char* error) {
  auto tile_infos = dbn.getTileInfo();
  if (tile_infos.size() >= 256) return fail(error, "patch_dbn: DBN has too many tiles!");
  auto topo_infos = dbn.getTopoInfo();
  if (topo_infos.size() != 1) {
    return fail(error, "patch_dbn: Expected exactly one topoInfo, but got ", topo_infos.size());
  }
  const auto topo = topo_infos[0].asReader();

  SharedInputs in;
  in.vsnode_infos = topo.getVsnodeInfo();
  in.symbols = topo.getSymbols();
  in.bitfile_size = topo.getBitfileLength();
  in.target = dbn.asReader().getTopologies().getTarget();
  in.compressed = dbn.getBitfilesCompressed();
  in.segments.reserve(in.vsnode_infos.size());
  for (auto info : in.vsnode_infos) in.segments.push_back(info.getSegments());
  for (const auto section : topo.getSections()) {
    const auto ids = section.getSymbolIds();
    auto& copy = in.section_symbols.emplace_back();
    copy.reserve(ids.size());
    for (const uint32_t id : ids) copy.push_back(id);
  }
  if (in.compressed && in.bitfile_size > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE)) {
    fatal_failure(__FILE__, __LINE__, "bitfile_size <= LZ4_MAX_INPUT_SIZE",
                  text("patch_dbn: Bitfile length ", in.bitfile_size, " is too large for LZ4 compression"));
  }

  try {
    in.section_ops = index_section_ops(in);
  } catch (...) {
    // A malformed message: each job reads it as ever, and throws where it did.
    in.section_ops.clear();
  }

  std::vector<VsnodeJob> jobs = gather_vsnodes(dbn, in.vsnode_infos);
  // Most vsnodes of a large program hold no tile of this file.
  std::erase_if(jobs, [](const VsnodeJob& job) { return job.bitfiles.empty(); });

  // One job per vsnode, but no more threads than the machine runs at once:
  // the vsnode count comes from the file, and a thread apiece would let a
  // malformed program exhaust the process.
  const size_t workers =
      std::min<size_t>(jobs.size(), std::max<size_t>(1, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&in, &jobs, &next] {
      PackAreas areas;
      for (size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
        VsnodeJob& job = jobs[i];
        try {
          patch_vsnode_thread(in, job, areas);
        } catch (...) {
          job.error = std::current_exception();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const VsnodeJob& job : jobs) {
    if (job.error) std::rethrow_exception(job.error);
  }
  return true;
}

}  // namespace

// A failure in the program's data is its caller's to report: the program
// comes from outside.
bool patch_dbn(dbn2_0_0::DbnMain::Builder dbn, char* error) {
  try {
    return patch_program(dbn, error);
  } catch (const merge_internal::PatchFailure& failure) {
    return fail(error, failure.what());
  }
}

}  // namespace dbn_utils

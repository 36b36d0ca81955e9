// The schedule's scratch tables: intermediate symbols packed per memory pool,
// and the installation of shared scratch memory.
#include <algorithm>
#include <optional>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "qvbase/math/Ints"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::runtime {
namespace {

// Packs the intermediate symbols of each memory pool into a scratch table, reports how much memory
// each table needs, and installs a CoAllocation that provides it. Symbols are gathered by
// add_symbol; finalize then gives them offsets and turns their section arguments into argins, and
// add_all_argins merges one table into another. get_scratch_allocation_spec and
// set_scratch_allocation both go by the table sizes and the chunk key {pool, 0}, so memory built
// from the spec matches what the installation looks for.
constexpr uint64_t kScratchAlignment = 512;

// Gives 0 for 0, 512 for 1 to 512, and 1024 for 513.
uint64_t round_up(uint64_t bytes) { return qv::ceildiv(bytes, kScratchAlignment) * kScratchAlignment; }

// `offset + size` rounded up to the alignment, or nothing when that passes
// 2^64 (the DBN gives the sizes; a wrapped end would size the table far
// below the symbol).
std::optional<uint64_t> end_of(uint64_t offset, uint64_t size) {
  // The first test keeps the subtraction in the second from wrapping. Together they leave room for
  // the up to 511 bytes that rounding adds.
  if (size > UINT64_MAX - (kScratchAlignment - 1) || offset > UINT64_MAX - (kScratchAlignment - 1) - size) {
    return std::nullopt;
  }
  return round_up(offset + size);
}

}  // namespace

void KivoSchedule::ScratchAllocation::add_symbol(physical_tensor_id_t id, uint32_t instruction_id, uint64_t address,
                                                 uint64_t size,
                                                 const std::vector<dbn_api::KivoDbnApi::SectionCallArg>& args) {
  // size_ doubles as the mark of a finalized table: add_symbol leaves it at 0, and finalize raises
  // it.
  KIVO_ASSERT_AS(size_ == 0, "size_ == 0", "Can't add symbol to ScratchAllocation; ScratchAllocation has been finalized!");
  symbols_.push_back({id, instruction_id, address, size, args});
}

qv::Result<void> KivoSchedule::ScratchAllocation::finalize(bool static_memory_management) {
  KIVO_ASSERT_AS(symbols_.size() > 0, "symbols_.size() > 0", "ScratchAllocation doesn't have any component symbols!");
  // Ascending addresses let the loop below close gaps in one pass and keep symbol.address - base
  // from going below zero.
  std::sort(symbols_.begin(), symbols_.end(),
            [](const ScratchSymbol& a, const ScratchSymbol& b) { return a.address < b.address; });
  uint64_t base = symbols_.front().address;
  // The first symbol's own end is checked with it below.
  size_ = end_of(0, symbols_.front().size).value_or(0);
  for (const ScratchSymbol& symbol : symbols_) {
    uint64_t offset;
    if (static_memory_management) {
      // The address itself serves as the offset, so size_ grows to the highest end address and no
      // gap is closed.
      offset = symbol.address;
    } else {
      // Symbols that overlap or touch keep their distance, and a larger gap is cut out by moving
      // base. Take 1000 bytes at 4096, so size_ is 1024. A symbol at 4608 stays at offset 512. One
      // of 600 bytes at 100000 is 95904 away, so it goes to offset 1024, base becomes 98976 and
      // size_ 2048. A symbol at 100100 then lands at 1124, still 100 bytes further on.
      const uint64_t relative = symbol.address - base;
      if (relative <= size_) {
        offset = relative;
      } else {
        offset = size_;
        base = symbol.address - size_;
      }
    }
    const std::optional<uint64_t> end = end_of(offset, symbol.size);
    if (!end) {
      return qv::Error(
          "Intermediate symbol {} ({} bytes at scratch offset {}) does not fit in the scratch memory of its pool",
          symbol.id.id, symbol.size, offset);
    }
    offsets_[symbol.id] = offset;
    size_ = std::max(size_, *end);
    for (const auto& arg : symbol.args) {
      // An argument may point inside its symbol: with the symbol at 1024 and arg.offset 64, the
      // argin gets 1088.
      argins_.push_back({symbol.instruction_id, arg.argin_id_lo, arg.argin_id_hi, offset + arg.offset});
    }
  }
  symbols_.clear();
  return {};
}

void KivoSchedule::ScratchAllocation::add_all_argins(const ScratchAllocation& other, uint32_t instruction_offset) {
  // The larger size is taken, not the sum, because both tables describe the same memory.
  size_ = std::max(size_, other.size_);
  for (SymbolArgin argin : other.argins_) {
    // Changes the loop's copy, not the other table. With an instruction_offset of 10, instruction
    // 2 becomes 12.
    argin.instruction_id += instruction_offset;
    argins_.push_back(argin);
  }
  for (const auto& [id, offset] : other.offsets_) {
    // try_emplace leaves an existing offset alone, so the assertion compares the two tables'
    // values for a shared id.
    auto [iter, inserted] = offsets_.try_emplace(id, offset);
    KIVO_ASSERT_AS(iter->second == offset, "iter->second == offset",
                   "When calling add_all_argins, other had a different offset ({}) for symbol id {} then we did ({})!",
                   offset, id, iter->second);
  }
}

qv::Result<uint64_t> KivoSchedule::ScratchAllocation::get_offset(const std::string& schedule_name,
                                                                 physical_tensor_id_t id) const {
  auto found = offsets_.find(id);
  if (found == offsets_.end()) return qv::Error("Unknown intermediate symbol for schedule \"{}\": {}", schedule_name, id);
  return found->second;
}

CoAllocationSpec KivoSchedule::get_scratch_allocation_spec(ScratchAllocationKind kind) const {
  CoAllocationSpec spec;
  for (const auto& [pool, table] : scratch_allocations_) {
    if (scratch_kind_of(pool) == kind) spec.chunks.push_back({{pool, 0}, table.size()});
  }
  return spec;
}

qv::Result<void> KivoSchedule::set_scratch_allocation(ScratchAllocationKind kind,
                                                      std::shared_ptr<const CoAllocation> coallocation) {
  std::shared_ptr<const CoAllocation>& slot = scratch_slot(kind);
  if (slot == coallocation) return {};
  // All pools of this kind are checked before anything changes, so on an error the installed
  // memory stays in place. A null coallocation skips the checks and uninstalls.
  if (coallocation != nullptr) {
    for (const auto& [pool, table] : scratch_allocations_) {
      if (scratch_kind_of(pool) != kind) continue;
      auto chunk = coallocation->chunk_index.find({pool, 0});
      if (chunk == coallocation->chunk_index.end()) {
        return qv::Error("pool {} missing while setting scratch coallocation", pool);
      }
      if (coallocation->allocations.at(chunk->second)->size() < table.size()) {
        return qv::Error("allocation too small for pool {} when setting scratch allocation", pool);
      }
    }
  }
  // Must be tested before the move below empties the pointer. A first installation adds one, a
  // replacement leaves the count as it was, and an uninstallation takes one off.
  if (coallocation != nullptr) ++installed_scratch_allocations_;
  if (slot != nullptr) --installed_scratch_allocations_;
  slot = std::move(coallocation);
  auto state = finalization_.lock();
  if (slot != nullptr) {
    for (const auto& allocation : slot->allocations) {
      if (zunta_mem_s* handle = allocation->allocator().get_pool_zunta_mem(allocation->pool())) {
        state->device_schedule->register_zunta_mem(handle);
      }
    }
  }
  // Also reached when uninstalling, so the addresses of the old memory are no longer recorded as
  // set.
  state->finalized = false;
  (kind == ScratchAllocationKind::kHBM ? state->hbm_scratch_argins_set : state->non_hbm_scratch_argins_set) = false;
  return {};
}

qv::Result<std::shared_ptr<memory_management::MemoryAllocation>> KivoSchedule::make_scratch_suballocation(
    const dbn_api::MemoryPool& pool, uint64_t offset, uint64_t size) const {
  if (static_memory_management()) {
    // In this mode finalize keeps addresses as offsets, so the offset is already an address and no
    // installed memory is needed.
    return std::make_shared<memory_management::MemoryAllocation>(offset, size, pool, 0, *runtime_->owned_allocator());
  }
  const std::shared_ptr<const CoAllocation>& installed = scratch_slot(scratch_kind_of(pool));
  if (installed == nullptr) return qv::Error("Scratch allocation has not been assigned!");
  auto chunk = installed->chunk_index.find({pool, 0});
  if (chunk == installed->chunk_index.end()) return qv::Error("Pool missing from scratch allocation");
  QV_ASSIGN_OR_RETURN(auto sub, installed->allocations.at(chunk->second)->create_suballocation(offset, size),
                      "deriving scratch suballocation");
  return sub;
}

}  // namespace kivo::runtime

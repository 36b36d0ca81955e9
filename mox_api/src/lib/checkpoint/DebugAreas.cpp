// Checksum and fill of one named memory area of a checkpoint, for debugging
// memory handling; only with the session's memory debugging on.
#include <memory>
#include <string>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/MemoryBlockOperations"
#include "qvbase/types/Crash"

namespace kivo::mox_api {

qv::Result<CheckpointImpl::AreaOps> CheckpointImpl::resolve_area(const std::string& name) {
  if (!memory_block_ops.has_value()) {
    return qv::Error("Memory debug has not been enabled (call mox_api.enable_memory_debug(True))");
  }
  MemoryBlockOps& ops = *memory_block_ops;
  AreaOps area;
  if (name == "aux") {
    area = {&ops.aux, aux_coallocation};
  } else if (name == "weights") {
    area = {&ops.weights, weights_coallocation};
  } else if (name == "io") {
    area = {&ops.io, io_coallocation};
  } else if (name == "scratch") {
    area = {&ops.scratch, hbm_scratch_coallocation};
  } else {
    return qv::Error("Unknown area: {} (expected aux/weights/io/scratch)", name);
  }
  if (area.allocation == nullptr) return qv::Error("Area '{}' has no active allocation", name);
  return area;
}

qv::Result<uint64_t> CheckpointImpl::checksum_area(const std::string& name, MoxMemoryManager& memory_manager) {
  QV_ASSIGN_OR_RETURN(AreaOps area, resolve_area(name));
  QV_TRY(area.ops->ensure_allocations(memory_manager));
  return area.ops->checksum(std::move(area.allocation));
}

namespace {

// A swappable checkpoint's weights and auxiliary tensors come back from
// their DDR home at its next swap-in: a fill of their HBM copy reaches the
// home too, as a write does, or the next swap-in would undo it.
qv::Result<void> refresh_ddr_home(CheckpointImpl& ckpt, const std::string& name) {
  if (!ckpt.swappable) return {};
  if (name == "weights") {
    if (!ckpt.weights_swapper.has_value()) qv::crash("swappable weights without a weights swapper");
    QV_TRY(ckpt.weights_swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
  } else if (name == "aux") {
    if (!ckpt.aux_swapper.has_value()) qv::crash("swappable auxiliary tensors without an aux swapper");
    QV_TRY(ckpt.aux_swapper->transfer_to_ddr(), "Failed to copy AUX tensors to DDR");
  }
  return {};
}

}  // namespace

qv::Result<void> CheckpointImpl::fill_area(const std::string& name, MoxMemoryManager& memory_manager, uint64_t value) {
  QV_ASSIGN_OR_RETURN(AreaOps area, resolve_area(name));
  QV_TRY(area.ops->ensure_allocations(memory_manager));
  QV_TRY(area.ops->fill(std::move(area.allocation), value));
  return refresh_ddr_home(*this, name);
}

}  // namespace kivo::mox_api

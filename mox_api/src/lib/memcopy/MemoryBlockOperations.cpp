/*
 * Computes a checksum of an HBM area, or fills it with a 64-bit value, by running a device program
 * once per slice. create prepares one schedule for each operation from the same slicing;
 * ensure_allocations then gives both a common scratch and each its own small DDR input or output.
 * Only after that can checksum and fill run. Both bind the caller's area slice by slice and
 * release it before returning, whether or not the runs succeeded.
 */
#include "kivo/mox_api/MemoryBlockOperations"

#include <map>
#include <utility>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/ScratchAllocationKind"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::mox_api {

namespace {

using Schedule = MemoryBlockOperations::Schedule;
using IoInfo = MemoryBlockOperations::IoInfo;

// Lays out one 8-byte DDR region per node and ties it to the tensor named prefix, word, node
// number: with prefix "p_" and word "checksum_", node 1 uses "p_checksum_1". `tensors` is filled
// in node order, which checksum relies on when it folds the results.
qv::Result<IoInfo> create_io_info(const runtime::KivoSchedule& schedule, uint32_t num_vsnodes,
                                  const std::string& prefix, const char* word) {
  runtime::CoAllocationLayoutBuilder builder;
  std::map<runtime::physical_tensor_id_t, runtime::coalloc_region_id_t> map;
  std::vector<runtime::physical_tensor_id_t> tensors;
  for (uint32_t v = 0; v < num_vsnodes; ++v) {
    const dbn_api::MemoryPool ddr{v, dbn_api::MemoryLocation::kDDR, 255};
    QV_ASSIGN_OR_RETURN(auto region, builder.add_region(builder.reserve_memory(ddr, 8)));
    const std::string name = qv::format("{}{}{}", prefix, word, v);
    const auto ids = schedule.component_physical_tensors(name);
    // Each node has exactly one region, so a name that matches no tensor, or several, cannot be
    // mapped and ends the setup.
    if (ids.size() != 1) return qv::Error("Expected single physical tensor for {} (got {})", name, ids.size());
    map.emplace(ids.front(), region);
    tensors.push_back(ids.front());
  }
  return IoInfo{runtime::CoAllocationPlan(std::move(builder).build(), std::move(map)), std::move(tensors)};
}

// Prepares a duplicate of `program` up to the point where only memory is missing. The plans are
// made and the sizes set first, then the three plans are attached. The io_allocation is left null,
// which ensure_io reads as not yet allocated.
qv::Result<Schedule> set_up_schedule(const CopySlicing& slicing, const std::string& prefix,
                                     const std::string& program, const char* word) {
  QV_ASSIGN_OR_RETURN(auto schedule, global_session->duplicate_schedule(program), "Failed to duplicate {} schedule!",
                      program);
  QV_ASSIGN_OR_RETURN(auto slice_plan, slicing.create_slice_plan(*schedule, prefix, CopySlicing::kHbm),
                      "failed to create slice plan");
  QV_ASSIGN_OR_RETURN(auto scratch_plan, slicing.create_scratch_plan(*schedule, prefix));
  QV_TRY(schedule->set_host_attributes(slicing.get_host_attributes(prefix), runtime::KivoSchedule::kChangedIdsOnly,
                                       false, false, 0, nullptr),
         "failed to configure schedule sizes");
  QV_ASSIGN_OR_RETURN(auto io, create_io_info(*schedule, slicing.num_vsnodes, prefix, word));
  QV_TRY(schedule->attach_coallocation(slice_plan));
  QV_TRY(schedule->attach_coallocation(scratch_plan));
  QV_TRY(schedule->attach_coallocation(io.plan));
  // The duplicate's working memory is the scratch plan, not the runtime's
  // HBM scratch.
  QV_TRY(schedule->set_scratch_allocation(runtime::ScratchAllocationKind::kHBM,
                                          std::make_shared<const runtime::CoAllocation>()));
  return Schedule{std::move(slice_plan), std::move(scratch_plan), std::move(io), std::move(schedule), nullptr};
}

// Allocates the schedule's input or output memory once. The pointer is stored only after the
// binding succeeded, so a non-null io_allocation means allocated and bound, and a failed call can
// be repeated.
qv::Result<void> ensure_io(Schedule& schedule, runtime::KivoAllocator& allocator, const char* context) {
  if (schedule.io_allocation != nullptr) return {};
  QV_ASSIGN_OR_RETURN(auto io, schedule.io.plan.layout()->spec.allocate(allocator));
  QV_TRY(schedule.schedule->assign_coallocation(schedule.io.plan, io), context);
  schedule.io_allocation = std::move(io);
  return {};
}

// Derives, assigns and runs one slice; `steps` holds the failure texts.
struct SliceSteps {
  const char* deriving;
  const char* assigning;
  const char* running;
};

// `area` is the whole area, and only the part for `slice` is bound. The binding is still in place
// on return, also after a failed run; the caller releases it once its loop is over.
qv::Result<void> run_slice(Schedule& schedule, const CopySlicing& slicing, const runtime::CoAllocation& area,
                           unsigned slice, const SliceSteps& steps) {
  QV_ASSIGN_OR_RETURN(auto part, slicing.derive_slice_allocation(area, slice, CopySlicing::kHbm), steps.deriving);
  QV_TRY(schedule.schedule->assign_coallocation(schedule.slice_plan, std::move(part)), steps.assigning);
  QV_TRY(schedule.schedule->run({}, {}, 0, nullptr), steps.running);
  return {};
}

// Node by node: a += w[2i], then b += a + w[2i + 1] (see the header).
void fold(const std::vector<uint32_t>& words, uint32_t& a, uint32_t& b) {
  // Both sums wrap modulo 2^32 and carry over from earlier calls. From a = b = 0, the words {1, 2,
  // 3, 4} give a = 1, b = 3 after the first pair and a = 4, b = 11 after the second. Since b
  // depends on the running a, the order of nodes and slices changes the result.
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    a += words[i];
    b += a + words[i + 1];
  }
}

}  // namespace

// `slicing` is passed to both setups before it is moved into the result; moving it earlier would
// hand them an emptied object.
qv::Result<MemoryBlockOperations> MemoryBlockOperations::create(uint32_t num_vsnodes, uint8_t num_hbm_pools,
                                                                const std::string& prefix,
                                                                const runtime::CoAllocationSpec& hbm_spec) {
  QV_ASSIGN_OR_RETURN(auto slicing, CopySlicing::create(num_vsnodes, num_hbm_pools, hbm_spec));
  QV_ASSIGN_OR_RETURN(auto checksum, set_up_schedule(slicing, prefix, prefix + "checksum_hbm", "checksum_"),
                      "failed to set up checksum schedule");
  QV_ASSIGN_OR_RETURN(auto fill, set_up_schedule(slicing, prefix, prefix + "fill_hbm", "fill_value_"),
                      "failed to set up fill schedule");
  return MemoryBlockOperations{std::move(slicing), prefix, std::move(checksum), std::move(fill), nullptr};
}

qv::Result<void> MemoryBlockOperations::ensure_allocations(MoxMemoryManager& manager) {
  runtime::KivoAllocator& allocator = manager.impl().allocator;
  // The checksum plan's layout sizes the scratch that both programs use, so the two must not run
  // at the same time. It is stored after both bindings succeeded; until then checksum and fill
  // refuse to run.
  if (scratch_allocation == nullptr) {
    QV_ASSIGN_OR_RETURN(auto scratch, checksum_schedule.scratch_plan.layout()->spec.allocate(allocator));
    QV_TRY(checksum_schedule.schedule->assign_coallocation(checksum_schedule.scratch_plan, scratch),
           "assigning checksum scratch allocation");
    QV_TRY(fill_schedule.schedule->assign_coallocation(fill_schedule.scratch_plan, scratch),
           "assigning fill scratch allocation");
    scratch_allocation = std::move(scratch);
  }
  QV_TRY(ensure_io(checksum_schedule, allocator, "assigning checksum output allocation"));
  QV_TRY(ensure_io(fill_schedule, allocator, "assigning fill input allocation"));
  return {};
}

qv::Result<uint64_t> MemoryBlockOperations::checksum(std::shared_ptr<const runtime::CoAllocation> area) {
  if (scratch_allocation == nullptr || checksum_schedule.io_allocation == nullptr) {
    return qv::Error("MemoryBlockOperations::ensure_allocations have not been called!");
  }
  const auto& tensors = checksum_schedule.io.tensors;
  // Two 32-bit words per node match the 8-byte regions of create_io_info. The transfers keep
  // pointers into this vector, so it must not be resized after they are built.
  std::vector<uint32_t> words(2 * tensors.size(), 0);
  std::vector<std::pair<runtime::physical_tensor_id_t, void*>> transfers;
  for (size_t i = 0; i < tensors.size(); ++i) transfers.emplace_back(tensors[i], &words[2 * i]);
  uint32_t a = 0;
  uint32_t b = 0;
  const SliceSteps steps{"deriving checksum slice allocation", "assigning checksum slice allocation",
                         "running checksum graph"};
  // The loop sits in a lambda so that an early error return leaves only the loop, and the slice
  // plan is still unassigned below.
  auto summed = [&]() -> qv::Result<void> {
    for (unsigned slice = 0; slice < slicing.num_slices; ++slice) {
      QV_TRY(run_slice(checksum_schedule, slicing, *area, slice, steps));
      QV_TRY(checksum_schedule.schedule->get_tensors(transfers, 0, nullptr, nullptr),
             "retrieving checksum output tensors");
      // Each slice overwrites `words`, so they are folded before the next run; only a and b
      // survive between slices.
      fold(words, a, b);
    }
    return {};
  }();
  checksum_schedule.schedule->unassign_coallocation(checksum_schedule.slice_plan);
  QV_TRY(summed);
  // b takes the high half: a = 4 and b = 11 give 0x0000000B00000004.
  return (uint64_t{b} << 32) | a;
}

qv::Result<void> MemoryBlockOperations::fill(std::shared_ptr<const runtime::CoAllocation> area, uint64_t value) {
  if (scratch_allocation == nullptr || fill_schedule.io_allocation == nullptr) {
    return qv::Error("MemoryBlockOperations::ensure_allocations have not been called!");
  }
  uint64_t host_value = value;
  std::vector<std::pair<runtime::physical_tensor_id_t, void*>> transfers;
  // Every node's input points at the same host value, so all nodes fill with the same 8 bytes.
  for (const auto& id : fill_schedule.io.tensors) transfers.emplace_back(id, &host_value);
  // Set once, ahead of the loop: the input allocation stays bound while only the slice plan
  // changes between runs.
  QV_TRY(fill_schedule.schedule->set_tensors(transfers, 0, nullptr, nullptr), "setting fill clear value");
  const SliceSteps steps{"deriving fill slice allocation", "assigning fill slice allocation", "running fill graph"};
  auto filled = [&]() -> qv::Result<void> {
    for (unsigned slice = 0; slice < slicing.num_slices; ++slice) {
      QV_TRY(run_slice(fill_schedule, slicing, *area, slice, steps));
    }
    return {};
  }();
  // Reached on failure too, so the schedule does not keep the caller's area bound. Slices filled
  // before the failure keep the new value.
  fill_schedule.schedule->unassign_coallocation(fill_schedule.slice_plan);
  return filled;
}

}  // namespace kivo::mox_api

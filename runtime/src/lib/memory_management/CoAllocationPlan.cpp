/*
 * Pairs a coallocation layout with its tensor-to-region map under a unique id.
 */
#include "runtime/src/lib/memory_management/CoAllocationPlan"

#include <utility>

namespace kivo::runtime {

// Atomic, so plans built on different threads get different ids, starting at 1.
std::atomic<uint64_t> CoAllocationPlan::next_coallocation_plan_id{1};

CoAllocationPlan::CoAllocationPlan(std::shared_ptr<const CoAllocationLayout> layout,
                                   std::map<physical_tensor_id_t, coalloc_region_id_t> tensors)
    : layout_(std::move(layout)), tensors_(std::move(tensors)), id_(next_coallocation_plan_id.fetch_add(1)) {}

}  // namespace kivo::runtime

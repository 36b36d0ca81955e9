// Plain bytes between one host buffer and the regions of device allocations,
// in one device call.
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::runtime {
namespace {

// Replicas are counted apart because the host buffer holds the bytes of distinct lists only.
// Buffer sizes are therefore checked against distinct_bytes alone.
struct ByteTotals {
  uint64_t distinct_regions = 0, distinct_bytes = 0;
  uint64_t replica_regions = 0, replica_bytes = 0;
};

uint64_t list_bytes(const RegionList& list) {
  uint64_t bytes = 0;
  for (const Region& region : list.regions) bytes += region.size;
  return bytes;
}

// Counts all of a list's regions on one side or the other, according to the list's is_replica
// flag.
ByteTotals count_bytes(qv::span<const RegionList> lists) {
  ByteTotals totals;
  for (const RegionList& list : lists) {
    const uint64_t bytes = list_bytes(list);
    if (list.is_replica) {
      totals.replica_regions += list.regions.size();
      totals.replica_bytes += bytes;
    } else {
      totals.distinct_regions += list.regions.size();
      totals.distinct_bytes += bytes;
    }
  }
  return totals;
}

// Leaves both keys out of the event when there are no replicas, rather than writing zeros.
void record_replicas(nlohmann::json& args, const ByteTotals& totals) {
  if (totals.replica_regions != 0) {
    args["num_replica_regions"] = totals.replica_regions;
    args["replica_bytes"] = totals.replica_bytes;
  }
}

// Describes one region for the device call. The device address is the allocation's base plus the
// region's offset; the host pointer is stored as given, so the caller must have checked that
// region.size bytes fit there.
zunta_raw_data_t entry(const RegionList& list, const Region& region, void* host) {
  zunta_raw_data_t e{};
  e.vsnode_id = list.allocation->pool().vsnode_id;
  e.sym_vaddr = list.allocation->address() + region.offset;
  e.size = region.size;
  e.usr_buf = host;
  return e;
}

// Uses shared_from_this, so the allocation must already be owned by a shared_ptr; otherwise
// std::bad_weak_ptr is thrown.
RegionList whole(const memory_management::MemoryAllocation& allocation) {
  return *RegionList::region_list(allocation.shared_from_this());
}

}  // namespace

// Packs the regions of the distinct lists back to back into the buffer, in list order, and reads
// them all with one device call. The buffer must be exactly as long as those regions together.
void KivoRuntime::get_bytes(qv::span<const RegionList> region_lists, qv::span<std::byte> data, queue_id_t queue_id,
                            KivoEventHandle* event_handle) {
  utils::EventRAII event(profiler_, "get_bytes");
  const ByteTotals totals = count_bytes(region_lists);
  if (profiler_.is_profiling()) {
    event.args()["num_transfers"] = totals.distinct_regions;
    event.args()["total_bytes_transferred"] = totals.distinct_bytes + totals.replica_bytes;
    record_replicas(event.args(), totals);
  }
  const uint64_t distinct_size = totals.distinct_bytes;
  // Checked before any host pointer is computed, so the walk below ends exactly at the end of the
  // buffer. It runs for a mock runtime too.
  KIVO_ASSERT_AS(distinct_size == static_cast<uint64_t>(data.size()),
                 "distinct_size == static_cast<uint64_t>(data.size())",
                 "get_bytes: distinct (non-replica) region bytes {} != dest buffer {} (total incl replicas {}, {} "
                 "region_lists)",
                 distinct_size, data.size(), totals.distinct_bytes + totals.replica_bytes, region_lists.size());
  std::vector<zunta_raw_data_t> entries;
  entries.reserve(totals.distinct_regions);
  std::byte* host = data.data();
  for (const RegionList& list : region_lists) {
    // A replica takes no space in the buffer. For a distinct list of 8 bytes, a replica of 8 and a
    // distinct list of 4, the buffer is 12 bytes and the entries start at 0 and 8.
    if (list.is_replica) continue;
    for (const Region& region : list.regions) {
      entries.push_back(entry(list, region, host));
      host += region.size;
    }
  }
  // A mock runtime has checked the sizes but has no device library to call, so the caller's buffer
  // is left unchanged.
  if (mock_) return;
  utils::EventRAII step(profiler_, "zunta_get_raw_data");
  zunta_raw_data_list_s raw_data{entries.size(), entries.data()};
  // Passing an event handle is what makes the transfer asynchronous; without one the call is made
  // as synchronous.
  const bool async = event_handle != nullptr;
  KIVO_ASSERT_AS(zunta_rt_->zunta_get_raw_data(runtime_context_.get(), &raw_data, async, queue_id,
                                               device_event(event_handle)) == ZUNTA_SUCCESS,
                 "zunta_rt_->zunta_get_raw_data(zunta_hdl, &raw_data, async, queue_id, reinterpret_cast<event_handle_t "
                 "*>(event_handle)) == ZUNTA_SUCCESS",
                 "Failed to get bytes!");
}

std::vector<std::byte> KivoRuntime::get_bytes(qv::span<const RegionList> region_lists, queue_id_t queue_id,
                                              KivoEventHandle* event_handle) {
  // Sized from the distinct bytes, which is exactly what the size check in the call below
  // requires. The vector starts zeroed, so a mock runtime returns zeros.
  std::vector<std::byte> data(count_bytes(region_lists).distinct_bytes);
  get_bytes(region_lists, qv::span<std::byte>(data), queue_id, event_handle);
  return data;
}

// Wraps the allocation in a single region list and passes it on as a span of one. The list is a
// local, so it outlives the call that uses the span.
void KivoRuntime::get_bytes(const memory_management::MemoryAllocation& allocation, qv::span<std::byte> data,
                            queue_id_t queue_id, KivoEventHandle* event_handle) {
  const RegionList list = whole(allocation);
  get_bytes(qv::span<const RegionList>(&list, 1), data, queue_id, event_handle);
}

std::vector<std::byte> KivoRuntime::get_bytes(const memory_management::MemoryAllocation& allocation,
                                              queue_id_t queue_id, KivoEventHandle* event_handle) {
  const RegionList list = whole(allocation);
  return get_bytes(qv::span<const RegionList>(&list, 1), queue_id, event_handle);
}

// The reverse of get_bytes, except that replicas are written as well, each from the same host
// bytes as the list it repeats. A replica must therefore follow its distinct list directly or
// after other replicas of that list.
void KivoRuntime::set_bytes(qv::span<const RegionList> region_lists, qv::span<const std::byte> data,
                            queue_id_t queue_id, KivoEventHandle* event_handle) {
  utils::EventRAII event(profiler_, "set_bytes");
  const ByteTotals totals = count_bytes(region_lists);
  if (profiler_.is_profiling()) {
    event.args()["num_transfers"] = totals.distinct_regions + totals.replica_regions;
    event.args()["total_bytes_transferred"] = totals.distinct_bytes + totals.replica_bytes;
    record_replicas(event.args(), totals);
  }
  const uint64_t distinct_size = totals.distinct_bytes;
  KIVO_ASSERT_AS(distinct_size == static_cast<uint64_t>(data.size()),
                 "distinct_size == static_cast<uint64_t>(data.size())",
                 "set_bytes: distinct (non-replica) region bytes {} != source buffer {} (total incl replicas {}, {} "
                 "region_lists)",
                 distinct_size, data.size(), totals.distinct_bytes + totals.replica_bytes, region_lists.size());
  std::vector<zunta_raw_data_t> entries;
  // Replicas get entries of their own here, unlike in get_bytes, so both counts are reserved.
  entries.reserve(totals.distinct_regions + totals.replica_regions);
  // The entry type has one non-const host pointer for both directions, so constness is cast away
  // to fill it in.
  auto* source = const_cast<std::byte*>(data.data());
  uint64_t next = 0;             // where the next distinct list starts
  uint64_t repeated_start = 0;   // where the last distinct list started
  // Until a distinct list has been seen, the limit is the whole buffer, so a replica that comes
  // first reads from offset 0 and stays within the data.
  uint64_t repeated_bytes = data.size();
  // For a distinct list of 8 bytes, a replica of 8 and a distinct list of 4, the lists start at 0,
  // 0 and 8 in a 12-byte buffer. A second replica after the first would start at 0 again.
  for (size_t i = 0; i < region_lists.size(); ++i) {
    const RegionList& list = region_lists[i];
    uint64_t at = next;
    if (list.is_replica) {
      // A replica reads the bytes of the list it repeats; one longer than
      // that list would read past them.
      const uint64_t bytes = list_bytes(list);
      // A shorter replica is accepted and takes only the leading bytes of the list it repeats.
      KIVO_ASSERT(bytes <= repeated_bytes,
                  "set_bytes: replica region list {} covers {} bytes, more than the {} bytes of the list it repeats",
                  i, bytes, repeated_bytes);
      at = repeated_start;
    } else {
      // Remembers this list for the replicas that may follow; a replica does not change these two
      // values.
      repeated_start = next;
      repeated_bytes = list_bytes(list);
    }
    for (const Region& region : list.regions) {
      entries.push_back(entry(list, region, source + at));
      at += region.size;
    }
    // Only a distinct list uses up source bytes. Advancing after a replica would shift the data of
    // each later list.
    if (!list.is_replica) next = at;
  }
  // The size and replica checks above have run by now, so a mock runtime still catches mismatched
  // arguments.
  if (mock_) return;
  utils::EventRAII step(profiler_, "zunta_set_raw_data");
  zunta_raw_data_list_s raw_data{entries.size(), entries.data()};
  const bool async = event_handle != nullptr;
  KIVO_ASSERT_AS(zunta_rt_->zunta_set_raw_data(runtime_context_.get(), &raw_data, async, queue_id,
                                               device_event(event_handle)) == ZUNTA_SUCCESS,
                 "zunta_rt_->zunta_set_raw_data(zunta_hdl, &raw_data, async, queue_id, reinterpret_cast<event_handle_t "
                 "*>(event_handle)) == ZUNTA_SUCCESS",
                 "Failed to set bytes!");
}

// Treats the allocation as a single distinct list, so the data must match the total size of its
// regions exactly.
void KivoRuntime::set_bytes(const memory_management::MemoryAllocation& allocation, qv::span<const std::byte> data,
                            queue_id_t queue_id, KivoEventHandle* event_handle) {
  const RegionList list = whole(allocation);
  set_bytes(qv::span<const RegionList>(&list, 1), data, queue_id, event_handle);
}

}  // namespace kivo::runtime

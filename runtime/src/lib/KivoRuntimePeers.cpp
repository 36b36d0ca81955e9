// Peers, communicators and collectives over the device runtime's
// communication layer. Without a device session (mock mode) there is nothing
// to talk through: these operations say so with an error instead.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "kivo/dbn_api/Logging"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::runtime {
namespace {

// Sets up communication between device ranks and moves or reduces tensor regions over it. The
// runtime's public members forward to static functions of one nested struct, which take the
// runtime by reference and share its device context, profiler and cached communicator id. Peer
// changes and transfers return a failed device call as an error, while creating a communicator and
// reducing assert success. Adding and removing peers need a non-negative dynamic_rank, checked
// before mock mode is. In mock mode the operations return the error built here, except all_reduce,
// which checks its input and then reports success.
qv::Error unavailable_in_mock(std::string_view operation) {
  return qv::Error("{} is not available in mock mode: there is no device session!", operation);
}

}  // namespace

struct KivoRuntime::Peers {
  // Creates the comm id on the first call and keeps it in zunta_communicator_. Later calls skip
  // that step and only serialize the same id again, so the returned bytes keep describing one
  // communicator.
  static qv::Result<std::vector<uint8_t>> create_local_communicator(KivoRuntime& r) {
    if (r.mock_) return unavailable_in_mock("create_local_communicator");
    if (r.zunta_communicator_ == nullptr) {
      r.profiler_.start_event("create_zunta_communicator");
      zunta_comm_id_t comm_id = nullptr;
      KIVO_ASSERT_AS(r.zunta_rt_->zunta_create_comm_id(&comm_id) == ZUNTA_SUCCESS,
                     "zunta_rt_->zunta_create_comm_id(&comm_id) == ZUNTA_SUCCESS", "Failed to create comm id!");
      // The member takes over the raw handle here, and the null check above then keeps a later
      // call from creating a second id.
      r.zunta_communicator_.reset(comm_id);
      r.profiler_.end_event("create_zunta_communicator");
    }
    r.profiler_.start_event("serialize_zunta_communicator");
    uint8_t* buffer = nullptr;
    uint64_t size = 0;
    // The library allocates the buffer and reports its address and size through the two out
    // parameters, so nothing is sized beforehand.
    KIVO_ASSERT_AS(r.zunta_rt_->zunta_serialize_comm_id(r.zunta_communicator_.get(), reinterpret_cast<void**>(&buffer),
                                                      &size) == ZUNTA_SUCCESS,
                   "zunta_rt_->zunta_serialize_comm_id(zunta_communicator_.get(), reinterpret_cast<void **>(&buffer), "
                   "&size) == ZUNTA_SUCCESS",
                   "Failed to serialize comm id!");
    // The bytes must be copied out before the free below. The buffer is released with std::free
    // because it came from the C library and not from new.
    std::vector<uint8_t> serialized(buffer, buffer + size);
    std::free(buffer);
    r.profiler_.end_event("serialize_zunta_communicator");
    return serialized;
  }

  // Registers one remote rank, with its serialized communicator, against this runtime's own
  // dynamic_rank. A device failure comes back as an error naming the rank and the communicator, so
  // the caller can go on.
  static qv::Result<void> add_peer(KivoRuntime& r, int remote_rank, std::vector<uint8_t> communicator,
                                   queue_id_t queue_id, KivoEventHandle* event_handle) {
    utils::EventRAII event(r.profiler_, "add_peer");
    // This check precedes the mock check, so a mock runtime without a valid rank gets the rank
    // error and not the mock one.
    if (r.parameters_.dynamic_rank < 0) {
      return qv::Error("You need to set KivoRuntime::Parameters::dynamic_rank with a valid rank ID to use add_peer()");
    }
    if (r.mock_) return unavailable_in_mock("add_peer");
    KIVO_DEBUG("Adding peer: \tRemote rank: {} \tCommunicator: {}", remote_rank,
               qv::CompactFormat::Adapter(communicator));
    // The device call takes parallel arrays of ranks, ids and sizes. Adding a single peer passes
    // the addresses of three locals as arrays of length one, which is why each needs a named
    // variable.
    const int32_t rank = remote_rank;
    const void* id = communicator.data();
    const uint64_t id_size = communicator.size();
    const zunta_peer_list_s peers{1, &rank, &id, &id_size};
    // Whether an event handle was given is passed as a flag of its own, next to the queue and the
    // event; all_reduce calls the same flag async.
    if (r.zunta_rt_->zunta_comm_add_peer(r.runtime_context_.get(), r.parameters_.dynamic_rank, &peers,
                                       event_handle != nullptr, static_cast<uint32_t>(queue_id),
                                       device_event(event_handle)) != ZUNTA_SUCCESS) {
      return qv::Error("Failed to add peer! Remote rank: {} Communicator: {}", remote_rank,
                       qv::CompactFormat::Adapter(communicator));
    }
    return {};
  }

  // Removes a batch of ranks with one device call. Unlike add_peer it does not pass dynamic_rank
  // on, yet it still refuses to run when that is negative.
  static qv::Result<void> remove_peers(KivoRuntime& r, std::vector<int> ranks, queue_id_t queue_id,
                                       KivoEventHandle* event_handle) {
    utils::EventRAII event(r.profiler_, "remove_peers");
    if (r.parameters_.dynamic_rank < 0) {
      return qv::Error(
          "You need to set KivoRuntime::Parameters::dynamic_rank with a valid rank ID to use remove_peers()");
    }
    if (r.mock_) return unavailable_in_mock("remove_peers");
    KIVO_DEBUG("Removing peers: {}", ranks);
    // The device call wants a pointer to int32_t, so the ranks are converted into a vector of that
    // type; an empty list is passed on as a count of zero.
    std::vector<int32_t> device_ranks(ranks.begin(), ranks.end());
    if (r.zunta_rt_->zunta_comm_remove_peer(r.runtime_context_.get(), device_ranks.size(), device_ranks.data(),
                                          event_handle != nullptr, static_cast<uint32_t>(queue_id),
                                          device_event(event_handle)) != ZUNTA_SUCCESS) {
      return qv::Error("Failed to remove peers! Ranks: {}", ranks);
    }
    return {};
  }

  // Flattens the region lists into one descriptor per region and hands them all to a single send
  // or receive call. Lists with 2 and 1 regions give 3 descriptors, and the peers and tags arrays
  // then hold 3 copies of the one peer and tag.
  static qv::Result<void> transfer(KivoRuntime& r, qv::span<const RegionList> region_lists, int peer, int tag,
                                   TransferType direction) {
    const std::string_view word = transfer_type_name(direction);
    utils::EventRAII event(r.profiler_, word);
    // The direction's name may be empty, and the message then falls back to the word "transfer".
    if (r.mock_) return unavailable_in_mock(qv::format("{}", word.empty() ? "transfer" : word));
    const bool profiling = r.profiler_.is_profiling();
    uint64_t count = 0, total = 0;
    std::vector<zunta_raw_data_t> entries;
    for (const RegionList& list : region_lists) {
      for (const Region& region : list.regions) {
        zunta_raw_data_t e{};
        e.vsnode_id = list.allocation->pool().vsnode_id;
        // A region's offset is relative to its allocation, so an allocation at 4096 with a region
        // at offset 256 gives the address 4352.
        e.sym_vaddr = list.allocation->address() + region.offset;
        e.size = region.size;
        e.usr_buf = nullptr;
        entries.push_back(e);
        ++count;
        total += region.size;
      }
    }
    // The sums are built whether or not profiling is on, since the trace output below also prints
    // the total; only attaching them to the event depends on it.
    if (profiling) {
      event.args()["num_transfers"] = count;
      event.args()["total_bytes_transferred"] = total;
    }
    // The call takes an array of pointers to descriptors. They may be taken only now that entries
    // is complete, because an earlier push_back could have moved the elements and left the
    // pointers dangling.
    std::vector<zunta_raw_data_t*> pointers;
    pointers.reserve(entries.size());
    for (zunta_raw_data_t& e : entries) pointers.push_back(&e);
    const std::vector<int32_t> peers(entries.size(), peer), tags(entries.size(), tag);
    std::vector<uint64_t> zero_words(entries.size(), 0);
    KIVO_DEBUG("Performing transfer: direction: {} \tpeer: {} \ttag: {} \tnum xfers: {}", word, peer, tag,
               entries.size());
    if (kivo::logging::verbose_level >= 3) {
      KIVO_TRACE("raw_data:");
      for (const zunta_raw_data_t& e : entries) {
        KIVO_TRACE("  zunta_raw_data_t(vsnode_id={}, sym_vaddr={}, size={}, usr_buf={})", e.vsnode_id, e.sym_vaddr,
                   e.size, e.usr_buf);
      }
      KIVO_TRACE("total_size: {}", total);
    }
    // Declared outside the block so that the inner profiler event ends right after the device
    // call, while the status is still there to check.
    zunta_errno_t status;
    {
      utils::EventRAII step(r.profiler_, qv::format("zunta_{}_raw_data", word));
      // Any direction other than kSend selects the receive function. Both functions are called
      // with the same arguments.
      auto* call =
          direction == TransferType::kSend ? r.zunta_rt_->zunta_send_raw_data : r.zunta_rt_->zunta_recv_raw_data;
      status = call(r.runtime_context_.get(), pointers.data(), entries.size(), peers.data(), tags.data(), 0, 0,
                    zero_words.data());
    }
    if (status != ZUNTA_SUCCESS) return qv::Error("Failed to {} bytes!", word);
    return {};
  }

  // Reduces all regions of all lists in one device call. The dtypes run parallel to the lists and
  // not to the regions: with lists of 3 and 1 regions, the first three descriptors get dtypes[0]
  // and the last gets dtypes[1].
  static qv::Result<void> all_reduce(KivoRuntime& r, qv::span<const RegionList> region_lists,
                                     qv::span<const tensor_dtype_t> dtypes, float scale, qv::optional<uint32_t> seed,
                                     queue_id_t queue_id, KivoEventHandle* event_handle) {
    utils::EventRAII event(r.profiler_, "all_reduce");
    const bool profiling = r.profiler_.is_profiling();
    // Without this check a shorter dtypes would be read past its end in the loop below. It also
    // runs in mock mode.
    if (region_lists.size() != dtypes.size()) {
      return qv::Error(
          "all_reduce must be called with the same number of region_lists (was given {}) and dtypes (was given {})!",
          region_lists.size(), dtypes.size());
    }
    std::vector<zunta_reduce_data_t> raw_data_vec;
    uint64_t count = 0, total = 0;
    for (size_t i = 0; i < region_lists.size(); ++i) {
      const RegionList& list = region_lists[i];
      for (const Region& region : list.regions) {
        zunta_reduce_data_t e{};
        e.vsnode_id = list.allocation->pool().vsnode_id;
        e.sym_vaddr = list.allocation->address() + region.offset;
        e.size = region.size;
        e.dtype = dtypes[i];
        raw_data_vec.push_back(e);
        ++count;
        total += region.size;
      }
    }
    if (profiling) {
      event.args()["num_reduces"] = count;
      event.args()["total_bytes_reduced"] = total;
    }
    KIVO_DEBUG("all_reduce: Reducing {} regions...", raw_data_vec.size());
    for (const zunta_reduce_data_t& e : raw_data_vec) {
      KIVO_DEBUG("all_reduce: At {} (vsnode {})!", e.sym_vaddr, e.vsnode_id);
    }
    // Mock mode stops here with success: the sizes were checked and the regions logged, but no
    // data is reduced.
    if (r.mock_) return {};
    // Passes the bit pattern of the float, not its value: 1.0f becomes 0x3F800000. An ordinary
    // conversion would turn a scale of 0.5 into 0.
    const uint32_t scale_argin = std::bit_cast<uint32_t>(scale);
    const bool async = event_handle != nullptr;
    // A missing seed is passed as a null pointer; a present one is passed by the address of the
    // value inside the local optional. The descriptors go as one contiguous array here, not as
    // pointers as in transfer.
    KIVO_ASSERT_AS(r.zunta_rt_->zunta_allreduce_raw_data(r.runtime_context_.get(), raw_data_vec.data(),
                                                       raw_data_vec.size(), scale_argin, async, queue_id,
                                                       device_event(event_handle),
                                                       seed.has_value() ? &*seed : nullptr) == ZUNTA_SUCCESS,
                   "zunta_rt_->zunta_allreduce_raw_data(runtime_context_.get(), raw_data_vec.data(), "
                   "raw_data_vec.size(), scale_argin, async, queue_id, reinterpret_cast<event_handle_t "
                   "*>(event_handle), seed.has_value() ? &seed.value() : nullptr) == ZUNTA_SUCCESS",
                   "Unable to all reduce!");
    return {};
  }
};

// --- The members, forwarded --------------------------------------------------

qv::Result<std::vector<uint8_t>> KivoRuntime::create_local_communicator() {
  return Peers::create_local_communicator(*this);
}

// The communicator arrives by value and is moved on, so forwarding does not copy its bytes again.
qv::Result<void> KivoRuntime::add_peer(int remote_rank, std::vector<uint8_t> communicator, queue_id_t queue_id,
                                       KivoEventHandle* event_handle) {
  return Peers::add_peer(*this, remote_rank, std::move(communicator), queue_id, event_handle);
}

qv::Result<void> KivoRuntime::remove_peers(std::vector<int> ranks, queue_id_t queue_id,
                                           KivoEventHandle* event_handle) {
  return Peers::remove_peers(*this, std::move(ranks), queue_id, event_handle);
}

qv::Result<void> KivoRuntime::transfer(qv::span<const RegionList> region_lists, int peer, int tag,
                                       TransferType direction) {
  return Peers::transfer(*this, region_lists, peer, tag, direction);
}

qv::Result<void> KivoRuntime::all_reduce(qv::span<const RegionList> region_lists,
                                         qv::span<const tensor_dtype_t> dtypes, float scale,
                                         qv::optional<uint32_t> seed, queue_id_t queue_id,
                                         KivoEventHandle* event_handle) {
  return Peers::all_reduce(*this, region_lists, dtypes, scale, seed, queue_id, event_handle);
}

qv::Result<void> KivoRuntime::send(qv::span<const RegionList> region_lists, int peer, int tag) {
  return transfer(region_lists, peer, tag, TransferType::kSend);
}

qv::Result<void> KivoRuntime::recv(qv::span<const RegionList> region_lists, int peer, int tag) {
  return transfer(region_lists, peer, tag, TransferType::kRecv);
}

}  // namespace kivo::runtime

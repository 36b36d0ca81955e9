// Entry points that move bytes: raw data, all-reduce, peers and device
// memory objects.
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/xconv/ElementConvert.h"
#include "platform/zunta_runtime/src/Memory.h"
#include "platform/zunta_runtime/src/Sim.h"

using namespace zunta_sim;

namespace {

// Moves bytes between host buffers, device memory and peers, and hands out communication ids and
// device memory objects. The entry points check handles and arguments before they touch memory;
// the raw data, all-reduce and peer list calls then pass a lambda to run_or_queue, while sends,
// receives and memory object calls do their work directly. Peer messages travel through one
// process-wide Mailbox: a send copies device bytes into it and a receive waits there for them. A
// session must have its peers added, which also sets its own rank, before it can send or receive.
constexpr uint64_t kMaxMemObject = uint64_t{1} << 44;
constexpr char kCommIdMagic[4] = {'Z', 'C', 'I', 'D'};
// Four magic bytes followed by the eight bytes of the id, 12 in total, with no padding between
// them. zunta_serialize_comm_id writes this layout and parse_comm_id accepts exactly this size, so
// the two must change together.
constexpr uint64_t kCommIdSize = sizeof(kCommIdMagic) + sizeof(uint64_t);

// Every process of a job drives the one device and can address all of its
// memory when the processes share the machine; otherwise a node another
// process runs keeps its memory in that process.
zunta_errno_t check_region(const zunta_context_s& ctx, uint32_t vsnode, uint64_t address, uint64_t size) {
  // Residency is tested before the range, so a node held by another process gives NOT_RESIDENT
  // even when its address is bad as well. With shared device memory the residency of the node no
  // longer matters.
  if (!resident(ctx, vsnode) && !device_memory().shared()) return ZUNTA_ERROR_NOT_RESIDENT;
  if (!DeviceMemory::valid_range(address, size) || !DeviceMemory::valid_node(vsnode)) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  return ZUNTA_SUCCESS;
}

// Checks the whole list before any byte moves, so one bad entry refuses the call with nothing
// copied. A null entry array is accepted when the count is 0.
zunta_errno_t check_raw_list(const zunta_context_s& ctx, const zunta_raw_data_list_s* list) {
  if (list == nullptr || (list->count != 0 && list->entries == nullptr)) return ZUNTA_ERROR_INVALID_ARGUMENT;
  for (uint64_t i = 0; i < list->count; ++i) {
    const zunta_raw_data_t& e = list->entries[i];
    if (zunta_errno_t s = check_region(ctx, e.vsnode_id, e.sym_vaddr, e.size); s != ZUNTA_SUCCESS) return s;
    // An entry of size 0 may have a null host buffer, since nothing is copied through it. Its
    // address and node must still pass check_region.
    if (e.size != 0 && e.usr_buf == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  return ZUNTA_SUCCESS;
}

// Shared body of the get and set calls; to_device picks the direction. Errors in the list are
// returned by the call itself, before anything is queued.
zunta_errno_t raw_data(zunta_context_t ctx, const zunta_raw_data_list_s* list, bool async, uint64_t queue_id,
                       event_handle_t* event, bool to_device) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (zunta_errno_t s = check_raw_list(*ctx, list); s != ZUNTA_SUCCESS) return s;
  // The caller's list record may be gone before queued work runs; the host
  // buffers stay the caller's duty.
  std::vector<zunta_raw_data_t> entries(list->entries, list->entries + list->count);
  // The entries are moved into the lambda, which therefore owns them for as long as the work is
  // queued. Only the records are owned: each usr_buf still points to the caller's memory and must
  // stay valid until the work has run.
  return run_or_queue(ctx, async, queue_id, event, [entries = std::move(entries), to_device] {
    DeviceMemory& memory = device_memory();
    if (to_device) {
      std::vector<WriteRequest> writes;
      writes.reserve(entries.size());
      for (const zunta_raw_data_t& e : entries) writes.push_back({e.vsnode_id, e.sym_vaddr, e.usr_buf, e.size});
      // All entries go down in one request list. A false result is reported as being out of
      // memory, as the ranges and nodes were already checked before queueing.
      if (!memory.write_all(writes.data(), writes.size())) return ZUNTA_ERROR_OUT_OF_MEMORY;
    } else {
      std::vector<ReadRequest> reads;
      reads.reserve(entries.size());
      for (const zunta_raw_data_t& e : entries) reads.push_back({e.vsnode_id, e.sym_vaddr, e.usr_buf, e.size});
      memory.read_all(reads.data(), reads.size());
    }
    return ZUNTA_SUCCESS;
  });
}

// Messages between peers, keyed by (sender rank, receiver rank, tag).
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::tuple<int32_t, int32_t, int32_t>, std::deque<std::vector<std::byte>>> messages;
  uint64_t next_comm_id = 1;
};

// Created on first use and not deleted, so the mutex and the condition variable outlive static
// destruction and a thread still sending or waiting at process exit does not meet a destroyed
// object.
Mailbox& mailbox() {
  static Mailbox* m = new Mailbox();
  return *m;
}

// Accepts a buffer only if its size is exactly kCommIdSize and it starts with the magic; the size
// is tested before the compare, so a short buffer is not read past its end. On failure *id is left
// as it was.
bool parse_comm_id(const void* buffer, uint64_t size, uint64_t* id) {
  if (buffer == nullptr || size != kCommIdSize || std::memcmp(buffer, kCommIdMagic, sizeof(kCommIdMagic)) != 0) {
    return false;
  }
  // The id starts at offset 4, which need not be aligned for a uint64_t, so it is copied out
  // instead of being read through a cast pointer.
  std::memcpy(id, static_cast<const char*>(buffer) + sizeof(kCommIdMagic), sizeof(*id));
  return true;
}

// Validates a send or receive against the session's peers and gives the
// rank the session runs as.
zunta_errno_t check_peer_transfer(zunta_context_t ctx, zunta_raw_data_t* const* entries, uint64_t count,
                                  const int32_t* peers, const int32_t* tags, int32_t* local) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  // The lock covers local_rank and peers, which queued add and remove work changes. It is released
  // on return, so the transfer itself runs without it.
  std::lock_guard lock(ctx->mu);
  if (count != 0 && (entries == nullptr || peers == nullptr || tags == nullptr)) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // The rank stays negative until zunta_comm_add_peer has run. When that call was queued, its work
  // must have finished before a transfer can pass here.
  if (ctx->local_rank < 0) return ZUNTA_ERROR_INVALID_ARGUMENT;
  for (uint64_t i = 0; i < count; ++i) {
    if (entries[i] == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
    // A single unknown peer refuses the whole transfer before any entry is sent or received.
    if (!ctx->peers.count(peers[i])) return ZUNTA_ERROR_NOT_FOUND;
    const zunta_raw_data_t& e = *entries[i];
    if (zunta_errno_t s = check_region(*ctx, e.vsnode_id, e.sym_vaddr, e.size); s != ZUNTA_SUCCESS) return s;
  }
  *local = ctx->local_rank;
  return ZUNTA_SUCCESS;
}

}  // namespace

extern "C" {

zunta_errno_t zunta_get_raw_data(zunta_context_t ctx, const zunta_raw_data_list_s* list, bool async,
                                 uint64_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_get_raw_data", "entries=%llu, async=%d, queue=%llu",
             static_cast<unsigned long long>(list ? list->count : 0), async,
             static_cast<unsigned long long>(queue_id));
  return raw_data(ctx, list, async, queue_id, event, /*to_device=*/false);
}

zunta_errno_t zunta_set_raw_data(zunta_context_t ctx, const zunta_raw_data_list_s* list, bool async,
                                 uint64_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_set_raw_data", "entries=%llu, async=%d, queue=%llu",
             static_cast<unsigned long long>(list ? list->count : 0), async,
             static_cast<unsigned long long>(queue_id));
  return raw_data(ctx, list, async, queue_id, event, /*to_device=*/true);
}

zunta_errno_t zunta_allreduce_raw_data(zunta_context_t ctx, const zunta_reduce_data_t* entries, uint64_t count,
                                       uint32_t scale_argin, bool async, uint64_t queue_id, event_handle_t* event,
                                       const uint32_t* seed) {
  ZS_ENTER_F("zunta_allreduce_raw_data", "entries=%llu, async=%d, queue=%llu, seed=%d",
             static_cast<unsigned long long>(count), async, static_cast<unsigned long long>(queue_id),
             seed != nullptr);
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (count != 0 && entries == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Copied because queued work may run after the caller has released its array. The checks below
  // run on the copy, so what was checked is also what is reduced.
  std::vector<zunta_reduce_data_t> regions(entries, entries + count);
  for (const zunta_reduce_data_t& r : regions) {
    const size_t esize = xconv::dtype_size(r.dtype);
    // Regions must all have the size and type of the first, as they are summed element by element.
    // The size must also be a whole number of elements: 10 bytes of a 4-byte type leave a
    // remainder of 2 and are refused.
    if (esize == 0 || r.size % esize != 0 || r.size != regions[0].size || r.dtype != regions[0].dtype) {
      return ZUNTA_ERROR_INVALID_ARGUMENT;
    }
    if (zunta_errno_t s = check_region(*ctx, r.vsnode_id, r.sym_vaddr, r.size); s != ZUNTA_SUCCESS) return s;
  }
  // The scale arrives as the bit pattern of a float, not as a number: 0x3F800000 means 1.0. A
  // plain conversion would give about 1.07e9 instead.
  const float scale = std::bit_cast<float>(scale_argin);
  return run_or_queue(ctx, async, queue_id, event, [regions = std::move(regions), scale] {
    if (regions.empty()) return ZUNTA_SUCCESS;
    const tensor_dtype_t dtype = regions[0].dtype;
    const uint64_t n = regions[0].size / xconv::dtype_size(dtype);
    std::vector<std::byte> raw(regions[0].size);
    // Sums are kept as doubles whatever the element type, so rounding back to that type happens
    // once, after scaling, and not at each addition.
    std::vector<double> sum(n, 0.0), part(n);
    // All regions are read before the first is written, so each contributes its original content.
    // Two regions holding {1, 2} and {3, 4} with a scale of 0.5 sum to {4, 6} and both end up
    // holding {2, 3}.
    for (const zunta_reduce_data_t& r : regions) {
      device_memory().read(r.vsnode_id, r.sym_vaddr, raw.data(), r.size);
      xconv::converter(dtype, TENSOR_DTYPE_FP64)(raw.data(), reinterpret_cast<std::byte*>(part.data()), n);
      for (uint64_t i = 0; i < n; ++i) sum[i] += part[i];
    }
    for (double& v : sum) v *= scale;
    xconv::converter(TENSOR_DTYPE_FP64, dtype)(reinterpret_cast<const std::byte*>(sum.data()), raw.data(), n);
    for (const zunta_reduce_data_t& r : regions) {
      // Regions are written one after another, so a failure here leaves the earlier ones already
      // holding the result.
      if (!device_memory().write(r.vsnode_id, r.sym_vaddr, raw.data(), r.size)) return ZUNTA_ERROR_OUT_OF_MEMORY;
    }
    return ZUNTA_SUCCESS;
  });
}

zunta_errno_t zunta_create_comm_id(zunta_comm_id_t* comm_id) {
  ZS_ENTER("zunta_create_comm_id");
  if (comm_id == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  auto* id = new zunta_comm_id_s();
  {
    Mailbox& m = mailbox();
    std::lock_guard lock(m.mu);
    // Taken and advanced under the mailbox lock, so two threads creating ids at once get different
    // ones. The counter starts at 1 and belongs to this process.
    id->id = m.next_comm_id++;
  }
  register_handle(id, Kind::kCommId);
  *comm_id = id;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_serialize_comm_id(zunta_comm_id_t comm_id, void** buffer, uint64_t* size) {
  ZS_ENTER("zunta_serialize_comm_id");
  if (!is_handle(comm_id, Kind::kCommId)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (buffer == nullptr || size == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // The buffer comes from malloc and its ownership passes to the caller, so it has to be released
  // with free, not delete.
  auto* bytes = static_cast<char*>(std::malloc(kCommIdSize));
  if (bytes == nullptr) return ZUNTA_ERROR_OUT_OF_MEMORY;
  std::memcpy(bytes, kCommIdMagic, sizeof(kCommIdMagic));
  std::memcpy(bytes + sizeof(kCommIdMagic), &comm_id->id, sizeof(comm_id->id));
  *buffer = bytes;
  *size = kCommIdSize;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_destroy_comm_id(zunta_comm_id_t comm_id) {
  ZS_ENTER("zunta_destroy_comm_id");
  if (!is_handle(comm_id, Kind::kCommId)) return ZUNTA_ERROR_INVALID_HANDLE;
  // Unregistered before the delete, so that a later lookup of this handle does not lead to freed
  // memory.
  unregister_handle(comm_id);
  delete comm_id;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_comm_add_peer(zunta_context_t ctx, int32_t local_rank, const zunta_peer_list_s* peers,
                                  bool async, uint32_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_comm_add_peer", "local=%d, peers=%llu, async=%d, queue=%u", local_rank,
             static_cast<unsigned long long>(peers ? peers->count : 0), async, queue_id);
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (local_rank < 0 || peers == nullptr || peers->count == 0 || peers->ranks == nullptr ||
      peers->comm_ids == nullptr || peers->comm_id_sizes == nullptr) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  // The whole list is parsed before anything is queued, so one bad rank or id adds no peer at all.
  // The copies also let the caller release its arrays once the call returns.
  std::vector<std::pair<int32_t, uint64_t>> added;
  for (uint64_t i = 0; i < peers->count; ++i) {
    uint64_t id = 0;
    if (peers->ranks[i] < 0 || !parse_comm_id(peers->comm_ids[i], peers->comm_id_sizes[i], &id)) {
      return ZUNTA_ERROR_INVALID_ARGUMENT;
    }
    added.emplace_back(peers->ranks[i], id);
  }
  return run_or_queue(ctx, async, queue_id, event, [ctx, local_rank, added = std::move(added)] {
    std::lock_guard lock(ctx->mu);
    ctx->local_rank = local_rank;
    // A rank that is already a peer gets the new id, and if a rank occurs twice in the list the
    // later entry wins.
    for (const auto& [rank, id] : added) ctx->peers[rank] = id;
    return ZUNTA_SUCCESS;
  });
}

zunta_errno_t zunta_comm_remove_peer(zunta_context_t ctx, uint64_t count, const int32_t* ranks, bool async,
                                     uint32_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_comm_remove_peer", "peers=%llu, async=%d, queue=%u", static_cast<unsigned long long>(count),
             async, queue_id);
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (count != 0 && ranks == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  std::vector<int32_t> removed(ranks, ranks + count);
  return run_or_queue(ctx, async, queue_id, event, [ctx, removed = std::move(removed)] {
    std::lock_guard lock(ctx->mu);
    // All ranks are looked up before the first is erased, so the removal is all or nothing: with
    // only rank 1 known, removing {1, 9} gives NOT_FOUND and keeps rank 1. A known rank listed
    // twice passes, as the second erase does nothing.
    for (int32_t rank : removed) {
      if (!ctx->peers.count(rank)) return ZUNTA_ERROR_NOT_FOUND;
    }
    for (int32_t rank : removed) ctx->peers.erase(rank);
    return ZUNTA_SUCCESS;
  });
}

zunta_errno_t zunta_send_raw_data(zunta_context_t ctx, zunta_raw_data_t* const* entries, uint64_t count,
                                  const int32_t* peers, const int32_t* tags, uint64_t reserved0, uint64_t reserved1,
                                  uint64_t* reserved_words) {
  ZS_ENTER_F("zunta_send_raw_data", "entries=%llu", static_cast<unsigned long long>(count));
  int32_t local = -1;
  if (zunta_errno_t s = check_peer_transfer(ctx, entries, count, peers, tags, &local); s != ZUNTA_SUCCESS) return s;
  Mailbox& m = mailbox();
  for (uint64_t i = 0; i < count; ++i) {
    const zunta_raw_data_t& e = *entries[i];
    // The bytes are copied out of device memory before the mailbox is locked, so other senders and
    // receivers do not wait for the read. As the message is a copy, the send returns without
    // waiting for a receiver, and the region may be changed afterwards.
    std::vector<std::byte> bytes(e.size);
    device_memory().read(e.vsnode_id, e.sym_vaddr, bytes.data(), e.size);
    std::lock_guard lock(m.mu);
    m.messages[{local, peers[i], tags[i]}].push_back(std::move(bytes));
  }
  // Receivers wait on one condition variable with different keys, so all of them are woken and
  // each looks at its own queue; waking just one could pick a thread whose queue is still empty.
  m.cv.notify_all();
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_recv_raw_data(zunta_context_t ctx, zunta_raw_data_t* const* entries, uint64_t count,
                                  const int32_t* peers, const int32_t* tags, uint64_t reserved0, uint64_t reserved1,
                                  uint64_t* reserved_words) {
  ZS_ENTER_F("zunta_recv_raw_data", "entries=%llu", static_cast<unsigned long long>(count));
  int32_t local = -1;
  if (zunta_errno_t s = check_peer_transfer(ctx, entries, count, peers, tags, &local); s != ZUNTA_SUCCESS) return s;
  Mailbox& m = mailbox();
  for (uint64_t i = 0; i < count; ++i) {
    const zunta_raw_data_t& e = *entries[i];
    std::vector<std::byte> bytes;
    {
      std::unique_lock lock(m.mu);
      // The key is the sender's seen from the other side: the peer comes first and the local rank
      // second. The reference stays valid during the wait because adding keys to a std::map does
      // not move its elements, and nothing here erases a key.
      auto& queue = m.messages[{peers[i], local, tags[i]}];
      // Blocks without a time limit until a matching message exists, and releases the lock while
      // waiting so that senders can deliver it.
      m.cv.wait(lock, [&] { return !queue.empty(); });
      bytes = std::move(queue.front());
      queue.pop_front();
    }
    // The message must be exactly as long as the entry; shorter ones are not padded and longer
    // ones are not cut. Entries received before this one stay written.
    if (bytes.size() != e.size) return ZUNTA_ERROR_INVALID_ARGUMENT;
    if (!device_memory().write(e.vsnode_id, e.sym_vaddr, bytes.data(), e.size)) return ZUNTA_ERROR_OUT_OF_MEMORY;
  }
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_mem_alloc(uint64_t size, uint64_t flags, uint32_t kind, uint32_t mask, int32_t device,
                              zunta_mem_t* mem) {
  ZS_ENTER_F("zunta_mem_alloc", "size=%llu, kind=%u, mask=%u, device=%d", static_cast<unsigned long long>(size),
             kind, mask, device);
  if (mem == nullptr || kind > 3) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // The limit is 2^44 bytes, or 16 TiB. It is checked before the object is created or an address
  // range is taken.
  if (size > kMaxMemObject) return ZUNTA_ERROR_OUT_OF_MEMORY;
  auto* m = new zunta_mem_s();
  m->base = allocate_mem_range(size);
  m->size = size;
  // A negative device selects node 0, while the device field keeps the value as given.
  m->node = device < 0 ? 0 : static_cast<uint32_t>(device);
  m->kind = kind;
  m->mask = mask;
  m->device = device;
  // The range is made known to device memory before the handle is registered and handed out, so a
  // caller that holds the handle can use its address at once.
  device_memory().add_object(m->base, m->size);
  register_handle(m, Kind::kMem);
  *mem = m;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_mem_free(zunta_mem_t mem) {
  ZS_ENTER("zunta_mem_free");
  if (!is_handle(mem, Kind::kMem)) return ZUNTA_ERROR_INVALID_HANDLE;
  // The handle goes first, so a later lookup no longer finds the object while its range is being
  // taken away. mem->base is still needed for that, hence the delete comes last.
  unregister_handle(mem);
  device_memory().remove_object(mem->base);
  delete mem;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_mem_get_addr(zunta_mem_t mem, uint64_t* address) {
  ZS_ENTER("zunta_mem_get_addr");
  if (!is_handle(mem, Kind::kMem)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (address == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  *address = mem->base;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_mem_set_from_mem_area(zunta_mem_t mem, const void* src, uint64_t size, uint64_t reserved,
                                          uint64_t offset) {
  ZS_ENTER_F("zunta_mem_set_from_mem_area", "size=%llu, offset=%llu", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(offset));
  if (!is_handle(mem, Kind::kMem)) return ZUNTA_ERROR_INVALID_HANDLE;
  // Written as a subtraction because offset + size could wrap around; offset > mem->size is tested
  // first, so the subtraction cannot. For an object of 100 bytes, offset 90 with size 20 fails, as
  // 20 is more than the 10 left, while offset 100 with size 0 passes.
  if ((size != 0 && src == nullptr) || offset > mem->size || size > mem->size - offset) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  return device_memory().write(mem->node, mem->base + offset, src, size) ? ZUNTA_SUCCESS : ZUNTA_ERROR_OUT_OF_MEMORY;
}

zunta_errno_t zunta_mem_get_to_mem_area(zunta_mem_t mem, void* dst, uint64_t size, uint64_t offset,
                                        uint64_t reserved) {
  ZS_ENTER_F("zunta_mem_get_to_mem_area", "size=%llu, offset=%llu", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(offset));
  if (!is_handle(mem, Kind::kMem)) return ZUNTA_ERROR_INVALID_HANDLE;
  // Same bounds as in zunta_mem_set_from_mem_area. Note that offset and reserved stand in the
  // opposite order in the two signatures.
  if ((size != 0 && dst == nullptr) || offset > mem->size || size > mem->size - offset) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  device_memory().read(mem->node, mem->base + offset, dst, size);
  return ZUNTA_SUCCESS;
}

zunta_errno_t qv_create_lvuset(const qv_lvuset_request_s* request, qv_lvuset_reply_s* reply) {
  ZS_ENTER_F("qv_create_lvuset", "%u", request ? request->num_vsnodes : 0u);
  if (request == nullptr || reply == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Clears the entries past num_entries and any field not set below, so the caller does not read
  // leftovers of its own memory.
  std::memset(reply, 0, sizeof(*reply));
  // The simulated device has one device per virtual node, numbered in order.
  const uint8_t n = std::min<uint8_t>(request->num_vsnodes, QV_LVUSET_MAX_ENTRIES);
  reply->num_entries = n;
  for (uint8_t i = 0; i < n; ++i) reply->entries[i].device_index = i;
  return ZUNTA_SUCCESS;
}

}  // extern "C"

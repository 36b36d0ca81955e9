/*
 * Represents a checkpoint tensor, or a sliced view of one, whose bytes lie in one or more
 * component tensors, and moves those bytes to and from peers and the host. slice() only records
 * narrower slices; compute_regions() later turns them into region lists, which it caches and which
 * the transfers, host copies, debug text and mock buffers work from. Views share their parent's
 * allocations and components but compute their own regions. Both host copies pass
 * check_host_copy() first, and materialize_mock_xfer() needs the buffers left by an earlier
 * get_host_mapped_addresses().
 */
#include "kivo/mox_api/MoxTensor"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "kivo/dbn_api/TypeUtils"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/metadata/HostStaging"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

namespace mlog = log_internal;

constexpr size_t kDebugHeadValues = 256;

bool debug_lines_enabled() { return ::kivo::logging::verbose_level >= 2; }

// ceil((stop - start) / step) in unsigned arithmetic; the slice is valid.
uint64_t selected_count(Slice const& s) { return (s.stop - s.start - 1 + s.step) / s.step; }

// A squeezed slice with no element or several stays a dimension; only one with exactly one element
// leaves the shape. slices_ still keeps it, since compute_regions needs a slice for each original
// dimension.
bool is_dropped(Slice const& s) { return s.squeeze && selected_count(s) == 1; }

bool row_major(tensor_morder_t order) { return order == TENSOR_MORDER_RM || order == TENSOR_MORDER_RMVA; }

// `u` cut out of the parent slice `p`, in the parent's index space. A step of
// 0 has no element count and a range past the parent's elements would select
// memory outside the components: both are refused.
qv::Result<Slice> compose_slice(Slice const& p, Slice const& u, size_t dim) {
  if (u.step == 0) return qv::Error("slice() given step 0 for dimension {}", dim);
  uint64_t const parent_count = selected_count(p);
  if (u.start > u.stop || u.stop > parent_count) {
    return qv::Error("slice() given [{}, {}) for dimension {}, which has {} elements", u.start, u.stop, dim,
                     parent_count);
  }
  Slice out;
  // A parent [2, 20) with step 3 holds 2, 5, 8, 11, 14, 17. Cutting [1, 5) with step 2 out of it
  // gives start 1 * 3 + 2 = 5, stop 4 * 3 + 2 + 1 = 15 and step 6, which selects 5 and 11.
  out.start = u.start * p.step + p.start;
  // The stop is one past the last parent element in range, because u.stop * p.step + p.start could
  // lie beyond the parent's stop. An empty cut is handled apart, as u.stop - 1 would wrap at 0.
  out.stop = u.stop == u.start ? out.start : (u.stop - 1) * p.step + p.start + 1;
  // A product past 64 bits only comes with a slice of at most one element
  // (two elements apart by it would lie beyond the parent's range), where
  // every step selects the same; the wrapped product could be 0.
  if (__builtin_mul_overflow(p.step, u.step, &out.step)) out.step = 1;
  out.size = p.size;
  out.squeeze = u.squeeze;
  return out;
}

// Two lists of 512 bytes and a replica of 512 count as 1024, the size of the host buffer that
// holds them.
uint64_t non_replica_bytes(qv::span<runtime::RegionList const> lists) {
  uint64_t total = 0;
  for (runtime::RegionList const& list : lists) {
    if (list.is_replica) continue;
    for (runtime::Region const& r : list.regions) total += r.size;
  }
  return total;
}

// The widths must match what decode_element reads. The default of 8 never yields a value, since
// decode_element refuses those types.
uint64_t debug_element_size(tensor_dtype_t dtype) {
  switch (dtype) {
    case TENSOR_DTYPE_UINT8:
    case TENSOR_DTYPE_INT8:
    case TENSOR_DTYPE_BOOL:
    case TENSOR_DTYPE_FP8_E4M3FN:
    case TENSOR_DTYPE_FP8_E5M2: return 1;
    case TENSOR_DTYPE_UINT16:
    case TENSOR_DTYPE_INT16:
    case TENSOR_DTYPE_BF16: return 2;
    case TENSOR_DTYPE_UINT32:
    case TENSOR_DTYPE_INT32:
    case TENSOR_DTYPE_FP32: return 4;
    default: return 8;
  }
}

qv::Result<double> decode_element(tensor_dtype_t dtype, std::byte const* at) {
  switch (dtype) {
    case TENSOR_DTYPE_INT32: {
      int32_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<double>(v);
    }
    case TENSOR_DTYPE_BF16: {
      uint16_t half;
      std::memcpy(&half, at, sizeof half);
      // A bfloat16 is the upper half of a 32-bit float, so shifting it up converts it exactly:
      // 0x3F80 becomes 0x3F800000, which is 1.0.
      uint32_t const bits = static_cast<uint32_t>(half) << 16;
      float v;
      std::memcpy(&v, &bits, sizeof v);
      return static_cast<double>(v);
    }
    case TENSOR_DTYPE_FP32: {
      float v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<double>(v);
    }
    default: return qv::Error("Unsupported data type to print debug: {}", dbn_api::dtype_name(dtype));
  }
}

struct DebugSums {
  double sum = 0;
  std::vector<double> head;
};

// Expects the bytes of the non-replica regions packed back to back in list order, so `lists` must
// be the ones the bytes were read with. The sum takes in each value, while head stops growing at
// kDebugHeadValues.
qv::Result<void> add_debug_values(qv::span<runtime::RegionList const> lists, qv::span<std::byte const> bytes,
                                  DebugSums& out) {
  size_t cursor = 0;
  for (runtime::RegionList const& list : lists) {
    if (list.is_replica) continue;
    uint64_t const step = debug_element_size(list.dtype);
    for (runtime::Region const& region : list.regions) {
      uint64_t offset = 0;
      for (; offset < region.size; offset += step) {
        if (cursor + offset + step > bytes.size()) return qv::Error("BUG: Ran out of raw bytes!");
        QV_ASSIGN_OR_RETURN(double value, decode_element(list.dtype, bytes.data() + cursor + offset));
        out.sum += value;
        if (out.head.size() < kDebugHeadValues) out.head.push_back(value);
      }
      cursor += offset;
    }
  }
  return {};
}

}  // namespace

// The checkpoint and the metadata are kept by address, so both must outlive this tensor and the
// views cut from it.
MoxTensor::MoxTensor(std::string name, CheckpointImpl const& checkpoint, MoxTensorMetadata const& metadata,
                     std::shared_ptr<AllocationPlan const> allocation_plan, std::shared_ptr<Allocations> allocations,
                     ComponentTensors component_tensors, tensor_morder_t memory_order)
    : shape_(metadata.shape),
      name_(std::move(name)),
      checkpoint_(&checkpoint),
      metadata_(&metadata),
      slices_(full_slices(metadata.shape)),
      allocation_plan_(std::move(allocation_plan)),
      allocations_(std::move(allocations)),
      component_tensors_(std::move(component_tensors)),
      memory_order_(memory_order) {
  if (debug_lines_enabled()) mlog::write_line("debug", qv::format("[MoxTensor ctor] name={}, shape={}", name_, shape_));
}

// `shape` has the visible dimensions only, `slices` one entry per original dimension. The parent's
// cached region lists are not taken over, since they describe the parent's slices. The swap block
// is, so the swap checks of a host copy apply to views too.
MoxTensor::MoxTensor(MoxTensor const& parent, std::vector<uint64_t> shape, std::vector<Slice> slices,
                     tensor_morder_t memory_order)
    : shape_(std::move(shape)),
      name_(parent.name_),
      checkpoint_(parent.checkpoint_),
      metadata_(parent.metadata_),
      slices_(std::move(slices)),
      allocation_plan_(parent.allocation_plan_),
      allocations_(parent.allocations_),
      component_tensors_(parent.component_tensors_),
      memory_order_(memory_order),
      swap_block_(parent.swap_block_),
      in_swap_area_(parent.in_swap_area_) {}

qv::Result<MoxTensor> MoxTensor::slice(qv::span<Slice const> u) const {
  if (u.size() != shape_.size()) {
    return qv::Error(
        "Exactly one slice must be provided per dimension! slice() called with {} slices on a MoxTensor with {} "
        "dimensions.",
        u.size(), shape_.size());
  }
  std::vector<Slice> slices;
  std::vector<uint64_t> shape;
  size_t cursor = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    // The caller's slices count visible dimensions only, so dropped ones are copied over
    // unchanged. If the second of three dimensions was dropped, u[1] applies to the third.
    for (; cursor < slices_.size() && is_dropped(slices_[cursor]); ++cursor) slices.push_back(slices_[cursor]);
    if (cursor >= slices_.size()) return qv::Error("Corrupt MoxTensor: too few slices");
    QV_ASSIGN_OR_RETURN(Slice s, compose_slice(slices_[cursor], u[i], i));
    if (!is_dropped(s)) shape.push_back(selected_count(s));
    slices.push_back(s);
    ++cursor;
  }
  // Dropped dimensions after the last visible one must be kept as well; a visible one left here
  // means that shape_ and slices_ disagree.
  for (; cursor < slices_.size(); ++cursor) {
    if (!is_dropped(slices_[cursor])) return qv::Error("Corrupt MoxTensor: too many slices");
    slices.push_back(slices_[cursor]);
  }
  return MoxTensor(*this, std::move(shape), std::move(slices), memory_order_);
}

// Dimensions mapped to a symbol dimension are sliced inside each component; unmapped ones choose
// which components take part. region_lists_ is set only at the end, so a failed run caches nothing
// and a later call starts over.
qv::Result<void> MoxTensor::compute_regions() {
  mlog::trace(qv::format("Computing regions: {}", region_lists_.has_value() ? "cached" : "computing"));
  if (region_lists_.has_value()) return {};
  runtime::utils::EventRAII scope(global_session.profiler(), "compute_regions");
  size_t const n = slices_.size();
  if (metadata_->dimension_map.size() < n) {
    return qv::Error("Metadata dimension map has {} entries for {} dimensions!\nMetadata: {}",
                     metadata_->dimension_map.size(), n, *metadata_);
  }
  std::vector<qv::optional<size_t>> symbol_dims(n);
  std::vector<Slice> component_slices;
  uint64_t count = 1;
  for (size_t i = 0; i < n; ++i) {
    qv::optional<uint64_t> const& j = metadata_->dimension_map[i];
    if (j.has_value()) {
      // With a dimension map of null, 1, 0, dimension 0 selects components, and symbol_slices
      // becomes the slice of dimension 2 followed by that of dimension 1. at() throws for a symbol
      // dimension of n or more.
      symbol_dims.at(*j) = i;
    } else {
      component_slices.push_back(slices_[i]);
      // An empty slice makes the count 0, so no component is looked up and the region lists end up
      // empty. Without unmapped dimensions it stays 1 and the lookup uses an empty index.
      count *= selected_count(slices_[i]);
    }
  }
  std::vector<Slice> symbol_slices;
  for (size_t j = 0; j < n - component_slices.size(); ++j) {
    // Two dimensions mapped to the same symbol dimension leave a gap, which is caught here.
    if (!symbol_dims[j].has_value()) {
      return qv::Error("Metadata dimension map has no entries for symbol dim {}!\nMetadata: {}", j, *metadata_);
    }
    symbol_slices.push_back(slices_[*symbol_dims[j]]);
  }
  std::vector<runtime::RegionList> lists;
  std::vector<uint64_t> index;
  // Components are keyed by their index in the full tensor, not in the view, so counting begins at
  // each slice's start.
  for (Slice const& s : component_slices) index.push_back(s.start);
  for (uint64_t c = 0; c < count; ++c) {
    auto tensor = component_tensors_.find(index);
    if (tensor == component_tensors_.end()) {
      return qv::Error("MoxTensor is missing allocation for index {}!", qv::CompactFormat::Adapter(index));
    }
    QV_ASSIGN_OR_RETURN(std::vector<runtime::RegionList> part,
                        runtime::RegionList::region_list(tensor->second, symbol_slices));
    for (runtime::RegionList& list : part) lists.push_back(std::move(list));
    // A step may reach past the end of 64 bits (a dimension keeping one
    // element): compared with the room left, never added past the end.
    for (size_t d = index.size(); d-- > 0;) {
      // Counts like an odometer, last dimension fastest: slices [0, 4) with step 2 and [1, 3) with
      // step 1 give {0, 1}, {0, 2}, {2, 1}, {2, 2}.
      Slice const& s = component_slices[d];
      if (s.stop - index[d] > s.step) {
        index[d] += s.step;
        break;
      }
      if (d == 0) break;
      index[d] = s.start;
    }
  }
  region_lists_ = std::move(lists);
  return {};
}

qv::Result<void> MoxTensor::transfer(qv::span<MoxTensor* const> tensors, int peer, int tag, TransferType type) {
  std::vector<runtime::RegionList> lists;
  for (MoxTensor* tensor : tensors) {
    if (tensor == nullptr) return qv::Error("Passed in null MoxTensor to transfer!");
    qv::Result<void> regions = tensor->compute_regions();
    if (!regions.is_ok()) return std::move(regions).take_error().and_then("Failed to compute regions!");
    // A single tensor passes its cached lists on without a copy; several are joined in argument
    // order into one transfer.
    if (tensors.size() == 1) return global_session->transfer(*tensor->region_lists_, peer, tag, type);
    lists.insert(lists.end(), tensor->region_lists_->begin(), tensor->region_lists_->end());
  }
  return global_session->transfer(lists, peer, tag, type);
}

qv::Result<void> MoxTensor::send(int peer, int tag) {
  MoxTensor* const self = this;
  return transfer(qv::span<MoxTensor* const>(&self, 1), peer, tag, TransferType::kSend);
}

qv::Result<void> MoxTensor::recv(int peer, int tag) {
  MoxTensor* const self = this;
  return transfer(qv::span<MoxTensor* const>(&self, 1), peer, tag, TransferType::kRecv);
}

// The shape is the view's own, but dtype and layout come from the first component and stand for
// all of them.
qv::Result<std::shared_ptr<runtime::ContiguousTensorLayout const>> MoxTensor::logical_layout() const {
  if (component_tensors_.empty()) return qv::Error("No logical allocations");
  runtime::ContiguousTensorLayout const& first = component_tensors_.begin()->second.layout->logical_layout;
  return runtime::ContiguousTensorLayout::owned(shape_, first.dtype, first.layout);
}

// The checks shared by both host copies, in their order; the last one keeps a
// padded device layout from writing more than `size` bytes into the caller's
// buffer (or reading past it).
qv::Result<void> MoxTensor::check_host_copy(uint64_t size, bool to_host) {
  std::string_view const op = to_host ? "copy_to_host" : "copy_from_host";
  // A view made before a load failed while writing would read part of the
  // old weights and part of the new ones.
  if (to_host && checkpoint_ != nullptr && checkpoint_->weights_lost && !checkpoint_->names_io_tensor(name_)) {
    return checkpoint_->weights_refusal();
  }
  if (to_host && checkpoint_ != nullptr) QV_TRY(checkpoint_->check_tensor_set_values(&name_));
  if (in_swap_area_) QV_TRY(checkpoint_->check_swap_block(name_, swap_block_));
  // Both host copies dereference region_lists_ once this function succeeds, and this call is what
  // guarantees that it is set.
  QV_TRY(compute_regions());
  QV_ASSIGN_OR_RETURN(auto layout, logical_layout());
  if (!row_major(layout->layout)) return qv::Error("{} only supports RM/RMVA layout", op);
  if (!row_major(memory_order_)) return qv::Error("{} only supports RM/RMVA physical layout", op);
  uint64_t const expected = layout->byte_size();
  if (size != expected) {
    return qv::Error("{} buffer size {} does not match expected size {}", to_host ? "Destination" : "Source", size,
                     expected);
  }
  uint64_t const regions = non_replica_bytes(*region_lists_);
  if (regions != size) {
    return qv::Error("{}: the device regions hold {} bytes, the buffer {}", op, regions, size);
  }
  return {};
}

qv::Result<void> MoxTensor::copy_to_host(void* destination, uint64_t size) {
  QV_TRY(check_host_copy(size, true));
  global_session->get_bytes(*region_lists_, qv::span<std::byte>(static_cast<std::byte*>(destination), size), 0,
                            nullptr);
  return {};
}

qv::Result<void> MoxTensor::copy_from_host(void const* source, uint64_t size) {
  QV_TRY(check_host_copy(size, false));
  // The bytes go to the device from a private copy of the caller's buffer.
  host_staging_internal::StagedBytes const staged(source, size);
  global_session->set_bytes(*region_lists_, staged.bytes(), 0, nullptr);
  // The device bytes are already written at this point, so an error from the refresh does not mean
  // that the tensor kept its old contents.
  if (in_swap_area_) return checkpoint_->refresh_swap_home(swap_block_);
  return {};
}

// Skips the layout checks of a host copy, so sum and head follow the order of the device regions,
// which need not be the logical order. An empty tensor reads nothing and gives a sum of 0.
qv::Result<std::string> MoxTensor::to_string_debug() {
  qv::Result<void> regions = compute_regions();
  if (!regions.is_ok()) return std::move(regions).take_error().and_then("Failed to compute regions!");
  std::vector<std::byte> bytes(non_replica_bytes(*region_lists_));
  if (!bytes.empty()) global_session->get_bytes(*region_lists_, bytes, 0, nullptr);
  DebugSums sums;
  QV_TRY(add_debug_values(*region_lists_, bytes, sums));
  return qv::format("Tensor(shape = {}, sum = {}, head = {})", shape_, sums.sum, sums.head);
}

qv::Result<std::vector<HostMappedRegion>> MoxTensor::get_host_mapped_addresses() {
  QV_TRY(compute_regions());
  runtime::utils::EventRAII scope(global_session.profiler(), "get_host_mapped_addresses");
  mlog::trace(qv::format("[get_host_mapped_addresses] region_lists_->size()={}", region_lists_->size()));
  std::vector<HostMappedRegion> out;
  std::vector<std::shared_ptr<std::byte[]>> buffers;
  for (runtime::RegionList const& list : *region_lists_) {
    mlog::trace(qv::format("[get_host_mapped_addresses] rl.regions.size()={}", list.regions.size()));
    // Each returned entry describes one contiguous buffer for one list, so a list split into
    // several regions is refused, and replica lists are held to the same rule.
    if (list.regions.size() != 1) {
      return qv::Error("MoxTensor get_host_mapped_addresses requires exactly 1 region per shard, got {}",
                       list.regions.size());
    }
    uint64_t const size = list.regions.front().size;
    uint32_t const vsnode = list.allocation->pool().vsnode_id;
    if (debug_lines_enabled()) {
      mlog::write_line("debug", qv::format("[get_host_mapped_addresses] size={}, vsnode_id={}", size, vsnode));
    }
    // The trailing () zero-fills the buffer, so bytes the caller never writes are uploaded as
    // zeros.
    std::shared_ptr<std::byte[]> buffer(new std::byte[size]());
    out.push_back({vsnode, buffer.get(), size});
    buffers.push_back(std::move(buffer));
  }
  if (debug_lines_enabled()) {
    mlog::write_line("debug", qv::format("[get_host_mapped_addresses] total addresses={}", out.size()));
  }
  // The returned entries hold raw pointers into these buffers, which is why they are kept here. An
  // error above leaves the earlier set in place; success replaces it, and pointers from the
  // earlier set must then no longer be used.
  mock_host_buffers_ = std::move(buffers);
  return out;
}

// Uploads buffer i to region list i, relying on the order in which get_host_mapped_addresses made
// them. The buffers stay afterwards, so the caller can refill them and call this again.
qv::Result<void> MoxTensor::materialize_mock_xfer() {
  if (mock_host_buffers_.empty()) {
    return qv::Error("materialize_mock_xfer called without prior get_host_mapped_addresses() call");
  }
  size_t const lists = region_lists_.has_value() ? region_lists_->size() : 0;
  if (mock_host_buffers_.size() != lists) {
    return qv::Error("materialize_mock_xfer buffer count mismatch: host_buffers={}, region_lists={}",
                     mock_host_buffers_.size(), lists);
  }
  for (size_t i = 0; i < lists; ++i) {
    runtime::RegionList const& list = (*region_lists_)[i];
    // Equals the size the buffer was allocated with, since each list had to have exactly one
    // region.
    uint64_t size = 0;
    for (runtime::Region const& r : list.regions) size += r.size;
    global_session->set_bytes(qv::span<runtime::RegionList const>(&list, 1),
                              qv::span<std::byte const>(mock_host_buffers_[i].get(), size), 0, nullptr);
  }
  return {};
}

}  // namespace kivo::mox_api

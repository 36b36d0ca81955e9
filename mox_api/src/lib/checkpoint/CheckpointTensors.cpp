// Tensor access of a checkpoint: checkpoint tensor names resolved through the
// metadata to the symbols of the checkpoint's schedules, copies between
// caller buffers and those symbols in one runtime call, symbol queries, and
// the input-validity marks a run checks.
//
// A write marks its targets valid only after the runtime has written them:
// a name that fails later in the call, or a failed write, must not leave an
// input marked that holds nothing.
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/checkpoint/internal/CheckpointLookup"
#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/MoxLog"
#include "platform/zunta_api/tensor_types.h"
#include "qvbase/strings/Strings"
#include "qvbase/types/Crash"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/types/Optional"
#include "qvbase/types/Span"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

using AccessState = CheckpointImpl::ScheduleState;

// Which swappable area of the checkpoint a symbol lies in.
using AccessSwapArea = CheckpointImpl::SwapArea;

// A symbol of the program in the schedule that holds it.
struct AccessSymbol {
  const AccessState* state = nullptr;
  AccessSwapArea area = AccessSwapArea::kNone;  // none unless the checkpoint swaps
  // The program's prefix, then the symbol name: the checkpoint index's copy,
  // which outlives the access, or one made for a symbol the index lacks.
  const std::string* indexed_name = nullptr;
  std::string made_name;

  const std::string& full_name() const { return indexed_name != nullptr ? *indexed_name : made_name; }
};

// The transfers of one call. The transfers view the names, so the names sit
// in a deque, which never moves an element it already holds.
struct AccessBatch {
  std::deque<std::string> names;
  std::vector<runtime::KivoRuntime::Transfer> transfers;
  // Written by a set_tensors call: marked valid once the write succeeded.
  std::vector<std::string> targets_to_mark;
  bool writes_weights = false;
  bool writes_aux = false;

  void add(std::string_view full_name, runtime::KivoTensor tensor, const CheckpointImpl::UserTensor& host) {
    const std::string& name = names.emplace_back(full_name);
    transfers.push_back({host.second, std::move(tensor), name, false, host.first});
  }
  void note_area(AccessSwapArea area) {
    writes_weights |= area == AccessSwapArea::kWeights;
    writes_aux |= area == AccessSwapArea::kAux;
  }
};

// The metadata's targets of a checkpoint tensor, in file order, without a
// copy; empty when it has none.
const std::vector<MoxDbnTarget>& listed_targets(const CheckpointImpl& ckpt, const std::string& name) {
  static const std::vector<MoxDbnTarget> kNone;
  const auto& all = ckpt.dbn_info->mox_metadata->all_checkpoint_symbols();
  const auto found = all.find(name);
  return found == all.end() ? kNone : found->second;
}

// Reads take the first symbol target; a name without one is the symbol name.
const std::string& symbol_to_read(const CheckpointImpl& ckpt, const std::string& name) {
  for (const MoxDbnTarget& target : listed_targets(ckpt, name)) {
    if (target.type == MoxDbnTarget::Type::kSymbol) return target.name;
  }
  return name;
}

// Writes go to every target; a name the metadata does not list is its own
// one symbol target, unless it is one copy of a tied weight: that writes
// every copy, since copies that differed would run with one value and save
// another.
std::vector<MoxDbnTarget> targets_to_write(const CheckpointImpl& ckpt, const std::string& name) {
  const MoxMetadata& metadata = *ckpt.dbn_info->mox_metadata;
  std::vector<MoxDbnTarget> targets = metadata.safetensor_to_dbn_targets(name);
  if (!targets.empty()) return targets;
  if (const auto tied = metadata.tied_weights.find(name); tied != metadata.tied_weights.end()) {
    return metadata.safetensor_to_dbn_targets(tied->second);
  }
  targets.push_back({name, MoxDbnTarget::Type::kSymbol});
  return targets;
}

qv::Result<uint8_t> access_holding_schedule(const CheckpointImpl& ckpt, const std::string& symbol) {
  auto found = ckpt.dbn_info->tensor_schedules.find(symbol);
  // A name the checkpoint does not hold is the caller's argument.
  if (found == ckpt.dbn_info->tensor_schedules.end()) {
    return qv::Error(ArgumentError{qv::format("Unknown tensor \"{}\"!", qv::nul_escaped(symbol))});
  }
  return found->second;
}

// Through the checkpoint's index once it has one; a symbol it lacks (none
// before the plans are made) is resolved from the program's record, where
// it may lie in no swappable area yet.
AccessSymbol indexed_access(const CheckpointImpl& ckpt, const CheckpointImpl::IndexedSymbol& entry) {
  return AccessSymbol{&checkpoint_internal::schedule_slot(ckpt, entry.schedule),
                      ckpt.swappable ? entry.area : AccessSwapArea::kNone, &entry.full_name, {}};
}

qv::Result<AccessSymbol> access_symbol(const CheckpointImpl& ckpt, const std::string& symbol) {
  if (const auto indexed = ckpt.symbol_index.find(symbol); indexed != ckpt.symbol_index.end()) {
    return indexed_access(ckpt, indexed->second);
  }
  QV_ASSIGN_OR_RETURN(uint8_t index, access_holding_schedule(ckpt, symbol));
  return AccessSymbol{&checkpoint_internal::schedule_slot(ckpt, index), AccessSwapArea::kNone, nullptr,
                      ckpt.dbn_info->symbol_prefix + symbol};
}

// The first of a symbol's components that either plan holds decides.
AccessSwapArea planned_swap_area(const CheckpointImpl::CoAllocationPlans& plans, const runtime::KivoSchedule& schedule,
                                 const std::string& full_name) {
  for (runtime::physical_tensor_id_t id : schedule.component_physical_tensors(full_name)) {
    if (plans.weights.tensors().contains(id)) return AccessSwapArea::kWeights;
    if (plans.aux.tensors().contains(id)) return AccessSwapArea::kAux;
  }
  return AccessSwapArea::kNone;
}

// A swappable checkpoint's weights and auxiliary tensors are its own only
// while it holds their HBM copy; otherwise the HBM block may hold another
// checkpoint's data, or nothing at all.
qv::Result<AccessSwapArea> checked_swap_area(const CheckpointImpl& ckpt, const std::string& name,
                                             AccessSwapArea area) {
  if (area == AccessSwapArea::kNone) return area;
  const auto& hbm = area == AccessSwapArea::kWeights ? ckpt.weights_coallocation : ckpt.aux_coallocation;
  if (hbm == nullptr || !ckpt.has_hbm_copy()) {
    return qv::Error("Tensor \"{}\" of a swappable checkpoint is not in HBM; call ensure_hbm_copy() first", name);
  }
  return area;
}

// The swappable area of a checkpoint tensor or symbol as a read takes it.
AccessSwapArea swap_area_of(const CheckpointImpl& ckpt, const std::string& name) {
  if (!ckpt.swappable) return AccessSwapArea::kNone;
  qv::Result<AccessSymbol> symbol = access_symbol(ckpt, symbol_to_read(ckpt, name));
  return symbol.is_ok() ? symbol->area : AccessSwapArea::kNone;
}

const std::shared_ptr<const runtime::CoAllocation>& selected_block(const CheckpointImpl& ckpt, AccessSwapArea area) {
  return area == AccessSwapArea::kWeights ? ckpt.weights_coallocation : ckpt.aux_coallocation;
}

bool same_block(const std::weak_ptr<const runtime::CoAllocation>& block,
                const std::shared_ptr<const runtime::CoAllocation>& selected) {
  return selected != nullptr && !block.expired() && !block.owner_before(selected) && !selected.owner_before(block);
}

void zero_read_buffer(const CheckpointImpl::UserTensor& host) {
  std::memset(host.second, 0, host.first->byte_size());
}

// Zeroing a read buffer costs a pass over it, and on fresh host memory a page
// fault per page, on one thread; a read that writes every byte of the buffer
// makes it unneeded. That holds when the tensor's distinct shards tile its
// logical tensor and the buffer is row-major without padding. Past this many
// shards the pairwise check is not worth making.
constexpr size_t kMaxTilingShards = 64;

qv::optional<uint64_t> tiling_element_count(qv::span<const uint64_t> shape) {
  uint64_t count = 1;
  for (uint64_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) return qv::nullopt;
  }
  return count;
}

struct TilingShardBox {
  qv::span<const uint64_t> offsets;
  qv::span<const uint64_t> shape;
};

// The runtime reads such a shard once, as the one before it.
bool tiling_repeats_previous_shard(const runtime::TensorLayout& layout, size_t j) {
  qv::span<const uint64_t> const a = layout.shard_offsets[j], b = layout.shard_offsets[j - 1];
  return std::equal(a.begin(), a.end(), b.begin(), b.end()) && layout.shard_layouts[j] == layout.shard_layouts[j - 1];
}

bool tiling_boxes_meet(const TilingShardBox& a, const TilingShardBox& b) {
  for (size_t d = 0; d < a.shape.size(); ++d) {
    if (a.offsets[d] + a.shape[d] <= b.offsets[d] || b.offsets[d] + b.shape[d] <= a.offsets[d]) return false;
  }
  return true;
}

// Distinct shards inside the logical tensor, pairwise disjoint, whose
// element counts add up to the tensor's. A replica (the same offsets and
// layout as the shard before it) is read once and counted once.
bool shards_tile_tensor(const runtime::TensorLayout& layout) {
  qv::span<const uint64_t> const whole = layout.logical_layout.shape;
  qv::optional<uint64_t> const total = tiling_element_count(whole);
  if (!total.has_value() || layout.shard_count() > kMaxTilingShards) return false;
  std::vector<TilingShardBox> boxes;
  uint64_t covered = 0;
  for (size_t j = 0; j < layout.shard_count(); ++j) {
    if (j > 0 && tiling_repeats_previous_shard(layout, j)) continue;
    TilingShardBox box{layout.shard_offsets[j], layout.shard_layouts[j].shape};
    if (box.offsets.size() != whole.size() || box.shape.size() != whole.size()) return false;
    for (size_t d = 0; d < whole.size(); ++d) {
      if (box.offsets[d] > whole[d] || box.shape[d] > whole[d] - box.offsets[d]) return false;
    }
    for (const TilingShardBox& other : boxes) {
      if (tiling_boxes_meet(box, other)) return false;
    }
    covered += *tiling_element_count(box.shape);  // inside the tensor: no overflow
    boxes.push_back(box);
  }
  return covered == *total;
}

bool read_fills_buffer(const runtime::TensorLayout& tensor, const runtime::ContiguousTensorLayout& host) {
  if (host.layout != TENSOR_MORDER_RM || global_session->mock()) return false;
  qv::optional<uint64_t> const count = tiling_element_count(host.shape);
  uint64_t bytes = 0;
  if (!count.has_value() || count != tiling_element_count(tensor.logical_layout.shape) ||
      __builtin_mul_overflow(*count, tensor_dtype_size(host.dtype), &bytes) || bytes != host.byte_size()) {
    return false;
  }
  return shards_tile_tensor(tensor);
}

// The caller buffers of one read call. A buffer the read may leave partly
// unwritten is zeroed before the read; one it fills whole is zeroed only when
// the call fails, so that a failed read leaves none of its old bytes.
struct ReadBuffers {
  std::vector<const CheckpointImpl::UserTensor*> zero_first;
  std::vector<const CheckpointImpl::UserTensor*> filled;

  void zero(const std::vector<const CheckpointImpl::UserTensor*>& buffers) const {
    for (const CheckpointImpl::UserTensor* host : buffers) zero_read_buffer(*host);
  }
};

const std::vector<runtime::KivoTensor>& listed_device_tensors(const CheckpointImpl::RuntimeTensors& runtime_tensors,
                                                              const std::string& name) {
  static const std::vector<runtime::KivoTensor> kNone;
  auto found = runtime_tensors.find(name);
  return found == runtime_tensors.end() ? kNone : found->second;
}

qv::Result<void> require_listed_tensors(const CheckpointImpl::RuntimeTensors& runtime_tensors,
                                        const std::string& name) {
  if (!runtime_tensors.contains(name)) return qv::Error("No KivoTensors provided for tensor \"{}\"!", name);
  return {};
}

// Extents equal once the leading extents of 1 are left out on both sides:
// what PyTorch's own assignment takes without broadcasting. A 1 elsewhere
// would pass for any count of elements in another arrangement ([3, 1, 5]
// for [3, 5]), which no caller means.
bool same_shape_but_leading_ones(qv::span<const uint64_t> a, qv::span<const uint64_t> b) {
  auto not_one = [](uint64_t extent) { return extent != 1; };
  return std::equal(std::find_if(a.begin(), a.end(), not_one), a.end(), std::find_if(b.begin(), b.end(), not_one),
                    b.end());
}

// The transfer would refuse a buffer of another shape too, but by the
// program's merged symbol name: the caller knows the tensor by its own.
qv::Result<void> check_written_shape(const std::string& name, const runtime::KivoTensor& tensor,
                                     const CheckpointImpl::UserTensor& host) {
  const qv::span<const uint64_t> shape = tensor.layout->logical_layout.shape;
  if (host.first == nullptr || same_shape_but_leading_ones(host.first->shape, shape)) return {};
  return qv::Error(ArgumentError{qv::format("Cannot assign \"{}\" which has shape {} from a buffer of shape {}!", name,
                                            shape, host.first->shape)});
}

// One write target checked and queued; `runtime_tensors` null: the
// checkpoint's own tensor.
qv::Result<void> queue_checkpoint_write(const CheckpointImpl& ckpt, const MoxDbnTarget& target, const std::string& name,
                                        const CheckpointImpl::UserTensor& host,
                                        const CheckpointImpl::RuntimeTensors* runtime_tensors, AccessBatch& batch) {
  if (target.type == MoxDbnTarget::Type::kArgin) {
    return qv::Error("set_tensors() support for checkpoint tensors with an argin target support TBD");
  }
  if (target.type != MoxDbnTarget::Type::kSymbol) {
    log_internal::throw_error(qv::format("BUG: Received unknown DBN target type: {}", target.type));
  }
  // Held by other processes' nodes only: a load leaves it to them, and a
  // write through this process reaches it only in the copies they listed.
  // As an input it is ready here.
  if (ckpt.dbn_info->tensors_on_other_nodes.contains(target.name)) {
    if (runtime_tensors != nullptr) {
      const std::string& listed = runtime_tensors->contains(target.name) ? target.name : name;
      QV_TRY(require_listed_tensors(*runtime_tensors, listed));
      const std::string full_name = ckpt.dbn_info->symbol_prefix + target.name;
      for (const runtime::KivoTensor& tensor : listed_device_tensors(*runtime_tensors, listed)) {
        QV_TRY(check_written_shape(name, tensor, host));
        batch.add(full_name, tensor, host);
      }
    }
    batch.targets_to_mark.push_back(target.name);
    return {};
  }
  QV_ASSIGN_OR_RETURN(AccessSymbol symbol, access_symbol(ckpt, target.name));
  QV_ASSIGN_OR_RETURN(AccessSwapArea area, checked_swap_area(ckpt, target.name, symbol.area));
  if (runtime_tensors == nullptr) {
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, symbol.state->schedule->tensor(symbol.full_name()));
    QV_TRY(check_written_shape(name, tensor, host));
    batch.add(symbol.full_name(), std::move(tensor), host);
  } else {
    // A tensor of several targets (tied weights) has each target's copies
    // listed under the target's name: those of the name are the copies of
    // the one symbol a read takes.
    const std::string& listed = runtime_tensors->contains(target.name) ? target.name : name;
    QV_TRY(require_listed_tensors(*runtime_tensors, listed));
    for (const runtime::KivoTensor& tensor : listed_device_tensors(*runtime_tensors, listed)) {
      QV_TRY(check_written_shape(name, tensor, host));
      batch.add(symbol.full_name(), tensor, host);
    }
  }
  batch.note_area(area);
  batch.targets_to_mark.push_back(target.name);
  return {};
}

// Anything but an input or output holds no value while a failed load left
// the weights part old, part new; nor does a tensor of a category whose
// tensor set a failed load left so.
qv::Result<void> check_weights_held(const CheckpointImpl& ckpt, const std::string& name) {
  QV_TRY(ckpt.check_tensor_set_values(&name));
  if (!ckpt.weights_lost || ckpt.names_io_tensor(name)) return {};
  return ckpt.weights_refusal();
}

// The symbol a read of checkpoint tensor `name` copies from, checked.
qv::Result<AccessSymbol> readable_symbol(const CheckpointImpl& ckpt, const std::string& name) {
  QV_TRY(check_weights_held(ckpt, name));
  const std::string& symbol_name = symbol_to_read(ckpt, name);
  QV_ASSIGN_OR_RETURN(AccessSymbol symbol, access_symbol(ckpt, symbol_name));
  QV_TRY(checked_swap_area(ckpt, symbol_name, symbol.area));
  return symbol;
}

// One symbol into one caller buffer. As in get_tensors: zeroed first only
// when the read may leave part of it unwritten, otherwise only when the
// read fails.
qv::Result<void> read_symbol(const AccessSymbol& symbol, const CheckpointImpl::UserTensor& host) {
  QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, symbol.state->schedule->tensor(symbol.full_name()));
  const bool filled = read_fills_buffer(*tensor.layout, *host.first);
  if (!filled) zero_read_buffer(host);
  // The read below is synchronous and the caller holds the layout until it
  // returns: the transfer borrows it without touching its reference count.
  std::shared_ptr<const runtime::ContiguousTensorLayout> borrowed(
      std::shared_ptr<const runtime::ContiguousTensorLayout>(), host.first.get());
  const runtime::KivoRuntime::Transfer transfer{host.second, std::move(tensor), symbol.full_name(), false,
                                                std::move(borrowed)};
  qv::Result<void> read = global_session->get_tensors(qv::span<const runtime::KivoRuntime::Transfer>(&transfer, 1), 0,
                                                      nullptr, nullptr);
  if (!read.is_ok() && filled) zero_read_buffer(host);
  return read;
}

qv::Result<void> queue_checkpoint_read(const CheckpointImpl& ckpt, const std::string& name,
                                       const CheckpointImpl::UserTensor& host,
                                       const CheckpointImpl::RuntimeTensors* runtime_tensors, AccessBatch& batch,
                                       ReadBuffers& buffers) {
  // Held by other processes' nodes only: read from the copies they listed.
  if (runtime_tensors != nullptr && ckpt.read_symbol_elsewhere(name)) {
    QV_TRY(check_weights_held(ckpt, name));
    QV_TRY(require_listed_tensors(*runtime_tensors, name));
    buffers.zero_first.push_back(&host);
    const std::string full_name = ckpt.dbn_info->symbol_prefix + symbol_to_read(ckpt, name);
    for (const runtime::KivoTensor& tensor : listed_device_tensors(*runtime_tensors, name)) {
      batch.add(full_name, tensor, host);
    }
    return {};
  }
  QV_ASSIGN_OR_RETURN(AccessSymbol symbol, readable_symbol(ckpt, name));
  if (runtime_tensors == nullptr) {
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, symbol.state->schedule->tensor(symbol.full_name()));
    (read_fills_buffer(*tensor.layout, *host.first) ? buffers.filled : buffers.zero_first).push_back(&host);
    batch.add(symbol.full_name(), std::move(tensor), host);
    return {};
  }
  // Each listed tensor may hold only part of the whole.
  QV_TRY(require_listed_tensors(*runtime_tensors, name));
  buffers.zero_first.push_back(&host);
  for (const runtime::KivoTensor& tensor : listed_device_tensors(*runtime_tensors, name)) {
    batch.add(symbol.full_name(), tensor, host);
  }
  return {};
}

// A name that fails leaves the buffers of the names before it zeroed, and
// nothing is read.
qv::Result<void> read_checkpoint_tensors(const CheckpointImpl& ckpt, const CheckpointImpl::UserTensors& tensors,
                                         const CheckpointImpl::RuntimeTensors* runtime_tensors) {
  if (tensors.empty()) return {};
  AccessBatch batch;
  batch.transfers.reserve(tensors.size());
  ReadBuffers buffers;
  for (const auto& [name, host] : tensors) {
    qv::Result<void> queued = queue_checkpoint_read(ckpt, name, host, runtime_tensors, batch, buffers);
    if (!queued.is_ok()) {
      buffers.zero(buffers.zero_first);
      buffers.zero(buffers.filled);
      return queued;
    }
  }
  buffers.zero(buffers.zero_first);
  qv::Result<void> read = global_session->get_tensors(batch.transfers, 0, nullptr, nullptr);
  if (!read.is_ok()) buffers.zero(buffers.filled);
  return read;
}

// The swappable areas a write reached, copied to their DDR home, from which
// the next swap-in restores them.
qv::Result<void> refresh_ddr_homes(const CheckpointImpl& ckpt, const AccessBatch& batch) {
  if (!batch.writes_weights && !batch.writes_aux) return {};
  std::lock_guard<std::mutex> lock(ckpt.ddr_refresh_mutex);
  // The swappers are this checkpoint's own; writers holding the facade's
  // shared lock come through here one at a time.
  auto& self = const_cast<CheckpointImpl&>(ckpt);
  if (batch.writes_weights) {
    if (!self.weights_swapper.has_value()) qv::crash("swappable weights without a weights swapper");
    QV_TRY(self.weights_swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
  }
  if (batch.writes_aux) {
    if (!self.aux_swapper.has_value()) qv::crash("swappable auxiliary tensors without an aux swapper");
    QV_TRY(self.aux_swapper->transfer_to_ddr(), "Failed to copy AUX tensors to DDR");
  }
  return {};
}

// Two names that write one target (a tied weight and one of its own
// targets) would leave whichever the map happens to visit last: refused
// before anything is written, as a checkpoint file holding both is. Names
// in ascending order, so the message does not depend on the map either.
qv::Result<void> check_one_value_per_target(const CheckpointImpl& ckpt, const CheckpointImpl::UserTensors& tensors) {
  std::vector<std::string> names;
  names.reserve(tensors.size());
  for (const auto& entry : tensors) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  std::unordered_map<std::string, const std::string*> writer;
  for (const std::string& name : names) {
    for (const MoxDbnTarget& target : targets_to_write(ckpt, name)) {
      const auto [found, added] = writer.try_emplace(target.name, &name);
      if (added || *found->second == name) continue;
      return qv::Error(ArgumentError{qv::format("set_tensors() got multiple values for {}: from {} and from {}!",
                                                json_internal::quoted_name(target.name),
                                                json_internal::quoted_name(*found->second),
                                                json_internal::quoted_name(name))});
    }
  }
  return {};
}

qv::Result<void> write_checkpoint_tensors(const CheckpointImpl& ckpt, const CheckpointImpl::UserTensors& tensors,
                                          const CheckpointImpl::RuntimeTensors* runtime_tensors) {
  if (tensors.empty()) return {};
  runtime::utils::EventRAII scope(global_session.profiler(), "checkpoint_set_tensors");
  AccessBatch batch;
  batch.transfers.reserve(tensors.size());
  for (const auto& [name, host] : tensors) {
    for (const MoxDbnTarget& target : targets_to_write(ckpt, name)) {
      QV_TRY(queue_checkpoint_write(ckpt, target, name, host, runtime_tensors, batch));
    }
  }
  if (tensors.size() > 1) QV_TRY(check_one_value_per_target(ckpt, tensors));
  QV_TRY(global_session->set_tensors(batch.transfers, 0, nullptr, nullptr));
  for (const std::string& target : batch.targets_to_mark) ckpt.mark_input_valid(target);
  for (const auto& entry : tensors) {
    for (const MoxDbnTarget& target : targets_to_write(ckpt, entry.first)) ckpt.mark_output_held(target.name);
  }
  return refresh_ddr_homes(ckpt, batch);
}

// The run index of every slot whose schedule the program's record lists
// under the slot's own position, with its outputs; run by name otherwise.
void index_runs(CheckpointImpl& ckpt) {
  const MLAppImpl::DbnInfo& info = *ckpt.dbn_info;
  ckpt.run_index.assign(ckpt.schedule_states.size(), {});
  for (size_t slot = 0; slot < ckpt.schedule_states.size(); ++slot) {
    if (!ckpt.schedule_states[slot].has_value()) continue;
    const std::string& name = ckpt.schedule_states[slot]->name;
    const auto position = info.schedule_indices.find(name);
    const auto outputs = info.schedule_outputs.find(name);
    if (position == info.schedule_indices.end() || position->second != slot || outputs == info.schedule_outputs.end()) {
      continue;
    }
    CheckpointImpl::IndexedRun& run = ckpt.run_index[slot];
    run.outputs = &outputs->second;
    for (const std::string& output : outputs->second) {
      const auto symbol = output.empty() ? ckpt.symbol_index.end() : ckpt.symbol_index.find(symbol_to_read(ckpt, output));
      run.reads.push_back(symbol == ckpt.symbol_index.end()
                              ? CheckpointImpl::IndexedOutput{output, nullptr, nullptr}
                              : CheckpointImpl::IndexedOutput{output, &symbol->first, &symbol->second});
    }
  }
}

qv::Result<void> check_runtime_symbol_id(runtime::physical_tensor_id_t id) {
  const size_t count = global_session->dbn_properties().device_symbols.size();
  if (id.id >= count) return qv::Error("Symbol id {} is beyond the {} symbols of the program", id.id, count);
  return {};
}

}  // namespace

namespace {

bool names_schedule_output(const CheckpointImpl& ckpt, const std::string& symbol) {
  for (const auto& [schedule, outputs] : ckpt.dbn_info->schedule_outputs) {
    if (std::find(outputs.begin(), outputs.end(), symbol) != outputs.end()) return true;
  }
  return false;
}

}  // namespace

void CheckpointImpl::mark_output_held(const std::string& symbol) const {
  if (names_schedule_output(*this, symbol)) outputs_held.lock()->insert(symbol);
}

void CheckpointImpl::mark_schedule_outputs_held(const std::string& schedule) const {
  const auto found = dbn_info->schedule_outputs.find(schedule);
  if (found == dbn_info->schedule_outputs.end()) return;
  auto held = outputs_held.lock();
  for (const std::string& symbol : found->second) held->insert(symbol);
}

bool CheckpointImpl::names_io_tensor(const std::string& name) const {
  // A weight that a schedule also lists as an input or output is the
  // checkpoint's own memory.
  if (!listed_targets(*this, name).empty()) return false;
  for (const std::string& target : symbol_targets(name)) {
    if (input_targets.contains(target)) return true;
    for (const auto& [schedule, outputs] : dbn_info->schedule_outputs) {
      if (std::find(outputs.begin(), outputs.end(), target) != outputs.end()) return true;
    }
  }
  return false;
}

bool CheckpointImpl::io_value_lost(const std::string& name) const {
  if (!names_io_tensor(name)) return false;
  if (!holds_io_memory()) return true;
  for (const std::string& target : symbol_targets(name)) {
    const auto found = input_targets.find(target);
    if (found == input_targets.end()) {
      // An output: another checkpoint's run may have left its own there
      // before this one took the memory back.
      if (names_schedule_output(*this, target) && !outputs_held.lock()->contains(target)) return true;
      continue;
    }
    if (found->second.all_positions == nullptr) continue;
    const std::vector<uint32_t>& positions = *found->second.all_positions;
    bool kept = false;
    for (size_t i = 0; i < positions.size() && i < schedule_states.size() && !kept; ++i) {
      if (positions[i] == kNotUsed || !schedule_states[i].has_value()) continue;
      const ScheduleState& state = *schedule_states[i];
      kept = state.inputs_check_waived.load() ||
             (positions[i] < state.input_valid.size() && state.input_valid[positions[i]].load() != 0);
    }
    if (!kept) return true;
  }
  return false;
}

std::weak_ptr<const runtime::CoAllocation> CheckpointImpl::swap_block_of(const std::string& name) const {
  const AccessSwapArea area = swap_area_of(*this, name);
  if (area == AccessSwapArea::kNone) return {};
  return selected_block(*this, area);
}

qv::Result<void> CheckpointImpl::check_swap_block(const std::string& name,
                                                  const std::weak_ptr<const runtime::CoAllocation>& block) const {
  if (!has_hbm_copy()) {
    return qv::Error("Tensor \"{}\" of a swappable checkpoint is not in HBM; call ensure_hbm_copy() first", name);
  }
  if (same_block(block, weights_coallocation) || same_block(block, aux_coallocation)) return {};
  return qv::Error("The view of \"{}\" lies in an HBM block its swappable checkpoint no longer uses; make the view again",
                   name);
}

qv::Result<void> CheckpointImpl::refresh_swap_home(const std::weak_ptr<const runtime::CoAllocation>& block) const {
  AccessBatch batch;
  batch.writes_weights = same_block(block, weights_coallocation);
  batch.writes_aux = same_block(block, aux_coallocation);
  return refresh_ddr_homes(*this, batch);
}

void checkpoint_internal::crash_on_empty_schedule_slot(size_t index) {
  qv::crash(qv::format("checkpoint schedule slot {} holds no schedule", index));
}

void checkpoint_internal::index_symbols(CheckpointImpl& ckpt) {
  ckpt.symbol_index.clear();
  ckpt.run_index.clear();
  if (!ckpt.coallocation_plans.has_value()) return;
  ckpt.symbol_index.reserve(ckpt.dbn_info->tensor_schedules.size());
  for (const auto& [name, index] : ckpt.dbn_info->tensor_schedules) {
    // A slot a lookup would refuse stays out; the lookup refuses it first.
    if (index >= ckpt.schedule_states.size() || !ckpt.schedule_states[index].has_value()) continue;
    std::string full_name = ckpt.dbn_info->symbol_prefix + name;
    const AccessSwapArea area =
        planned_swap_area(*ckpt.coallocation_plans, *ckpt.schedule_states[index]->schedule, full_name);
    ckpt.symbol_index.emplace(name, CheckpointImpl::IndexedSymbol{index, area, std::move(full_name)});
  }
  index_runs(ckpt);
}

qv::Result<std::string> checkpoint_internal::strip_dbn_prefix(const std::string& name, const std::string& prefix) {
  if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return qv::Error("Name does not start with expected prefix: \"{}\"", prefix);
  }
  return name.substr(prefix.size());
}

std::set<std::string> CheckpointImpl::kivo_tensors() const {
  std::set<std::string> names;
  for (const auto& [name, index] : dbn_info->tensor_schedules) names.insert(name);
  return names;
}

std::shared_ptr<const runtime::TensorLayout> CheckpointImpl::kivo_tensor_layout(const std::string& name) const {
  auto held = access_symbol(*this, name);
  if (!held.is_ok()) return nullptr;
  return held->state->schedule->tensor_layout(held->full_name());
}

std::shared_ptr<const runtime::TensorLayout> CheckpointImpl::read_tensor_layout(const std::string& name) const {
  return kivo_tensor_layout(symbol_to_read(*this, name));
}

bool CheckpointImpl::read_symbol_elsewhere(const std::string& name) const {
  return dbn_info->tensors_on_other_nodes.contains(symbol_to_read(*this, name));
}

qv::Result<runtime::KivoTensor> CheckpointImpl::kivo_tensor(const std::string& name) const {
  QV_ASSIGN_OR_RETURN(AccessSymbol symbol, access_symbol(*this, symbol_to_read(*this, name)));
  return symbol.state->schedule->tensor(symbol.full_name());
}

qv::Result<std::shared_ptr<const runtime::ContiguousTensorLayout>> CheckpointImpl::symbol_id_to_ctl(
    runtime::physical_tensor_id_t id) const {
  QV_TRY(check_runtime_symbol_id(id));
  return global_session->symbol_id_to_ctl(id);
}

qv::Result<std::string> CheckpointImpl::symbol_id_to_name(runtime::physical_tensor_id_t id) const {
  QV_TRY(check_runtime_symbol_id(id));
  return checkpoint_internal::strip_dbn_prefix(global_session->symbol_id_to_name(id), dbn_info->symbol_prefix);
}

qv::Result<std::vector<runtime::physical_tensor_id_t>> CheckpointImpl::symbol_name_to_ids(
    const std::string& name) const {
  // The program's names carry the merged program's prefix; the caller's
  // does not.
  qv::Result<std::vector<runtime::physical_tensor_id_t>> ids =
      global_session->symbol_name_to_ids(dbn_info->symbol_prefix + name);
  if (!ids.is_ok()) return qv::Error(ArgumentError{qv::format("No symbol with name {}", qv::nul_escaped(name))});
  return ids;
}

qv::Result<void> CheckpointImpl::get_tensors(const UserTensors& tensors) const {
  return read_checkpoint_tensors(*this, tensors, nullptr);
}

qv::Result<void> CheckpointImpl::get_tensors(const UserTensors& tensors, const RuntimeTensors& runtime_tensors) const {
  return read_checkpoint_tensors(*this, tensors, &runtime_tensors);
}

qv::Result<void> CheckpointImpl::get_tensor(const std::string& name, const UserTensor& host) const {
  QV_ASSIGN_OR_RETURN(AccessSymbol symbol, readable_symbol(*this, name));
  return read_symbol(symbol, host);
}

qv::Result<void> CheckpointImpl::get_run_output(uint8_t slot, const std::vector<std::string>& outputs, size_t position,
                                                const UserTensor& host) const {
  const IndexedOutput* indexed = nullptr;
  if (slot < run_index.size() && run_index[slot].outputs == &outputs && position < run_index[slot].reads.size()) {
    indexed = &run_index[slot].reads[position];
  }
  const std::string& name = outputs.at(position);
  if (indexed == nullptr || indexed->entry == nullptr || indexed->output != name) return get_tensor(name, host);
  const AccessSymbol symbol = indexed_access(*this, *indexed->entry);
  QV_TRY(checked_swap_area(*this, *indexed->symbol, symbol.area));
  return read_symbol(symbol, host);
}

qv::Result<void> CheckpointImpl::set_tensors(const UserTensors& tensors) const {
  return write_checkpoint_tensors(*this, tensors, nullptr);
}

qv::Result<void> CheckpointImpl::set_tensors(const UserTensors& tensors, const RuntimeTensors& runtime_tensors) const {
  return write_checkpoint_tensors(*this, tensors, &runtime_tensors);
}

void CheckpointImpl::mark_input_valid(const std::string& name) const {
  auto found = input_targets.find(name);
  if (found == input_targets.end()) return;
  const std::shared_ptr<const std::vector<uint32_t>> positions = found->second.positions.exchange(nullptr);
  if (positions == nullptr) return;
  for (size_t i = 0; i < schedule_states.size(); ++i) {
    const uint32_t position = positions->at(i);
    if (position != kNotUsed) checkpoint_internal::schedule_slot(*this, i).mark_input_valid(position);
  }
}

std::vector<std::string> CheckpointImpl::symbol_targets(const std::string& name) const {
  std::vector<std::string> symbols;
  for (const MoxDbnTarget& target : targets_to_write(*this, name)) {
    if (target.type == MoxDbnTarget::Type::kSymbol) symbols.push_back(target.name);
  }
  return symbols;
}

void CheckpointImpl::mark_schedule_inputs_valid(const qv::optional<std::string>& schedule) const {
  auto waive = [](const ScheduleState& state) {
    state.inputs_check_waived.store(true);
    state.invalid_input_count.store(0);
  };
  if (!schedule.has_value()) {
    for (size_t i = 0; i < schedule_states.size(); ++i) waive(checkpoint_internal::schedule_slot(*this, i));
    return;
  }
  auto found = dbn_info->schedule_indices.find(*schedule);
  if (found == dbn_info->schedule_indices.end()) return;
  waive(checkpoint_internal::schedule_slot(*this, found->second));
}

void CheckpointImpl::forget_inputs() const {
  for (const qv::optional<ScheduleState>& slot : schedule_states) {
    if (!slot.has_value()) continue;
    const ScheduleState& state = *slot;
    const std::vector<std::string>& inputs = dbn_info->schedule_inputs.at(state.name);
    int32_t invalid = 0;
    for (size_t j = 0; j < state.input_valid.size(); ++j) {
      // An input without a name has nothing to be written (set-up marks it).
      const bool unnamed = j < inputs.size() && inputs[j].empty();
      state.input_valid[j].store(unnamed ? 1 : 0);
      if (!unnamed) ++invalid;
    }
    state.invalid_input_count.store(state.inputs_check_waived.load() ? 0 : invalid);
  }
  for (auto& [name, targets] : input_targets) targets.positions.store(targets.all_positions);
  // Outputs went with the memory too.
  forget_outputs();
}

namespace {

// The schedule's check counts input `position` again, unless the caller
// waived the check.
void unmark_input(const CheckpointImpl::ScheduleState& state, uint32_t position) {
  uint8_t expected = 1;
  if (!state.input_valid.at(position).compare_exchange_strong(expected, 0)) return;
  if (!state.inputs_check_waived.load()) state.invalid_input_count.fetch_add(1);
}

}  // namespace

void CheckpointImpl::forget_outputs() const {
  // An output that a schedule takes as its input is checked as an input.
  for (const auto& [schedule, outputs] : dbn_info->schedule_outputs) {
    for (const std::string& output : outputs) {
      const auto found = input_targets.find(output);
      if (found == input_targets.end() || found->second.all_positions == nullptr) continue;
      const std::vector<uint32_t>& positions = *found->second.all_positions;
      for (size_t i = 0; i < positions.size() && i < schedule_states.size(); ++i) {
        if (positions[i] != kNotUsed && schedule_states[i].has_value()) unmark_input(*schedule_states[i], positions[i]);
      }
      found->second.positions.store(found->second.all_positions);  // so that a write marks it again
    }
  }
  // So that the next run that succeeds marks what it makes.
  for (const qv::optional<ScheduleState>& slot : schedule_states) {
    if (slot.has_value()) slot->valid_after_run.store(slot->produced_inputs);
  }
  outputs_held.lock()->clear();
}

}  // namespace kivo::mox_api

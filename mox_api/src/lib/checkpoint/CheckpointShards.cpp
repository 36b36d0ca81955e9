// The shard loader: one safetensors file of a checkpoint, tensor by tensor,
// onto the device (symbol targets) or into the argin table (argin targets),
// and what loading and saving share (the checked entry bytes, one queued
// transfer).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/checkpoint/internal/CheckpointTransfers"
#include "mox_api/src/lib/checkpoint/internal/LoadPlan"
#include "mox_api/src/lib/checkpoint/internal/ShardMappings"
#include "mox_api/src/lib/files/internal/SafetensorsDtypeMap"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/layout/ContiguousTensorLayout"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace checkpoint_internal {

// The range check hands back a const span, so the same range is rebuilt from file.data, whose
// pointer allows writes. The result is a view into the mapping, not a copy. It must not outlive
// the file, which is why entry_transfer ties the two together.
qv::Result<qv::span<std::byte>> checked_entry_bytes(const SafetensorsFile& file, const std::string& name) {
  // The reader checks only that an entry's range lies in the data area when
  // it opens the file; whether the range holds the entry's dtype x shape is
  // asked here, where a transfer or an argin read would rely on it.
  QV_ASSIGN_OR_RETURN(const qv::span<const std::byte> bytes, file.bytes(name));
  // The transfer's buffer is the mapping itself: writable when the file is.
  const auto offset = static_cast<size_t>(bytes.data() - file.data.get());
  return qv::span<std::byte>(file.data.get() + offset, bytes.size());
}

// Reads through the file descriptor instead of the mapping, so a file that has shrunk gives an
// error here and not a fault on a missing page. `checked` supplies only the position and length;
// its bytes are not touched. The argin path uses this because it needs the value on the host at
// once.
qv::Result<std::shared_ptr<std::byte[]>> read_entry_bytes(const SafetensorsFile& file, const std::string& name,
                                                          qv::span<const std::byte> checked) {
  const uint64_t length = checked.size();
  // An empty entry still gets a one-byte buffer; the loop then reads nothing into it.
  std::shared_ptr<std::byte[]> buffer(new std::byte[length == 0 ? 1 : length]);
  const int fd = ::fileno(file.file.get());
  // pread counts from the start of the file, so the offset is measured from the mapping's address
  // and not from file.data, the base that checked_entry_bytes uses.
  uint64_t offset = static_cast<uint64_t>(checked.data() - file.mapping.address);
  // pread may return fewer bytes than asked for, so `done` and `offset` advance together. With a
  // length of 10 and a first read of 6, the next call asks for 4 bytes at 6 further on. An
  // interrupted call is repeated without moving either.
  for (uint64_t done = 0; done < length;) {
    const ssize_t got = ::pread(fd, buffer.get() + done, length - done, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 means end of file and sets no errno, so the message is chosen by `got` before
    // strerror is consulted.
    if (got <= 0) {
      return qv::Error("Unable to read tensor {} of safetensors file {}: {}", json_internal::quoted_name(name),
                       json_internal::quoted_name(file.path),
                       got == 0 ? std::string("the file ended before the tensor did (was it cut short after it was "
                                              "opened?)")
                                : std::string(std::strerror(errno)));
    }
    done += static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return buffer;
}

// A load sends a tensor to the device straight from the file's mapping: a
// private copy of every tensor would cost a fresh buffer and a second pass
// over the bytes, many times the load itself. A file cut short since it was
// opened would instead end the process at the first page past its new end,
// so its size is looked at again just before its bytes are queued.
qv::Result<void> check_entry_still_in_file(const SafetensorsFile& file, const std::string& name,
                                           qv::span<const std::byte> checked) {
  // One past the entry's last byte, counted from the start of the mapping. An entry at 4096 with
  // 1024 bytes gives 5120, and a file of exactly 5120 bytes still passes the comparison below.
  const uint64_t end = static_cast<uint64_t>(checked.data() - file.mapping.address) + checked.size();
  struct stat now {};
  if (::fstat(::fileno(file.file.get()), &now) != 0) {
    return qv::Error("Unable to read tensor {} of safetensors file {}: {}", json_internal::quoted_name(name),
                     json_internal::quoted_name(file.path), std::strerror(errno));
  }
  if (static_cast<uint64_t>(now.st_size) < end) {
    return qv::Error("Unable to read tensor {} of safetensors file {}: the file ended before the tensor did (was it "
                     "cut short after it was opened?)",
                     json_internal::quoted_name(name), json_internal::quoted_name(file.path));
  }
  return {};
}

// For error messages: an unrecognised dtype is shown as the file spelled it, cut to a bounded
// length. Only when no spelling was kept does the enum's own text appear.
std::string written_dtype(const SafetensorsTensor& entry) {
  if (entry.dtype == SafetensorsDtype::Invalid && !entry.dtype_name.empty()) {
    return json_internal::cut_text(entry.dtype_name);
  }
  return qv::format("{}", entry.dtype);
}

// Replaces the dtype map's own error with one that names the tensor and the file, since the map
// sees neither.
qv::Result<tensor_dtype_e> entry_device_dtype(const SafetensorsFile& file, const std::string& name,
                                              const SafetensorsTensor& entry) {
  qv::Result<tensor_dtype_e> dtype = safetensors_internal::safetensor_dtype_to_tensor_dtype(entry.dtype);
  if (dtype.is_ok()) return dtype;
  return qv::Error("Invalid or unsupported dtype: {} (tensor {} in {})", written_dtype(entry),
                   json_internal::quoted_name(name), json_internal::quoted_name(file.path));
}

bool is_transposed(const MLAppImpl::DbnInfo& info, const SafetensorsTensor& entry, const runtime::KivoTensor& tensor) {
  return is_transposed(info.transpose_weights, entry, tensor);
}

// True only when the flag is set and the two-dimensional shapes are each other's reverse: a file
// shape of [3, 5] against a device shape of [5, 3]. A square tensor such as [4, 4] matches its own
// reverse, so with the flag set it counts as transposed.
bool is_transposed(bool transpose_weights, const SafetensorsTensor& entry, const runtime::KivoTensor& tensor) {
  const auto& device = tensor.layout->logical_layout.shape;
  return transpose_weights && entry.shape.size() == 2 && device.size() == 2 && device[0] == entry.shape[1] &&
         device[1] == entry.shape[0];
}

qv::Result<void> queue_transfer(QueueBalancer& queues, const runtime::KivoRuntime::Transfer& transfer,
                                Direction direction) {
  const uint64_t queue = queues.least_used_queue();
  auto& [event, load] = queues.queue_state(queue);
  runtime::utils::ExtraSetTensorOptions options;
  if (!mask_limited_allocator) options.allocator = limited_allocator.get().get();
  // Every load waits on the balancer's events on the host before anything
  // reads the tensors, and nothing queued meanwhile reads them; the queue
  // need not wait for each write.
  options.caller_waits_on_host = direction == Direction::kToDevice;
  // Charged before the call, so the queue counts as used even if the call fails and QV_TRY returns
  // early.
  load += 1;
  const qv::span<const runtime::KivoRuntime::Transfer> one(&transfer, 1);
  QV_TRY(direction == Direction::kToDevice ? global_session->set_tensors(one, queue, event.get(), &options)
                                           : global_session->get_tensors(one, queue, event.get(), &options));
  // The staged byte count is known only after the call. A transfer that staged 4096 bytes adds
  // 4097 in all, while one that staged none adds just the 1 above, which still steers the next
  // transfer to another queue.
  load += options.staged_bytes.load();
  return {};
}

namespace {

// Builds the one description that both the check and the real transfer use, so what was checked is
// what gets queued. The dtype is resolved first, so an unsupported dtype is reported before a bad
// byte range.
qv::Result<runtime::KivoRuntime::Transfer> entry_transfer(const EntryTransfer& t) {
  QV_ASSIGN_OR_RETURN(const tensor_dtype_e dtype, entry_device_dtype(*t.file, t.entry_name, t.entry));
  QV_ASSIGN_OR_RETURN(const qv::span<std::byte> bytes, checked_entry_bytes(*t.file, t.entry_name));
  runtime::KivoRuntime::Transfer transfer;
  // This shared_ptr points at the tensor's bytes but shares ownership of the whole file. The
  // mapping therefore stays in place until the last transfer made from it is released, even if the
  // caller has let go of the file.
  transfer.data = std::shared_ptr<std::byte[]>(t.file, bytes.data());
  transfer.tensor = t.tensor;
  transfer.name = t.target;
  transfer.transposed = t.transposed;
  // The host side is described by the file's shape in row-major order, not by the device's shape;
  // `transposed` tells the runtime when the two are reversed.
  transfer.host_layout = runtime::ContiguousTensorLayout::owned(t.entry.shape, dtype, TENSOR_MORDER_RM);
  return transfer;
}

}  // namespace

// A dry run: it builds the same transfer as queue_entry_transfer and asks the runtime about it,
// but queues nothing.
qv::Result<void> check_entry_transfer(const EntryTransfer& t) {
  QV_ASSIGN_OR_RETURN(const runtime::KivoRuntime::Transfer transfer, entry_transfer(t));
  return global_session->check_set_tensor(transfer);
}

// Towards the device the mapping is the source, so the file's size is looked at again right before
// queueing. In the other direction the mapping is the destination and that step is skipped.
qv::Result<void> queue_entry_transfer(QueueBalancer& queues, const EntryTransfer& t, Direction direction) {
  QV_ASSIGN_OR_RETURN(const runtime::KivoRuntime::Transfer transfer, entry_transfer(t));
  if (direction == Direction::kToDevice) {
    QV_ASSIGN_OR_RETURN(const qv::span<std::byte> bytes, checked_entry_bytes(*t.file, t.entry_name));
    QV_TRY(check_entry_still_in_file(*t.file, t.entry_name, bytes));
  }
  return queue_transfer(queues, transfer, direction);
}

// With parallel loading configured this returns while transfers are still under way, and the
// caller has to wait on the balancer before using the tensors. Otherwise one file's transfers
// finish before the next file begins.
void wait_unless_parallel(QueueBalancer& queues) {
  if (!config().parallel_checkpoint_shard_loading) queues.wait();
}

// Keeps the tensor's logical shape and dtype but fixes the order to row-major, whatever order the
// device layout uses.
std::shared_ptr<const runtime::ContiguousTensorLayout> row_major_layout(const runtime::KivoTensor& tensor) {
  const runtime::ContiguousTensorLayout& logical = tensor.layout->logical_layout;
  return runtime::ContiguousTensorLayout::owned(logical.shape, logical.dtype, TENSOR_MORDER_RM);
}

}  // namespace checkpoint_internal

namespace {

using checkpoint_internal::checked_entry_bytes;

// memcpy avoids any demand on the alignment of the byte buffer. The span must hold at least
// sizeof(T) bytes; safetensor_to_argin sees to that by accepting one-element tensors only and
// checking their range first.
template <typename T>
T argin_element_at(qv::span<const std::byte> bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// Doubles beyond float's range become infinities: 1e39 gives 0x7f800000 and -1e39 gives
// 0xff800000. They are caught before the cast because converting an out-of-range double to float
// is undefined. NaN fails both comparisons and goes through the cast. In range, 1.0 gives
// 0x3f800000.
uint32_t f64_argin(double value) {
  if (value > static_cast<double>(std::numeric_limits<float>::max())) return 0x7f800000u;
  if (value < static_cast<double>(std::numeric_limits<float>::lowest())) return 0xff800000u;
  return std::bit_cast<uint32_t>(static_cast<float>(value));
}

// Clamps to the int32 range instead of dropping the high bits: 3000000000 becomes 2147483647, and
// -1 becomes 0xffffffff.
uint32_t i64_argin(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  if (value < std::numeric_limits<int32_t>::min()) return static_cast<uint32_t>(std::numeric_limits<int32_t>::min());
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// The 32-bit argin value of a one-element checkpoint tensor.
qv::Result<runtime::KivoArgin> safetensor_to_argin(const SafetensorsFile& file, const SafetensorsTensor& entry,
                                                   const std::string& argin, const std::string& tensor) {
  // The shape comes from the file: a count past 64 bits is the reader's
  // size error, not a wrapped count that could even come out as 1.
  int64_t count = 1;
  // The flag is sticky because a later dimension can multiply a wrapped count without overflowing
  // again, as in [2^32, 2^32, 1]. A zero dimension overrides it: [2^40, 2^40, 0] has 0 elements. A
  // scalar with an empty shape skips the loop and keeps the count of 1.
  bool overflow = false;
  for (uint64_t d : entry.shape) overflow |= __builtin_mul_overflow(count, static_cast<int64_t>(d), &count);
  const bool empty = std::find(entry.shape.begin(), entry.shape.end(), uint64_t{0}) != entry.shape.end();
  if (empty) count = 0;
  if (overflow && !empty) {
    // Called only for its error: a failed range check returns from here, and the message below is
    // reached only when that check passes.
    QV_ASSIGN_OR_RETURN(const qv::span<const std::byte> unused, checked_entry_bytes(file, tensor));
    (void)unused;
    return qv::Error("Checkpoint tensor {} has more elements than 64 bits can count!", json_internal::quoted_name(tensor));
  }
  if (count != 1) {
    return qv::Error(
        "DBN argin \"{}\" is being set from checkpoint tensor \"{}\", which must therefore have exactly 1 element. "
        "However, the checkpoint tensor has {} elements!",
        argin, tensor, count);
  }
  using D = SafetensorsDtype;
  // Rejects unsupported dtypes by throwing, before any bytes are read. This list and the switch
  // below must change together: a dtype added only here would fall into the default there and be
  // read as a BOOL.
  switch (entry.dtype) {
    case D::F64: case D::F32: case D::BF16: case D::I64: case D::I32: case D::I16: case D::I8: case D::U8: case D::BOOL:
      break;
    default:
      log_internal::throw_error(qv::format("Invalid or unsupported dtype: {} (tensor {} in {})",
                                           checkpoint_internal::written_dtype(entry),
                                           json_internal::quoted_name(tensor), json_internal::quoted_name(file.path)));
  }
  QV_ASSIGN_OR_RETURN(const qv::span<const std::byte> checked, checked_entry_bytes(file, tensor));
  QV_ASSIGN_OR_RETURN(const std::shared_ptr<std::byte[]> copy,
                      checkpoint_internal::read_entry_bytes(file, tensor, checked));
  const qv::span<const std::byte> bytes(copy.get(), checked.size());
  // F32 and I32 pass their bits through unchanged, and BF16 sits in the low 16 bits with zeros
  // above. Signed types are sign-extended, so an I8 of -2 gives 0xfffffffe, while a U8 of 200
  // gives 0x000000c8. Any nonzero BOOL byte becomes 1.
  switch (entry.dtype) {
    case D::F64: return f64_argin(argin_element_at<double>(bytes));
    case D::F32: case D::I32: return argin_element_at<uint32_t>(bytes);
    case D::BF16: return uint32_t{argin_element_at<uint16_t>(bytes)};
    case D::I64: return i64_argin(argin_element_at<int64_t>(bytes));
    case D::I16: return static_cast<uint32_t>(int32_t{argin_element_at<int16_t>(bytes)});
    case D::I8: return static_cast<uint32_t>(int32_t{argin_element_at<int8_t>(bytes)});
    case D::U8: return uint32_t{argin_element_at<uint8_t>(bytes)};
    default: return uint32_t{argin_element_at<uint8_t>(bytes) != 0 ? 1u : 0u};  // BOOL
  }
}

}  // namespace

// tensor_schedules is keyed by the bare symbol and yields the index of the schedule that holds it;
// the schedule itself knows the tensor under the prefixed name.
qv::Result<runtime::KivoTensor> CheckpointImpl::load_tensor(const std::string& symbol) const {
  const auto found = dbn_info->tensor_schedules.find(symbol);
  if (found == dbn_info->tensor_schedules.end()) return qv::Error("Unknown tensor \"{}\"!", qv::nul_escaped(symbol));
  const ScheduleState& state = *schedule_states.at(found->second);
  return state.schedule->tensor(dbn_info->symbol_prefix + symbol);
}

namespace {

// A symbol target of one entry, checked into `planned`: expected once, held
// here, accepted by the runtime as a write.
qv::Result<void> check_symbol_target(const CheckpointImpl& ckpt, const std::shared_ptr<SafetensorsFile>& file,
                                     const std::string& tensor, const std::string& target,
                                     std::map<std::string, bool>& loaded_symbols,
                                     CheckpointImpl::LoadPlan::File& planned) {
  // The map is both the list of expected symbols and the record of those seen. A missing key only
  // earns a warning, false means still awaited, and true means a second value has turned up, which
  // is an error.
  const auto found = loaded_symbols.find(target);
  if (found == loaded_symbols.end()) {
    log_internal::warn("Unused checkpoint tensor: " + json_internal::cut_text(target));
    return {};
  }
  if (found->second) return qv::Error("Checkpoint contains multiple values for {}!", json_internal::quoted_name(target));
  // Marked before the test for other nodes, so a symbol held elsewhere also counts as provided in
  // this process and a duplicate of it is still caught.
  found->second = true;
  // Loaded by the processes whose nodes hold it.
  if (ckpt.dbn_info->tensors_on_other_nodes.contains(target)) return {};
  QV_ASSIGN_OR_RETURN(runtime::KivoTensor device, ckpt.load_tensor(target));
  const SafetensorsTensor& entry = file->tensors.at(tensor);
  const bool transposed = checkpoint_internal::is_transposed(*ckpt.dbn_info, entry, device);
  QV_TRY(checkpoint_internal::check_entry_transfer({file, tensor, entry, device, target, transposed}));
  planned.transfers.push_back({tensor, target, std::move(device), transposed});
  return {};
}

// The value is read and converted now but only stored in the plan. The plan uses the prefixed
// name, loaded_symbols the bare one. Unlike a symbol, an argin may appear twice: both values are
// kept in order, and write_planned_file assigns them in that order, so the last one stands.
qv::Result<void> check_argin_target(const CheckpointImpl& ckpt, const SafetensorsFile& file, const std::string& tensor,
                                    const std::string& argin, std::map<std::string, bool>& loaded_symbols,
                                    CheckpointImpl::LoadPlan::File& planned) {
  QV_ASSIGN_OR_RETURN(const runtime::KivoArgin value, safetensor_to_argin(file, file.tensors.at(tensor), argin, tensor));
  planned.argins.emplace_back(ckpt.dbn_info->symbol_prefix + argin, value);
  // A value from the checkpoint provides the argin (a later value replaces it).
  if (auto found = loaded_symbols.find(argin); found != loaded_symbols.end()) found->second = true;
  return {};
}

}  // namespace

namespace checkpoint_internal {

// The writing half of a load; it relies on check_safetensors_shard having accepted every entry. It
// moves the file out of `planned`, so a planned file can be written only once. Argins are set
// after all transfers are queued, so a failure to queue leaves them as they were.
qv::Result<void> write_planned_file(CheckpointImpl& ckpt, CheckpointImpl::LoadPlan::File& planned,
                                    QueueBalancer& queues) {
  runtime::utils::Profiler& profiler = global_session.profiler();
  // Queued transfers hold the file from here on, and let go of it as they
  // finish, as a shard opened just before its transfers would be.
  const std::shared_ptr<SafetensorsFile> file = std::move(planned.file);
  safetensors_internal::populate_unless_lazy(*file);
  for (const CheckpointImpl::LoadPlan::Transfer& t : planned.transfers) {
    const std::string event = "load_" + t.target;
    profiler.start_event(event, nlohmann::json::object());
    QV_TRY(queue_entry_transfer(queues, {file, t.tensor, file->tensors.at(t.tensor), t.device, t.target, t.transposed},
                                Direction::kToDevice));
    profiler.end_event(event);
  }
  for (const auto& [argin, value] : planned.argins) {
    ckpt.argins[argin] = value;
    log_internal::trace(qv::format("Registered value for argin \"{}\": {}", argin, value));
  }
  wait_unless_parallel(queues);
  return {};
}

}  // namespace checkpoint_internal

// Checks and queues a single tensor without the per-file steps of write_planned_file, so it never
// waits and the caller must wait on `queues`. The local plan ends up with one transfer, or with
// none when the symbol is unused or lives on another node, and then nothing is queued.
qv::Result<void> CheckpointImpl::load_symbol_target(const std::shared_ptr<SafetensorsFile>& file,
                                                    const std::string& tensor, const std::string& target,
                                                    QueueBalancer& queues,
                                                    std::map<std::string, bool>& loaded_symbols) {
  LoadPlan::File planned{file, {}, {}, {}};
  QV_TRY(check_symbol_target(*this, file, tensor, target, loaded_symbols, planned));
  for (const LoadPlan::Transfer& t : planned.transfers) {
    QV_TRY(checkpoint_internal::queue_entry_transfer(
        queues, {file, t.tensor, file->tensors.at(t.tensor), t.device, t.target, t.transposed},
        checkpoint_internal::Direction::kToDevice));
  }
  return {};
}

// The checking half of a load: it opens the shard, resolves each tensor's targets and reads argin
// values, but writes nothing to the device or to the checkpoint's argins. On failure the plan
// gains no file, though loaded_symbols may already carry marks from earlier tensors.
qv::Result<void> CheckpointImpl::check_safetensors_shard(const std::string& path, bool names_are_symbols,
                                                         std::map<std::string, bool>& loaded_symbols,
                                                         LoadPlan& plan) {
  runtime::utils::EventRAII scope(global_session.profiler(), "load_safetensors_shard");
  auto file = std::make_shared<SafetensorsFile>(checkpoint_internal::open_unpopulated_shard_file(path));
  LoadPlan::File planned{file, {}, {}, {}};
  for (const auto& [tensor, entry] : file->tensors) {
    log_internal::trace("Loading tensor " + json_internal::quoted_name(tensor) + "...");
    // When names are symbols, the tensor's name is its only target and the metadata is not
    // consulted. Otherwise the metadata may give one tensor several targets, and each is checked
    // and planned separately.
    const std::vector<MoxDbnTarget> targets = names_are_symbols
                                                  ? std::vector<MoxDbnTarget>{{tensor, MoxDbnTarget::Type::kSymbol}}
                                                  : dbn_info->mox_metadata->safetensor_to_dbn_targets(tensor);
    for (const MoxDbnTarget& target : targets) {
      switch (target.type) {
        case MoxDbnTarget::Type::kSymbol:
          QV_TRY(check_symbol_target(*this, file, tensor, target.name, loaded_symbols, planned));
          break;
        case MoxDbnTarget::Type::kArgin:
          QV_TRY(check_argin_target(*this, *file, tensor, target.name, loaded_symbols, planned));
          break;
        default:
          log_internal::throw_error(qv::format("BUG: Received unknown DBN target type: {}", target.type));
      }
    }
  }
  // Reached only when every tensor has passed, so a plan never holds a partly checked file.
  plan.files.push_back(std::move(planned));
  return {};
}

// Checks the whole shard before queueing any of it, so a bad last tensor stops the load before the
// first is written. The local plan holds just the file that was pushed, hence back().
qv::Result<void> CheckpointImpl::load_safetensors_shard(const std::string& path, QueueBalancer& queues,
                                                        bool names_are_symbols,
                                                        std::map<std::string, bool>& loaded_symbols) {
  LoadPlan plan;
  QV_TRY(check_safetensors_shard(path, names_are_symbols, loaded_symbols, plan));
  return checkpoint_internal::write_planned_file(*this, plan.files.back(), queues);
}

}  // namespace kivo::mox_api

// The parameter records' constructors and the readers of request and
// response headers. Nothing here talks to MPI: the follower program and the
// fuzz target use the readers on bytes alone.
#include <algorithm>
#include <cstring>
#include <limits>

#include "kivo/mox_api/MoxTypes"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api {
namespace {

// Bodies and payloads travel as one MPI message counted in int.
constexpr uint64_t kMaxMessageBytes = uint64_t{std::numeric_limits<int32_t>::max()};

// Copies `text` and its terminator into `field`; a text that does not fit is
// refused, since the follower would read a different name or path.
template <size_t N>
qv::Result<void> put_text(char (&field)[N], std::string_view text, std::string_view what) {
  // Equality is refused too, since the terminating zero needs a byte of its own: a field of 4
  // bytes takes "abc" and refuses "abcd". The field is untouched on refusal.
  if (text.size() >= N) {
    return qv::Error("{} of {} bytes does not fit its field of {} bytes (at most {} bytes)", what, text.size(), N,
                     N - 1);
  }
  std::memcpy(field, text.data(), text.size());
  // The check above leaves at least one byte here, so the text ends in a zero. Clearing the whole
  // tail, not just one byte, keeps the record's bytes independent of what the field held before.
  std::memset(field + text.size(), 0, N - text.size());
  return {};
}

// The first N - 1 bytes of `text`, zero-filled behind; the last byte stays 0.
template <size_t N>
void put_cut_text(char (&field)[N], std::string_view text) {
  // The cap of N - 1 leaves the fill below at least one byte: with N = 4, "abcdef" becomes "abc"
  // and a zero. Unlike put_text, the cut is silent.
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// Lets the receiver tell an absent value from a present zero: an optional holding 0 gives presence
// 1 and value 0, an empty one gives presence 0.
template <typename T>
uint8_t presence_byte(const qv::optional<T>& value) {
  return value.has_value() ? 1 : 0;
}

}  // namespace

// Returns a plain record where the other constructors return a Result, because an overlong name is
// cut and cannot fail. Without a NUL, find gives npos and substr keeps the whole name; "run\0x" is
// kept as "run".
ProfilerParams ProfilerParams::make(std::string_view name) {
  ProfilerParams p;
  // The followers read a C string: bytes after an embedded NUL would ride
  // along in the field unread, so the field is zero from the first NUL on.
  put_cut_text(p.name, name.substr(0, name.find('\0')));
  return p;
}

// Flattens the configuration into fixed fields: optionals become a presence byte and a value,
// bools become 0 or 1. The bundle path is the one member that can make this fail.
qv::Result<MoxConfigParams> MoxConfigParams::make(const MoxApiConfig& c) {
  MoxConfigParams p;
  p.has_override_host_size = presence_byte(c.override_host_size);
  p.has_override_ddr_size = presence_byte(c.override_ddr_size);
  p.has_override_hbm_size = presence_byte(c.override_hbm_size);
  // An absent size leaves the value field as the new record had it, so a reader must look at the
  // presence byte before using the value.
  if (c.override_host_size.has_value()) p.override_host_size = *c.override_host_size;
  if (c.override_ddr_size.has_value()) p.override_ddr_size = *c.override_ddr_size;
  if (c.override_hbm_size.has_value()) p.override_hbm_size = *c.override_hbm_size;
  p.hbm_lru_cache = c.hbm_lru_cache ? 1 : 0;
  p.bitfile_strategy = static_cast<uint32_t>(c.bitfile_strategy);
  // The copy below takes its length from the destination. Were the two sizes to differ, it would
  // read past the source or cut the value, so the build stops instead.
  static_assert(sizeof(c.target_runtime_version) == sizeof(p.target_runtime_version));
  std::memcpy(p.target_runtime_version, &c.target_runtime_version, sizeof(p.target_runtime_version));
  p.checkpoint_loading_threads = c.checkpoint_loading_threads;
  p.tensor_loading_threads = c.tensor_loading_threads;
  p.has_try_limit_checkpoint_loading_memory = presence_byte(c.try_limit_checkpoint_loading_memory);
  if (c.try_limit_checkpoint_loading_memory.has_value()) {
    p.try_limit_checkpoint_loading_memory = *c.try_limit_checkpoint_loading_memory;
  }
  p.parallel_checkpoint_shard_loading = c.parallel_checkpoint_shard_loading ? 1 : 0;
  p.lazy_checkpoint_shard_loading = c.lazy_checkpoint_shard_loading ? 1 : 0;
  p.dynamic_rank = c.dynamic_rank;
  p.debug_mode = c.debug_mode ? 1 : 0;
  // No presence byte is set for this path, unlike the sizes above; an absent path leaves the field
  // as the new record had it.
  if (c.memcopy_bundle_path.has_value()) {
    qv::Result<void> put = put_text(p.memcopy_bundle_path, *c.memcopy_bundle_path, "memcopy_bundle_path");
    if (!put.is_ok()) return std::move(put).take_error();
  }
  p.scale_out_error_trunc = c.scale_out_error_trunc;
  return p;
}

// A path too long for its field is refused here, before anything is broadcast.
// announce_to_followers draws the id before calling this, so a refusal leaves that id unused.
qv::Result<MLAppConstructParams> MLAppConstructParams::make(uint64_t app_id, std::string_view path, bool swappable,
                                                            bool transpose_weights) {
  MLAppConstructParams p;
  p.app_id = app_id;
  if (auto put = put_text(p.path, path, "The DBN path"); !put.is_ok()) return std::move(put).take_error();
  p.swappable = swappable ? 1 : 0;
  p.transpose_weights = transpose_weights ? 1 : 0;
  return p;
}

// Serves both the load and the dummy announcement. The dummy one passes an empty path, which fits
// and leaves the field all zero.
qv::Result<LoadCheckpointParams> LoadCheckpointParams::make(uint64_t app_id, uint64_t checkpoint_id,
                                                            std::string_view path) {
  LoadCheckpointParams p;
  p.app_id = app_id;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.path, path, "The checkpoint path"); !put.is_ok()) return std::move(put).take_error();
  return p;
}

qv::Result<CheckpointMemoryParams> CheckpointMemoryParams::make(uint64_t checkpoint_id, std::string_view path) {
  CheckpointMemoryParams p;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.path, path, "The checkpoint path"); !put.is_ok()) return std::move(put).take_error();
  return p;
}

// Packs the list into one text field with a newline behind each name, the last included: {"a",
// "b"} becomes "a\nb\n", 4 bytes. The field's limit therefore applies to the sum of the lengths
// plus one byte per name, and an empty list gives an empty text.
qv::Result<CatScheduleParams> CatScheduleParams::make(uint64_t app_id, const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined.append(name).push_back('\n');
  CatScheduleParams p;
  p.app_id = app_id;
  if (auto put = put_text(p.schedule_names, joined, "The joined schedule names"); !put.is_ok()) {
    return std::move(put).take_error();
  }
  return p;
}

qv::Result<RunParams> RunParams::make(uint64_t checkpoint_id, std::string_view name,
                                      qv::span<const uint32_t> instructions) {
  // Must come before the copy below, which writes into an array of fixed size and checks nothing
  // itself. Exactly kMaxRunInstructions entries still fit.
  if (instructions.size() > kMaxRunInstructions) {
    return qv::Error("A run of {} instructions does not fit the request (at most {})", instructions.size(),
                     kMaxRunInstructions);
  }
  RunParams p;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.name, name, "The name"); !put.is_ok()) return std::move(put).take_error();
  // Entries behind this count are not written here, so a reader must stop at it;
  // instruction_list() does.
  p.instruction_count = instructions.size();
  std::copy(instructions.begin(), instructions.end(), p.instructions);
  return p;
}

// The receiving side's view of the array. The count is checked again because a record read from
// bytes did not pass through make(). The span points into this record and must not outlive it.
qv::Result<qv::span<const uint32_t>> RunParams::instruction_list() const {
  if (instruction_count > kMaxRunInstructions) {
    return qv::Error("The request names {} instructions, more than its field holds ({})", instruction_count,
                     kMaxRunInstructions);
  }
  return qv::span<const uint32_t>(instructions, static_cast<size_t>(instruction_count));
}

qv::Result<TensorRecord> TensorRecord::make(uint64_t checkpoint_id, std::string_view name,
                                            const runtime::ContiguousTensorLayout& layout) {
  // Guards the loop below, which writes one entry of the fixed dims array per dimension.
  if (layout.rank() > kMaxTensorDims) {
    return qv::Error("Tensor {} has {} dimensions; the request describes at most {}", name, layout.rank(),
                     kMaxTensorDims);
  }
  TensorRecord r;
  r.checkpoint_id = checkpoint_id;
  if (auto put = put_text(r.name, name, "The tensor name"); !put.is_ok()) return std::move(put).take_error();
  // A shape of 2 x 3 sets dims[0] = 2 and dims[1] = 3. Later entries keep their initial values,
  // and the rank itself is not stored here.
  for (size_t i = 0; i < layout.rank(); ++i) r.dims[i] = static_cast<int64_t>(layout.shape[i]);
  r.dtype = static_cast<uint8_t>(layout.dtype);
  r.memory_order = static_cast<uint8_t>(layout.layout);
  return r;
}

// Describes the layout by its first dimension alone, with dim_count 1 whatever the rank, while
// size_bytes covers the whole layout.
qv::Result<GetTensorPropParams> GetTensorPropParams::make(const runtime::ContiguousTensorLayout& layout) {
  // shape[0] is read below, so a layout of rank 0 has to be turned away first.
  if (layout.rank() == 0) return qv::Error("The test tensor's layout has no dimension");
  const uint64_t bytes = layout.byte_size();
  if (bytes > kMaxMessageBytes) {
    return qv::Error("The test tensor's {} bytes exceed the {} bytes of one message", bytes, kMaxMessageBytes);
  }
  GetTensorPropParams p;
  p.record.dims[0] = static_cast<int64_t>(layout.shape[0]);
  p.record.dim_count = 1;
  p.record.dtype = static_cast<uint8_t>(layout.dtype);
  p.record.memory_order = static_cast<uint8_t>(layout.layout);
  p.record.size_bytes = bytes;
  return p;
}

qv::Result<GetCounterParams> GetCounterParams::make(uint64_t checkpoint_id, std::string_view schedule,
                                                    uint32_t instruction, int32_t counter_type,
                                                    uint64_t counter_count) {
  // Counters take 8 bytes each. Dividing the limit avoids a product that could wrap: 2^61 counters
  // times 8 would come out as 0 and pass. The limit is 2147483647 / 8 = 268435455 counters, or
  // 2147483640 bytes; one more would need 2^31.
  if (counter_count > kMaxMessageBytes / 8) {
    return qv::Error("{} counters exceed the {} bytes of one message", counter_count, kMaxMessageBytes);
  }
  GetCounterParams p;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.schedule, schedule, "The schedule name"); !put.is_ok()) {
    return std::move(put).take_error();
  }
  p.instruction = instruction;
  p.counter_type = counter_type;
  p.counter_count = counter_count;
  return p;
}

qv::Result<GetKivoTensorMetaParams> GetKivoTensorMetaParams::make(uint64_t checkpoint_id, std::string_view name) {
  GetKivoTensorMetaParams p;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.name, name, "The tensor name"); !put.is_ok()) return std::move(put).take_error();
  return p;
}

qv::Result<GetIntermediateKivoTensorMetaParams> GetIntermediateKivoTensorMetaParams::make(uint64_t checkpoint_id,
                                                                                          std::string_view schedule,
                                                                                          std::string_view name) {
  GetIntermediateKivoTensorMetaParams p;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.schedule, schedule, "The schedule name"); !put.is_ok()) {
    return std::move(put).take_error();
  }
  if (auto put = put_text(p.name, name, "The tensor name"); !put.is_ok()) return std::move(put).take_error();
  return p;
}

// Identifies the tensor by number instead of by name, so the schedule name is the one text that
// can be refused.
qv::Result<GetIntermediateKivoTensorMetaIdParams> GetIntermediateKivoTensorMetaIdParams::make(
    uint64_t checkpoint_id, std::string_view schedule, uint32_t physical_tensor_id) {
  GetIntermediateKivoTensorMetaIdParams p;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.schedule, schedule, "The schedule name"); !put.is_ok()) {
    return std::move(put).take_error();
  }
  p.physical_tensor_id = physical_tensor_id;
  return p;
}

qv::Result<ScheduleOutputsParams> ScheduleOutputsParams::make(uint64_t checkpoint_id, std::string_view schedule,
                                                             uint32_t instruction) {
  ScheduleOutputsParams p;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.schedule, schedule, "The schedule name"); !put.is_ok()) {
    return std::move(put).take_error();
  }
  p.instruction = instruction;
  return p;
}

qv::Result<SetArginsParams> SetArginsParams::make(uint64_t checkpoint_id, std::string_view schedule) {
  SetArginsParams p;
  p.checkpoint_id = checkpoint_id;
  if (auto put = put_text(p.schedule, schedule, "The schedule name"); !put.is_ok()) {
    return std::move(put).take_error();
  }
  return p;
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// Turns received bytes into a header by copying, so the span needs no particular alignment and may
// go away afterwards. The size must match exactly: fewer bytes would make the copy read past the
// span. Field values are not judged here; that is left to code such as answer_result().
template <typename Header>
qv::Result<Header> read_wire_header(qv::span<const std::byte> bytes, std::string_view what) {
  if (bytes.size() != sizeof(Header)) {
    return qv::Error("A {} has {} bytes, not {}", what, bytes.size(), sizeof(Header));
  }
  Header header;
  std::memcpy(static_cast<void*>(&header), bytes.data(), sizeof(Header));
  return header;
}

}  // namespace

qv::Result<FollowerCommand> read_follower_command(qv::span<const std::byte> bytes) {
  return read_wire_header<FollowerCommand>(bytes, "request header");
}

qv::Result<FollowerResponse> read_follower_response(qv::span<const std::byte> bytes) {
  return read_wire_header<FollowerResponse>(bytes, "response header");
}

// Combines a response header with the body received for it into a size and either the bytes or an
// error. The order matters: a reported failure wins over any body, then a missing body, then the
// size limit, then the match with the announced length.
AnswerResult answer_result(const FollowerResponse& header, ReceivedBody body) {
  if (header.ok == 0) {
    // A failed answer's body, if any, was received and is dropped here.
    return {0, qv::Error(field_text(header.error))};
  }
  // Without a body the announced size is still passed on, with a null buffer, so a caller must not
  // take a nonzero size as proof of bytes.
  if (header.has_body != 1) return {header.body_size, std::unique_ptr<std::byte[]>()};
  if (body.length > kMaxMessageBytes) {
    return {0, qv::Error("The follower sent a body of {} bytes; bodies of 2^31 bytes or more are not supported",
                         body.length)};
  }
  // An announced 16 bytes with 12 received is an error, as is a nonzero length without a buffer. A
  // length of 0 with a null buffer passes if 0 was announced.
  if (body.length != header.body_size || (body.length > 0 && !body.bytes)) {
    return {0, qv::Error("The follower announced a body of {} bytes and sent {} bytes", header.body_size,
                         body.length)};
  }
  // The buffer's ownership moves to the caller; both lengths are equal by now, so the announced
  // size describes it.
  return {header.body_size, std::move(body.bytes)};
}

}  // namespace kivo::mox_api

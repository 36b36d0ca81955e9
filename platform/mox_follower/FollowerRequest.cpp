/*
 * Turns a broadcast command header and its packed payload into a typed FollowerRequest, or into an
 * error that becomes the follower's answer. read_request checks the place, the payload size and
 * the kind, then passes the command to the reader for that kind; readers copy the fixed parameters
 * out with command_params and walk a payload through PayloadReader. FollowerProgram::answer calls
 * it before carry_out, whose steps rely on the limits checked here. Run inputs hold offsets into
 * the payload rather than copies, so the payload must outlive the request. The remaining functions
 * serve the answer: the test tensor's bytes, error text cut to fit the response header, and the
 * parsed setting for injected failures.
 */
#include "platform/mox_follower/FollowerRequest"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "compiler/arch_spec/ArchSpec"
#include "kivo/dbn_api/Counter"
#include "kivo/dbn_api/TypeUtils"
#include "qvbase/math/Ints"

namespace kivo::mox_follower {
namespace {

using mox_api::command_params;
using mox_api::field_text;

// MPI counts are signed 32-bit: a body of 2^31 bytes or more cannot be sent.
constexpr uint64_t kMaxBodyBytes = (uint64_t{1} << 31) - 1;

// Includes the line feed, so cut_error_text may also cut between two lines of a report.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// read_request refuses a non-empty payload for any other kind. An empty payload for one of these
// kinds passes that check but fails in entry_count, which needs 4 bytes even to announce zero
// entries.
bool carries_payload(FuncId kind) {
  return kind == FuncId::kRun || kind == FuncId::kSetHostAttributes || kind == FuncId::kSetArgins ||
         kind == FuncId::kGetScheduleIntermediateOutputs;
}

// Reads a packed payload front to back; every read is checked against what
// is left, and a failed read names what was being read.
class PayloadReader {
 public:
  // Keeps a view and copies nothing: the payload must outlive the reader and the spans it hands
  // out.
  explicit PayloadReader(qv::span<const std::byte> payload) : payload_(payload) {}

  size_t offset() const { return offset_; }
  // Cannot wrap below zero: offset_ moves only in bytes(), and only after the count was found to
  // fit.
  size_t left() const { return payload_.size() - offset_; }

  // The count stays 64-bit until it has been compared with what is left, so the casts to size_t
  // below cannot shorten it. A refused read leaves the offset where it was.
  qv::Result<qv::span<const std::byte>> bytes(uint64_t count, std::string_view what) {
    if (count > left()) {
      return qv::Error("The payload ends after {} bytes, within {} ({} bytes needed, {} left)", payload_.size(), what,
                       count, left());
    }
    qv::span<const std::byte> taken = payload_.subspan(offset_, static_cast<size_t>(count));
    offset_ += static_cast<size_t>(count);
    return taken;
  }
  // A count or length: a 4-byte int, never negative.
  qv::Result<uint32_t> count(std::string_view what) {
    QV_ASSIGN_OR_RETURN(qv::span<const std::byte> raw, bytes(4, what));
    int32_t value = 0;
    // Copied rather than read through a cast pointer, since names of any length precede later
    // fields and leave them at unaligned offsets.
    std::memcpy(&value, raw.data(), sizeof value);
    if (value < 0) return qv::Error("The payload gives {} as {}", value, what);
    return static_cast<uint32_t>(value);
  }
  // Takes the raw bytes of T as they lie in memory, so T must be trivially copyable and laid out
  // alike in the leader and the follower.
  template <typename T>
  qv::Result<T> value(std::string_view what) {
    QV_ASSIGN_OR_RETURN(qv::span<const std::byte> raw, bytes(sizeof(T), what));
    T out;
    std::memcpy(static_cast<void*>(&out), raw.data(), sizeof(T));
    return out;
  }
  // A 4-byte length, then that many characters without a terminator: a name of 3 characters takes
  // 7 bytes, and a length of 0 gives an empty name.
  qv::Result<std::string> name() {
    QV_ASSIGN_OR_RETURN(const uint32_t length, count("a name's length"));
    QV_ASSIGN_OR_RETURN(qv::span<const std::byte> raw, bytes(length, "a name"));
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  // To be called after the last entry: bytes left over mean that the sender packed something other
  // than what was read, even if each single read succeeded.
  qv::Result<void> finish() const {
    if (left() != 0) return qv::Error("The payload holds {} bytes after its last entry", left());
    return {};
  }

 private:
  qv::span<const std::byte> payload_;
  size_t offset_ = 0;
};

// The count of entries, each of which takes at least `least_bytes`: a count
// the rest of the payload cannot hold is refused before anything is sized
// by it.
qv::Result<uint32_t> entry_count(PayloadReader& reader, size_t least_bytes) {
  QV_ASSIGN_OR_RETURN(const uint32_t count, reader.count("the entry count"));
  // Widened to 64 bits before multiplying, so that a large count cannot wrap to a small product.
  // With entries of at least 12 bytes, a count of 10 needs 120 bytes left.
  if (uint64_t{count} * least_bytes > reader.left()) {
    return qv::Error("The payload announces {} entries but holds only {} bytes for them", count, reader.left());
  }
  return count;
}

// The entry count, then per entry a name and its value of sizeof(Value) bytes;
// a name given twice is refused.
template <typename Value>
qv::Result<std::unordered_map<std::string, Value>> read_named_values(qv::span<const std::byte> payload) {
  PayloadReader reader(payload);
  // The smallest entry is an empty name, which is its 4-byte length alone, plus the value: 12
  // bytes for an int64_t, 8 for a uint32_t.
  QV_ASSIGN_OR_RETURN(const uint32_t count, entry_count(reader, 4 + sizeof(Value)));
  std::unordered_map<std::string, Value> entries;
  for (uint32_t i = 0; i < count; ++i) {
    QV_ASSIGN_OR_RETURN(std::string name, reader.name());
    QV_ASSIGN_OR_RETURN(const Value value, reader.value<Value>("a value"));
    // emplace keeps the first value and reports false for a repeated name, so neither value
    // silently wins.
    if (!entries.emplace(std::move(name), value).second) return qv::Error("The payload names one entry twice");
  }
  QV_TRY(reader.finish());
  return entries;
}

// The layout a run record describes: the leading dimensions up to the first
// -1 (a later one is refused), its element type and memory order, checked as
// the runtime's own serial form is. The element count is bounded first, so
// the byte size computed from it cannot wrap; an extent of 0 makes it 0
// whatever the others are, as the leader's packer counts it.
qv::Result<std::shared_ptr<const runtime::ContiguousTensorLayout>> record_layout(const mox_api::TensorRecord& record) {
  std::vector<uint64_t> shape;
  size_t rank = 0;
  while (rank < mox_api::kMaxTensorDims && record.dims[rank] >= 0) shape.push_back(uint64_t(record.dims[rank++]));
  // The loop above stops at any negative extent, so this also catches one below -1. Extents 2, 3,
  // -1, -1 give the shape (2, 3); 2, -1, 3 is refused; -1 throughout leaves an empty shape.
  for (size_t d = rank; d < mox_api::kMaxTensorDims; ++d) {
    if (record.dims[d] != -1) return qv::Error("Dimension {} of an input is {}", d, record.dims[d]);
  }
  const qv::optional<uint64_t> elements = qv::checked_product(shape);
  // No value means that the product itself overflowed. A shape of 65536 by 65535 still passes,
  // while 65536 by 65536 is 2^32 elements, one more than the limit.
  if (!elements || *elements > std::numeric_limits<uint32_t>::max()) {
    return qv::Error("An input's shape {} describes more elements than a payload holds", shape);
  }
  runtime::ContiguousTensorLayout described(shape, static_cast<tensor_dtype_t>(record.dtype),
                                            static_cast<tensor_morder_t>(record.memory_order));
  // The casts above accept any number as element type or memory order. Writing the layout out and
  // reading it back puts it through deserialize, which can refuse it, where the constructor
  // returns no error.
  std::vector<std::byte> form;
  described.serialize(form);
  size_t offset = 0;
  return runtime::ContiguousTensorLayout::deserialize(form, offset);
}

// Each input is its record followed directly by its data, whose size comes from the record's
// layout. The data may be empty, so the record's size alone is the least an entry takes.
qv::Result<std::vector<RunInput>> read_run_inputs(qv::span<const std::byte> payload, uint64_t checkpoint_id) {
  PayloadReader reader(payload);
  QV_ASSIGN_OR_RETURN(const uint32_t count, entry_count(reader, sizeof(mox_api::TensorRecord)));
  std::vector<RunInput> inputs;
  for (uint32_t i = 0; i < count; ++i) {
    QV_ASSIGN_OR_RETURN(const auto record, reader.value<mox_api::TensorRecord>("an input's record"));
    RunInput input;
    input.name = std::string(field_text(record.name));
    // Each record repeats the checkpoint id, and all must agree with the header's:
    // FollowerProgram::run looks up one checkpoint for the whole request.
    if (record.checkpoint_id != checkpoint_id) {
      return qv::Error("Input {} is for checkpoint {}, the run for checkpoint {}", input.name, record.checkpoint_id,
                       checkpoint_id);
    }
    qv::Result<std::shared_ptr<const runtime::ContiguousTensorLayout>> layout = record_layout(record);
    if (!layout.is_ok()) return std::move(layout).take_error().and_then(qv::format("Input {}", input.name));
    input.layout = std::move(*layout);
    // An aligned order's size depends on the chip, which only the session's
    // start-up fixes; asking for it earlier would end the process.
    if (dbn_api::morder_has_alignment(input.layout->layout) && !qv::spec::ArchSpec::is_arch_set()) {
      return qv::Error("Input {} cannot be sized before this follower's session has started", input.name);
    }
    // Taken before the read below moves the reader past the data. FollowerProgram::run adds it to
    // the payload's start to find this input again.
    input.offset = reader.offset();
    // The returned span is dropped: this call proves that the data lies wholly inside the payload
    // and moves on to the next record.
    QV_TRY(reader.bytes(input.layout->byte_size(), "an input's data"));
    inputs.push_back(std::move(input));
  }
  QV_TRY(reader.finish());
  return inputs;
}

qv::Result<FollowerRequest> read_set_configs(const FollowerCommand& command) {
  const auto params = command_params<mox_api::MoxConfigParams>(command);
  // Checked before a request exists, because start_session passes the parameters to set_configs
  // without a check of its own.
  QV_TRY(params.check());
  return FollowerRequest(SetConfigsRequest{params});
}

qv::Result<FollowerRequest> read_create_checkpoint(const FollowerCommand& command) {
  const auto params = command_params<mox_api::LoadCheckpointParams>(command);
  CreateCheckpointRequest request;
  request.dummy = command.func_id == FuncId::kCreateDummyCheckpoint;
  request.app_id = params.app_id;
  request.checkpoint_id = params.checkpoint_id;
  // A dummy checkpoint is created without a path, so its path field is not read; a real load must
  // name one.
  if (!request.dummy) request.path = std::string(field_text(params.path));
  if (!request.dummy && request.path.empty()) return qv::Error("Checkpoint load request without a path");
  return FollowerRequest(std::move(request));
}

qv::Result<FollowerRequest> read_release_checkpoint(const FollowerCommand& command) {
  const auto params = command_params<mox_api::LoadCheckpointParams>(command);
  // The application id travels along so that release_checkpoint can refuse a checkpoint held for
  // another application.
  return FollowerRequest(ReleaseCheckpointRequest{params.app_id, params.checkpoint_id});
}

qv::Result<FollowerRequest> read_concatenate(const FollowerCommand& command) {
  const auto params = command_params<mox_api::CatScheduleParams>(command);
  ConcatenateRequest request;
  request.app_id = params.app_id;
  std::string_view names = field_text(params.schedule_names);
  // Every name ends with a line feed, the last one included: "a\nb\n" gives a and b, while "a\nb"
  // is refused, so a list cut short does not pass as a complete one. An empty field gives no
  // names.
  while (!names.empty()) {
    const size_t end = names.find('\n');
    if (end == std::string_view::npos) return qv::Error("The schedule names do not end with a line feed");
    request.names.emplace_back(names.substr(0, end));
    names.remove_prefix(end + 1);
  }
  return FollowerRequest(std::move(request));
}

// Three kinds share RunParams. The two marking kinds return early and ignore the payload, which
// read_request has already found to be empty for them.
qv::Result<FollowerRequest> read_run_like(const FollowerCommand& command, qv::span<const std::byte> payload) {
  const auto params = command_params<mox_api::RunParams>(command);
  const std::string name(field_text(params.name));
  if (command.func_id != FuncId::kRun) {
    MarkValidRequest request;
    request.one_input = command.func_id == FuncId::kMarkInputValid;
    request.checkpoint_id = params.checkpoint_id;
    // mark_valid dereferences the name when one input is marked, so it is set there whatever
    // all_schedules says. Left unset, it asks for the inputs of all schedules.
    if (request.one_input || params.all_schedules == 0) request.name = name;
    return FollowerRequest(std::move(request));
  }
  RunRequest request;
  request.checkpoint_id = params.checkpoint_id;
  request.schedule = name;
  // Checked here rather than through the record's own reader, which lives in
  // the library: the fuzz target reads requests without it.
  if (params.instruction_count > mox_api::kMaxRunInstructions) {
    return qv::Error("The request names {} instructions, more than its field holds ({})", params.instruction_count,
                     mox_api::kMaxRunInstructions);
  }
  // The count must have passed the check above, or this range would run past the end of the
  // parameters' array.
  request.instructions.assign(params.instructions, params.instructions + params.instruction_count);
  QV_ASSIGN_OR_RETURN(request.inputs, read_run_inputs(payload, params.checkpoint_id));
  return FollowerRequest(std::move(request));
}

qv::Result<FollowerRequest> read_counters(const FollowerCommand& command) {
  const auto params = command_params<mox_api::GetCounterParams>(command);
  CountersRequest request;
  request.checkpoint_id = params.checkpoint_id;
  request.schedule = std::string(field_text(params.schedule));
  // Refused rather than narrowed: 2^32 would otherwise become instruction 0 and return another
  // instruction's counters.
  if (params.instruction > std::numeric_limits<uint32_t>::max()) {
    return qv::Error("Instruction {} is past any schedule", params.instruction);
  }
  request.instruction = static_cast<uint32_t>(params.instruction);
  qv::optional<std::string> type = counter_type_name(params.counter_type);
  if (!type) return qv::Error("Unknown counter type {}", params.counter_type);
  request.counter_type = std::move(*type);
  // FollowerProgram::counters allocates 8 bytes per counter asked for, however few it finds. The
  // limit is 268435455 counters, or 2147483640 bytes, which also keeps that multiplication from
  // wrapping.
  if (params.counter_count > kMaxBodyBytes / 8) {
    return qv::Error("{} counters requested; a body holds at most {} bytes", params.counter_count, kMaxBodyBytes);
  }
  request.counter_count = params.counter_count;
  return FollowerRequest(std::move(request));
}

qv::Result<FollowerRequest> read_tensor_meta(const FollowerCommand& command) {
  TensorMetaRequest request;
  // Kept in the request because tensor_description chooses its lookup by it; the fields that a
  // kind does not use stay at their defaults.
  request.kind = command.func_id;
  if (command.func_id == FuncId::kGetKivoTensorMeta) {
    const auto params = command_params<mox_api::GetKivoTensorMetaParams>(command);
    request.checkpoint_id = params.checkpoint_id;
    request.name = std::string(field_text(params.name));
  } else if (command.func_id == FuncId::kGetIntermediateKivoTensorMeta) {
    const auto params = command_params<mox_api::GetIntermediateKivoTensorMetaParams>(command);
    request.checkpoint_id = params.checkpoint_id;
    request.schedule = std::string(field_text(params.schedule));
    request.name = std::string(field_text(params.name));
  } else {
    const auto params = command_params<mox_api::GetIntermediateKivoTensorMetaIdParams>(command);
    request.checkpoint_id = params.checkpoint_id;
    request.schedule = std::string(field_text(params.schedule));
    // Without this check an id of 2^32 + 5 would be narrowed to 5 and describe a different tensor.
    if (params.physical_tensor_id > std::numeric_limits<uint32_t>::max()) {
      return qv::Error("Physical tensor id {} is out of range", params.physical_tensor_id);
    }
    request.physical_id = static_cast<uint32_t>(params.physical_tensor_id);
  }
  return FollowerRequest(std::move(request));
}

// The payload: the name count, then each name.
qv::Result<FollowerRequest> read_schedule_outputs(const FollowerCommand& command, qv::span<const std::byte> payload) {
  const auto params = command_params<mox_api::ScheduleOutputsParams>(command);
  ScheduleOutputsRequest request{params.checkpoint_id, std::string(field_text(params.schedule)), params.instruction,
                                 {}};
  PayloadReader reader(payload);
  // Even an empty name takes the 4 bytes of its length.
  QV_ASSIGN_OR_RETURN(const uint32_t count, entry_count(reader, 4));
  for (uint32_t i = 0; i < count; ++i) {
    QV_ASSIGN_OR_RETURN(std::string name, reader.name());
    request.names.push_back(std::move(name));
  }
  QV_TRY(reader.finish());
  return FollowerRequest(std::move(request));
}

qv::Result<FollowerRequest> read_host_attributes(const FollowerCommand& command, qv::span<const std::byte> payload) {
  HostAttributesRequest request;
  request.checkpoint_id = command_params<mox_api::SetHostAttributesParams>(command).checkpoint_id;
  QV_ASSIGN_OR_RETURN(request.attributes, read_named_values<int64_t>(payload));
  return FollowerRequest(std::move(request));
}

// Argins travel as their low 32 bits.
qv::Result<FollowerRequest> read_argins(const FollowerCommand& command, qv::span<const std::byte> payload) {
  const auto params = command_params<mox_api::SetArginsParams>(command);
  ArginsRequest request;
  request.checkpoint_id = params.checkpoint_id;
  request.schedule = std::string(field_text(params.schedule));
  QV_ASSIGN_OR_RETURN(const auto words, read_named_values<uint32_t>(payload));
  // read_named_values has already refused repeated names, so emplace drops none here.
  for (const auto& [name, word] : words) request.argins.emplace(name, runtime::KivoArgin{word});
  return FollowerRequest(std::move(request));
}

qv::Result<FollowerRequest> read_checkpoint_memory(const FollowerCommand& command) {
  const auto params = command_params<mox_api::CheckpointMemoryParams>(command);
  CheckpointMemoryRequest request{command.func_id, params.checkpoint_id, std::string(field_text(params.path))};
  // take_memory uses the path for a reload alone; with any other kind a path is refused rather
  // than ignored.
  if (request.kind != FuncId::kReloadCheckpoint && !request.path.empty()) {
    return qv::Error("Request kind {} names a path", static_cast<uint32_t>(request.kind));
  }
  return FollowerRequest(std::move(request));
}

qv::Result<FollowerRequest> read_test_tensor(const FollowerCommand& command) {
  const auto params = command_params<mox_api::GetTensorPropParams>(command);
  const uint64_t size = params.record.size_bytes;
  // Checked here because test_tensor_body allocates whatever size it is given.
  if (size > kMaxBodyBytes) {
    return qv::Error("Test tensor of {} bytes requested; a body holds at most {} bytes", size, kMaxBodyBytes);
  }
  return FollowerRequest(TestGetTensorRequest{size});
}

qv::Result<FollowerRequest> read_construct_app(const FollowerCommand& command) {
  const auto params = command_params<mox_api::MLAppConstructParams>(command);
  ConstructAppRequest request;
  request.app_id = params.app_id;
  request.path = std::string(field_text(params.path));
  // Any non-zero flag counts as true.
  request.swappable = params.swappable != 0;
  request.transpose_weights = params.transpose_weights != 0;
  return FollowerRequest(std::move(request));
}

qv::Result<FollowerRequest> read_profiler(const FollowerCommand& command) {
  ProfilerRequest request;
  request.kind = command.func_id;
  // The other two kinds take no text, so their parameters are not read.
  if (command.func_id == FuncId::kSaveProfile || command.func_id == FuncId::kStartEvent ||
      command.func_id == FuncId::kEndEvent) {
    request.text = std::string(field_text(command_params<mox_api::ProfilerParams>(command).name));
  }
  // The path is what each rank's own file path is derived from. An event's name, by contrast, may
  // be empty.
  if (command.func_id == FuncId::kSaveProfile && request.text.empty()) {
    return qv::Error("Save profile request without a path");
  }
  return FollowerRequest(std::move(request));
}

}  // namespace

qv::Result<FollowerRequest> read_request(const FollowerCommand& command, qv::span<const std::byte> payload,
                                         FollowerPlace place) {
  const FuncId kind = command.func_id;
  const auto kind_number = static_cast<uint32_t>(kind);
  // Rank 0 is the leader, the root of every broadcast. Passing this check also means that the job
  // has at least two processes, which test_tensor_body needs: its step is the number of followers,
  // and a step of 0 would never end.
  if (place.rank < 1 || place.rank >= place.size) {
    return qv::Error("Follower rank {} is outside the job of {} processes", place.rank, place.size);
  }
  // Also refuses a payload too large for an MPI count: serve_one does not receive it and passes an
  // empty span, which cannot match the announced size.
  if (payload.size() != command.payload_size) {
    return qv::Error("Request {} announced a payload of {} bytes but {} arrived", kind_number, command.payload_size,
                     payload.size());
  }
  if (!payload.empty() && !carries_payload(kind)) {
    return qv::Error("Request kind {} carries no payload, but {} bytes arrived", kind_number, payload.size());
  }
  switch (kind) {
    case FuncId::kSetConfigs: return read_set_configs(command);
    case FuncId::kMLAppConstruct: return read_construct_app(command);
    case FuncId::kTestCommand: return FollowerRequest(TestCommandRequest{});
    case FuncId::kTestGetTensor: return read_test_tensor(command);
    case FuncId::kStartProfile:
    case FuncId::kEndProfile:
    case FuncId::kSaveProfile:
    case FuncId::kStartEvent:
    case FuncId::kEndEvent: return read_profiler(command);
    case FuncId::kKillFollowers: return FollowerRequest(KillFollowersRequest{});
    case FuncId::kLoadCheckpoint:
    case FuncId::kCreateDummyCheckpoint: return read_create_checkpoint(command);
    case FuncId::kReleaseCheckpoint: return read_release_checkpoint(command);
    case FuncId::kConcatenateSchedules: return read_concatenate(command);
    case FuncId::kMarkScheduleInputsValid:
    case FuncId::kMarkInputValid:
    case FuncId::kRun: return read_run_like(command, payload);
    case FuncId::kGetRuntimeCounters: return read_counters(command);
    case FuncId::kGetKivoTensorMeta:
    case FuncId::kGetIntermediateKivoTensorMeta:
    case FuncId::kGetIntermediateKivoTensorMetaById: return read_tensor_meta(command);
    case FuncId::kGetScheduleIntermediateOutputs: return read_schedule_outputs(command, payload);
    case FuncId::kSetHostAttributes: return read_host_attributes(command, payload);
    case FuncId::kSetArgins: return read_argins(command, payload);
    case FuncId::kReloadCheckpoint:
    case FuncId::kEnsureHbmCopy:
    case FuncId::kEnsureActivated:
    case FuncId::kDeactivate: return read_checkpoint_memory(command);
    case FuncId::kReportTakeovers: return FollowerRequest(ReportTakeoversRequest{});
    default: return qv::Error("Unknown request kind {}", kind_number);
  }
}

qv::optional<std::string> counter_type_name(int64_t code) {
  using Type = dbn_api::Counter::CounterType;
  static const std::pair<Type, const char*> kNames[] = {{Type::INSTR, "instr"},
                                                         {Type::STARTDONE, "startdone"},
                                                         {Type::METAPIPE, "metapipe"},
                                                         {Type::BANDWIDTH, "bandwidth"},
                                                         {Type::ALL, "all"}};
  for (const auto& [type, name] : kNames) {
    // Compared as integers, so a code outside the enumeration is never cast into it; it matches
    // nothing, and read_counters reports it.
    if (static_cast<int64_t>(type) == code) return std::string(name);
  }
  return qv::nullopt;
}

// The followers share the bytes in turn, each writing its rank at its own positions and leaving 0
// elsewhere. With 4 processes and 7 bytes, rank 2 starts at 1 and steps by 3, so bytes 1 and 4
// hold 2. A rank above 255 is stored as its low 8 bits. The place must have passed read_request's
// check.
std::vector<std::byte> test_tensor_body(FollowerPlace place, uint64_t size_bytes) {
  std::vector<std::byte> body(size_bytes);
  const auto followers = static_cast<uint64_t>(place.size - 1);
  const auto slot = static_cast<uint64_t>(place.rank - 1);
  for (uint64_t i = slot; i < size_bytes; i += followers) body[i] = std::byte(static_cast<uint8_t>(place.rank));
  return body;
}

// Joins the error's messages with ": " in their order, then rebuilds the text line by line.
// Trailing blanks go and indentation stays: "\nbad\n\n  worse \n" becomes "bad\n  worse".
std::string error_text(const qv::Error& error) {
  std::string joined;
  for (const std::string& message : error.messages()) {
    if (!joined.empty()) joined += ": ";
    joined += message;
  }
  // A message may begin, end or break with empty lines (a banner, a trailing
  // line feed): the leader shows each answer as lines of its own report, so
  // only lines with text are kept.
  std::string text;
  std::string_view rest = joined;
  while (!rest.empty()) {
    // Without another line feed, find returns npos and min turns it into the rest's length; the
    // min below likewise keeps the last line from removing one character too many.
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\v\f") == std::string_view::npos) continue;
    // Put before each kept line but the first, so the result neither begins nor ends with a line
    // feed.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string cut_error_text(std::string_view text, uint32_t limit) {
  // The smallest bound wins. Because of the last one, send() copies at most kErrorTextSize - 1
  // bytes into the header, whatever limit is configured.
  const size_t keep = std::min<size_t>({text.size(), limit, mox_api::kErrorTextSize - 1});
  if (keep == text.size()) return std::string(text);
  // Cut between words: back to the last blank before the cut, unless the
  // cut falls on one; a first word longer than the limit is cut within.
  size_t end = keep;
  if (!is_blank(text[keep])) {
    size_t blank = keep;
    while (blank > 0 && !is_blank(text[blank - 1])) --blank;
    // Here blank is the start of the word that the cut falls in, so blank - 1 is the blank before
    // it. "disk read failed" with a limit of 7 gives "disk"; with 9 the cut falls on a blank and
    // "disk read" stays; with 3 there is no earlier blank and "dis" is left. The loop below then
    // drops a longer run of blanks.
    if (blank > 0) end = blank - 1;
  }
  while (end > 0 && is_blank(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

namespace {

// A whole decimal number, nothing before or after it.
qv::optional<uint32_t> whole_number(std::string_view text) {
  uint32_t number = 0;
  auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars skips no leading spaces and takes no sign for an unsigned type, and it reports a
  // number too large for 32 bits. It stops quietly at the first character that is no digit, so
  // "12x" is caught by comparing where it ended.
  if (error != std::errc() || last != text.data() + text.size() || text.empty()) return qv::nullopt;
  return number;
}

}  // namespace

// Reads "kind" or "kind@nth": "30" makes every request of kind 30 fail, "30@2" the second one
// alone, as FollowerProgram::fails counts them. An unset or malformed value injects no failure.
qv::optional<InjectedFailure> injected_failure(const char* value) {
  if (value == nullptr) return qv::nullopt;
  const std::string_view text(value);
  const size_t at = text.find('@');
  // Without an '@', at is npos and substr takes the whole text.
  const qv::optional<uint32_t> kind = whole_number(text.substr(0, at));
  if (!kind) return qv::nullopt;
  if (at == std::string_view::npos) return InjectedFailure{*kind, qv::nullopt};
  const qv::optional<uint32_t> nth = whole_number(text.substr(at + 1));
  // Requests are counted from 1, so an nth of 0 could never match and is treated as malformed.
  // "30@" and "30@2@3" fail here too, since what follows the first '@' is not a whole number.
  if (!nth || *nth == 0) return qv::nullopt;
  return InjectedFailure{*kind, nth};
}

}  // namespace kivo::mox_follower

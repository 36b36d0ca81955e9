// The leader-follower wire records as they arrive from another process. The
// first byte picks the reader:
//   even: a response header (the next 4,128 bytes, zero-padded) and, behind
//         it, the body that arrived; the answer is checked as the receive
//         thread checks it and handed to each builder, then combined;
//   odd:  a request header (the next 8,512 bytes, zero-padded) read with the
//         record of its kind, every text field and the instruction list.
// Every refusal is a qv::Result; nothing may read past a field or a body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"

namespace {

using namespace kivo::mox_api;

std::vector<std::byte> padded(const std::byte* data, size_t size, size_t length) {
  std::vector<std::byte> out(length);
  std::memcpy(out.data(), data, size < length ? size : length);
  return out;
}

// Each builder gets its own copy of the answer: the body moves into it.
AnswerResult answer_of(const FollowerResponse& header, const std::byte* body, size_t length, bool arrived) {
  ReceivedBody received;
  if (arrived) {
    received.length = length;
    received.bytes = std::make_unique<std::byte[]>(length);
    if (length > 0) std::memcpy(received.bytes.get(), body, length);
  }
  return answer_result(header, std::move(received));
}

void fuzz_response(const std::byte* data, size_t size) {
  (void)read_follower_response(qv::span<const std::byte>(data, size));
  const std::vector<std::byte> bytes = padded(data, size, sizeof(FollowerResponse));
  qv::Result<FollowerResponse> header = read_follower_response(bytes);
  if (!header.is_ok()) return;
  const std::byte* body = data + (size < sizeof(FollowerResponse) ? size : sizeof(FollowerResponse));
  const size_t length = size - static_cast<size_t>(body - data);
  const bool arrived = header->has_body == 1;
  // The header's padding picks the rank and the size a builder asks for.
  const uint32_t rank = header->padding0[0] % 6;
  const uint64_t asked = header->padding0[1];

  VoidBuilder void_builder;
  AnswerResult a = answer_of(*header, body, length, arrived);
  void_builder.add_response(rank, a.size, std::move(a.response));
  VectorBuilder vector_builder(4);
  AnswerResult b = answer_of(*header, body, length, arrived);
  vector_builder.add_response(rank, b.size, std::move(b.response));
  DataBuilder data_builder(asked);
  AnswerResult c = answer_of(*header, body, length, arrived);
  data_builder.add_response(rank, c.size, std::move(c.response));

  qv::Result<void> leader;
  qv::Result<void> followers = void_builder.produce();
  qv::Result<VectorBuilder::Output> vectors = vector_builder.produce();
  qv::Result<DataBuilder::Output> combined = data_builder.produce();
  (void)mpi_util::combine_responses(leader, followers);
  (void)mpi_util::combine_responses(vectors, combined);
}

size_t read_texts(const FollowerCommand& command) {
  size_t n = 0;
  n += field_text(command_params<ProfilerParams>(command).name).size();
  n += field_text(command_params<MoxConfigParams>(command).memcopy_bundle_path).size();
  n += field_text(command_params<MLAppConstructParams>(command).path).size();
  n += field_text(command_params<LoadCheckpointParams>(command).path).size();
  n += field_text(command_params<CheckpointMemoryParams>(command).path).size();
  n += field_text(command_params<CatScheduleParams>(command).schedule_names).size();
  n += field_text(command_params<GetTensorPropParams>(command).record.name).size();
  n += field_text(command_params<GetCounterParams>(command).schedule).size();
  n += field_text(command_params<GetKivoTensorMetaParams>(command).name).size();
  const auto intermediate = command_params<GetIntermediateKivoTensorMetaParams>(command);
  n += field_text(intermediate.schedule).size() + field_text(intermediate.name).size();
  n += field_text(command_params<GetIntermediateKivoTensorMetaIdParams>(command).schedule).size();
  n += field_text(command_params<SetArginsParams>(command).schedule).size();
  return n;
}

void fuzz_command(const std::byte* data, size_t size) {
  (void)read_follower_command(qv::span<const std::byte>(data, size));
  qv::Result<FollowerCommand> command = read_follower_command(padded(data, size, sizeof(FollowerCommand)));
  if (!command.is_ok()) return;
  volatile size_t sink = read_texts(*command);
  const RunParams run = command_params<RunParams>(*command);
  sink = sink + field_text(run.name).size();
  qv::Result<qv::span<const uint32_t>> instructions = run.instruction_list();
  if (instructions.is_ok()) {
    for (uint32_t i : *instructions) sink = sink + i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* bytes = reinterpret_cast<const std::byte*>(data + 1);
  if (data[0] % 2 == 0) {
    fuzz_response(bytes, size - 1);
  } else {
    fuzz_command(bytes, size - 1);
  }
  return 0;
}

// The follower's reading of requests: what each kind yields, the kinds it
// refuses (unknown, a payload where none belongs, a body MPI cannot send),
// the packed payloads of runs, host attributes and argins with every way
// they can be malformed, kind 9's pattern, and the answer's error text.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kivo/mox_api/MPIUtil"
#include "platform/mox_follower/FollowerRequest"
#include "testing/support/ChildProcess.h"

namespace kivo::mox_follower {
namespace {

// Copies the parameter struct byte for byte into the front of the command's params field, so P
// must be trivially copyable and no larger than that field. The payload size keeps its default; a
// test that needs a payload sets the size afterwards.
template <typename P>
FollowerCommand command_of(FuncId kind, const P& params) {
  FollowerCommand command;
  command.func_id = kind;
  std::memcpy(command.params, &params, sizeof params);
  return command;
}

// Takes a plain number so that tests can form kinds the enum does not define, such as 1000. The
// params stay as a fresh command holds them, and the kind 2 and kind 19 cases rely on those
// reading as an empty path.
FollowerCommand command_of(uint32_t kind) {
  FollowerCommand command;
  command.func_id = static_cast<FuncId>(kind);
  return command;
}

// Folds both outcomes into one string, so a table can list "accepted" beside the error texts and
// compare them alike. The default place has to be one the reader accepts, or the cases that expect
// "accepted" would fail on the place instead.
std::string refusal(const FollowerCommand& command, qv::span<const std::byte> payload = {},
                    FollowerPlace place = {}) {
  qv::Result<FollowerRequest> request = read_request(command, payload, place);
  return request.is_ok() ? "accepted" : error_text(*request.error());
}

TEST(FollowerRequest, RefusedKindsAndPayloads) {
  const std::vector<std::byte> payload(4);
  FollowerCommand with_payload = command_of(7);
  // The announced size equals the 4 bytes really passed, so the refusal comes from the kind taking
  // no payload and not from a size mismatch.
  with_payload.payload_size = 4;
  FollowerCommand missing_payload = command_of(8);
  // Announces 16 bytes while the table passes an empty span, which exercises the comparison of
  // announced and received sizes.
  missing_payload.payload_size = 16;
  FollowerCommand huge_tensor = command_of(9);
  mox_api::GetTensorPropParams prop;
  // 2^31 is 2147483648, one more than the largest 32-bit int. MPI takes its element counts as int,
  // hence the limit of 2147483647 in the expected text.
  prop.record.size_bytes = uint64_t{1} << 31;
  huge_tensor = command_of(FuncId::kTestGetTensor, prop);
  const mox_api::MoxConfigParams config = *mox_api::MoxConfigParams::make(mox_api::MoxApiConfig{});
  mox_api::MoxConfigParams odd_switch = config;
  // This copy differs from the accepted configuration in a single byte, so the refusal can only
  // stem from strip_wasm. The value 2 shows that a switch is checked as a number and not taken as
  // true for being non-zero.
  odd_switch.strip_wasm = 2;
  struct Case {
    FollowerCommand command;
    // A view without ownership: the vector declared at the top of the test has to outlive the
    // table.
    qv::span<const std::byte> payload;
    std::string expected;
  };
  const Case cases[] = {
      {command_of(3), {}, "Unknown request kind 3"},
      {command_of(1000), {}, "Unknown request kind 1000"},
      {command_of(2), {}, "Checkpoint load request without a path"},
      {command_of(10), {}, "accepted"},
      {with_payload, payload, "Request kind 7 carries no payload, but 4 bytes arrived"},
      {missing_payload, {}, "Request 8 announced a payload of 16 bytes but 0 arrived"},
      {huge_tensor, {}, "Test tensor of 2147483648 bytes requested; a body holds at most 2147483647 bytes"},
      {command_of(19), {}, "Save profile request without a path"},
      {command_of(7), {}, "accepted"},
      {command_of(FuncId::kSetConfigs, config), {}, "accepted"},
      {command_of(FuncId::kSetConfigs, odd_switch), {}, "The configuration request's byte of strip_wasm is 2, not 0 or 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.command, c.payload), c.expected);
  // Kind 7 was accepted with the default place above, so the place alone causes this refusal. In a
  // job of 2 processes the one follower is rank 1; rank 0 is the leader.
  EXPECT_EQ(refusal(command_of(7), {}, FollowerPlace{0, 2}), "Follower rank 0 is outside the job of 2 processes");
}

// Texts are read up to their field's end even without a terminator.
TEST(FollowerRequest, TextsStayInTheirFields) {
  mox_api::MLAppConstructParams app;
  app.app_id = 5;
  // Fills the path to its last byte, leaving no terminator. A reader that looked for one would run
  // on into the fields behind the path; the expected length is therefore exactly the size of the
  // field.
  std::memset(app.path, 'p', sizeof app.path);
  app.swappable = 1;
  qv::Result<FollowerRequest> read = read_request(command_of(FuncId::kMLAppConstruct, app), {}, {});
  ASSERT_TRUE(read.is_ok());
  const auto& construct = std::get<ConstructAppRequest>(*read);
  EXPECT_EQ(construct.app_id, 5u);
  EXPECT_EQ(construct.path, std::string(sizeof app.path, 'p'));
  EXPECT_TRUE(construct.swappable);
  EXPECT_FALSE(construct.transpose_weights);

  mox_api::ProfilerParams event = mox_api::ProfilerParams::make(std::string(300, 'e'));
  // Assigning to read replaces the request that construct refers to, so construct must not be used
  // from here on.
  read = read_request(command_of(FuncId::kStartEvent, event), {}, {});
  ASSERT_TRUE(read.is_ok());
  // A text of 300 characters is not an error here: it comes back as its first 255.
  EXPECT_EQ(std::get<ProfilerRequest>(*read).text, std::string(255, 'e'));
}

// Rank r of N fills every (N - 1)-th byte from r - 1 with r.
TEST(FollowerRequest, TestTensorPattern) {
  // Rank 2 of 3 has a step of 3 - 1 = 2 and starts at byte 2 - 1 = 1, so bytes 1 and 3 of the five
  // hold 2 and the others stay 0.
  EXPECT_EQ(test_tensor_body({2, 3}, 5),
            (std::vector<std::byte>{std::byte{0}, std::byte{2}, std::byte{0}, std::byte{2}, std::byte{0}}));
  // With two processes the step is 1 and the start is 0, so the single follower fills the whole
  // body.
  EXPECT_EQ(test_tensor_body({1, 2}, 3), std::vector<std::byte>(3, std::byte{1}));
  // Rank 3 would start at byte 2, past the end of an empty body; nothing may be written.
  EXPECT_TRUE(test_tensor_body({3, 4}, 0).empty());
}

TEST(FollowerRequest, ErrorTextsAndInjectedKind) {
  EXPECT_EQ(cut_error_text("abcdef", 3), "abc");
  // The caller's limit is not the only one: a limit of 10000 still yields at most 4095 characters.
  EXPECT_EQ(cut_error_text(std::string(5000, 'x'), 10000).size(), 4095u);
  EXPECT_EQ(cut_error_text("ab", 0), "");
  EXPECT_EQ(error_text(qv::Error("inner").and_then("outer")), "outer: inner");
  // Whole words, and no empty line anywhere: (text, limit, answer).
  const std::tuple<std::string, uint32_t, std::string> cuts[] = {
      {"Request kind 8 failed as QV_FOLLOWER_FAIL_KIND asks", 30, "Request kind 8 failed as"},
      {"Unknown request kind 3", 20, "Unknown request kind"},
      {"Unknown request kind 3", 21, "Unknown request kind"},
      {"one  two", 4, "one"},
      {"Supercalifragilistic", 5, "Super"},
      {"short", 512, "short"},
  };
  // A cut inside a word goes back to the last space: 30 characters of the first text end within
  // the variable's name, leaving the 24 up to "as". A limit of 20 ends exactly on "kind", and 21
  // only adds a space, which is dropped. A single word longer than the limit has no space to go
  // back to and is cut hard.
  for (const auto& [text, limit, answer] : cuts) EXPECT_EQ(cut_error_text(text, limit), answer) << text << limit;
  // An inner text of several lines starts on a line of its own after "outer:", where a single line
  // would follow on the same one. Empty lines and the line of two blanks are dropped.
  EXPECT_EQ(error_text(qv::Error(std::string_view("\n== banner ==\n\nfirst\n  \nlast\n")).and_then("outer")),
            "outer:\n== banner ==\nfirst\nlast");
  // Without an "@" part the second member stays empty, which is distinct from a number given
  // there; "31@0" is refused below.
  EXPECT_EQ(injected_failure("18"), (InjectedFailure{18, qv::nullopt}));
  EXPECT_EQ(injected_failure("31@3"), (InjectedFailure{31, 3u}));
  // The whole text must parse: trailing characters, signs, blanks, a missing number on either side
  // of "@" and a second "@" are refused, as is 99999999999, which does not fit 32 bits.
  for (const char* bad : {"", "x", "18x", "-1", "99999999999", "@3", "31@", "31@0", "31@x", "31@3@4", "31 @3"}) {
    EXPECT_FALSE(injected_failure(bad)) << bad;
  }
  // A null pointer is what getenv returns for an unset variable; it must read as no injected
  // failure and not be dereferenced.
  EXPECT_FALSE(injected_failure(nullptr));
}


// --- Packed payloads ------------------------------------------------------------

// Builds a payload as the leader's packers lay it out in a job of like
// processes: counts as 4-byte ints, everything else as raw bytes.
struct Packed {
  std::vector<std::byte> bytes;
  // Written in this machine's byte order. Negative counts are let through on purpose, since the
  // malformed cases need them.
  Packed& count(int32_t n) { return raw(&n, 4); }
  // Appends without padding or alignment, so an entry may start at an odd offset. The data must
  // not lie inside bytes itself, because the insertion can move that storage.
  Packed& raw(const void* data, size_t size) {
    const auto* b = static_cast<const std::byte*>(data);
    bytes.insert(bytes.end(), b, b + size);
    return *this;
  }
  // A name is its length as a count followed by its characters, with no terminator: "bb" takes 4 +
  // 2 = 6 bytes.
  Packed& name(const std::string& text) { return count(static_cast<int32_t>(text.size())).raw(text.data(), text.size()); }
  // The argument's type decides how many bytes are written, so callers spell it out: int64_t{1}
  // takes 8 bytes where a plain 1 would take 4 and shift whatever follows. T must be trivially
  // copyable.
  template <typename T>
  Packed& value(T v) { return raw(&v, sizeof v); }
};

// Sets the announced size only. The bytes travel separately as the second argument of read_request
// and must come from the same payload, or the size check refuses the request before its contents
// are read.
FollowerCommand with_payload(FollowerCommand command, const Packed& payload) {
  command.payload_size = payload.bytes.size();
  return command;
}

// Dimensions beyond those given keep the record's defaults, which the reader does not count: {2,
// 2} comes back with rank 2. The list must not be longer than the record's array, as the copy has
// no bound of its own.
mox_api::TensorRecord input_record(uint64_t checkpoint, const char* name, std::vector<int64_t> dims, uint8_t dtype) {
  mox_api::TensorRecord record;
  record.checkpoint_id = checkpoint;
  // Copies at most one byte less than the field, so the last byte keeps the value a fresh record
  // has.
  std::strncpy(record.name, name, sizeof record.name - 1);
  std::copy(dims.begin(), dims.end(), record.dims);
  record.dtype = dtype;
  return record;
}

FollowerCommand run_command(uint64_t checkpoint, const std::vector<uint32_t>& instructions) {
  qv::Result<mox_api::RunParams> params = mox_api::RunParams::make(checkpoint, "fwd", instructions);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
  // command.
  EXPECT_TRUE(params.is_ok());
  return command_of(FuncId::kRun, *params);
}

TEST(FollowerRequest, RunInputsAreReadInPlace) {
  const std::vector<std::byte> x(5, std::byte{7});
  const std::vector<std::byte> y(8, std::byte{9});
  Packed payload;
  // Each entry is a record followed directly by its data. The 5 bytes of x and the 8 of y (2 x 2
  // elements of 2 bytes) carry different fill values so that a wrong offset shows.
  payload.count(2).value(input_record(42, "x", {5}, TENSOR_DTYPE_UINT8)).raw(x.data(), x.size());
  payload.value(input_record(42, "y", {2, 2}, TENSOR_DTYPE_UINT16)).raw(y.data(), y.size());
  qv::Result<FollowerRequest> read = read_request(with_payload(run_command(42, {3, 7}), payload), payload.bytes, {});
  ASSERT_TRUE(read.is_ok()) << error_text(*read.error());
  const auto& run = std::get<RunRequest>(*read);
  EXPECT_EQ(run.checkpoint_id, 42u);
  EXPECT_EQ(run.schedule, "fwd");
  EXPECT_EQ(run.instructions, (std::vector<uint32_t>{3, 7}));
  ASSERT_EQ(run.inputs.size(), 2u);
  EXPECT_EQ(run.inputs[0].name, "x");
  EXPECT_EQ(run.inputs[0].layout->byte_size(), 5u);
  EXPECT_EQ(run.inputs[0].offset, 4 + sizeof(mox_api::TensorRecord));
  EXPECT_EQ(run.inputs[1].name, "y");
  EXPECT_EQ(run.inputs[1].layout->rank(), 2u);
  // Offsets count from the start of the payload: the count, both records and the 5 bytes of x come
  // before y's data. Nothing is padded, so the data of a 2-byte type can begin at an odd offset.
  EXPECT_EQ(run.inputs[1].offset, 4 + 2 * sizeof(mox_api::TensorRecord) + 5);
  EXPECT_EQ(payload.bytes[run.inputs[1].offset], std::byte{9});
}

TEST(FollowerRequest, MalformedRunPayloadsAreRefused) {
  const std::byte data[8] = {};
  // The return type is deduced as Packed, not as a reference, so the chain's result is copied out
  // before p goes away. At most 8 data bytes may be asked for, the size of the array above.
  auto one_input = [&](mox_api::TensorRecord record, size_t data_bytes) {
    Packed p;
    return p.count(1).value(record).raw(data, data_bytes);
  };
  mox_api::TensorRecord bad_dtype = input_record(1, "x", {4}, 200);
  // Starts from a valid record and spoils one field, so the message can be traced to the memory
  // order.
  mox_api::TensorRecord bad_order = input_record(1, "x", {4}, TENSOR_DTYPE_UINT8);
  bad_order.memory_order = 250;
  // No session has fixed the chip in this process.
  mox_api::TensorRecord aligned = input_record(1, "x", {4}, TENSOR_DTYPE_UINT8);
  aligned.memory_order = TENSOR_MORDER_CVRM;
  struct Case {
    Packed payload;
    std::string expected;
  };
  const Case cases[] = {
      {Packed().count(-1), "The payload gives -1 as the entry count"},
      {Packed().count(1000), "The payload announces 1000 entries but holds only 0 bytes for them"},
      {Packed().raw(data, 2), "The payload ends after 2 bytes, within the entry count"},
      {one_input(input_record(1, "x", {4}, TENSOR_DTYPE_UINT8), 3),
       "The payload ends after 367 bytes, within an input's data (4 bytes needed, 3 left)"},
      {one_input(input_record(1, "x", {4}, TENSOR_DTYPE_UINT8), 5), "The payload holds 1 bytes after its last entry"},
      {one_input(input_record(2, "x", {4}, TENSOR_DTYPE_UINT8), 4), "Input x is for checkpoint 2, the run for checkpoint 1"},
      {one_input(input_record(1, "x", {4, -1, 3}, TENSOR_DTYPE_UINT8), 4), "Input x: Dimension 2 of an input is 3"},
      {one_input(input_record(1, "x", {1 << 20, 1 << 20, 1 << 20}, TENSOR_DTYPE_UINT8), 0),
       "Input x: An input's shape [1048576, 1048576, 1048576] describes more elements than a payload holds"},
      {one_input(bad_dtype, 4), "element type without a size"},
      {one_input(bad_order, 4), "unsupported memory order"},
      {one_input(aligned, 4), "Input x cannot be sized before this follower's session has started"},
  };
  // Built without instructions, so the count's lowest byte is 0 and the two patched bytes give 256
  // + 65536 = 65792. The positions assume a little-endian machine.
  FollowerCommand too_many = run_command(1, {});
  too_many.params[offsetof(mox_api::RunParams, instruction_count) + 1] = std::byte{1};  // 256
  too_many.params[offsetof(mox_api::RunParams, instruction_count) + 2] = std::byte{1};  // + 65,536
  EXPECT_EQ(refusal(too_many), "The request names 65792 instructions, more than its field holds (2048)");
  // The table holds fragments, so the text is searched and not compared whole. In the case with 3
  // data bytes, the 367 bytes are the 4-byte count, a 360-byte record and the data. For {4, -1, 3}
  // the reader objects to the 3 that follows the -1, not to the -1.
  for (const Case& c : cases) {
    const std::string text = refusal(with_payload(run_command(1, {}), c.payload), c.payload.bytes);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text << "\n  expected: " << c.expected;
  }
}

// Empty inputs as the leader packs them: an extent of 0 anywhere makes the
// input empty, however large the extents before it (the packer runs with
// singleton MPI in a child).
// One input of `shape` packed by the leader's packer, read back by the
// follower's reader.
void expect_packed_input_read(const std::vector<uint64_t>& shape) {
  // Adds the shape to any failure reported below, since one test calls this helper for several
  // shapes.
  SCOPED_TRACE(::testing::PrintToString(shape));
  auto layout = runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  // Gives the empty input a valid address; C++ has no arrays of length 0.
  std::byte none[1] = {};
  qv::Result<mox_api::PackedPayload> packed = mox_api::serialize_tensors({{"x", {layout, none}}}, 5);
  // A failed assertion leaves only this helper, so the caller goes on to the next shape.
  ASSERT_TRUE(packed.is_ok());
  const qv::span<const std::byte> payload = mox_api::payload_span(*packed);
  // The checkpoint must be the 5 given to the packer: a run refuses inputs recorded for another
  // checkpoint.
  FollowerCommand command = run_command(5, {});
  command.payload_size = payload.size();
  qv::Result<FollowerRequest> read = read_request(command, payload, {});
  ASSERT_TRUE(read.is_ok()) << error_text(*read.error());
  const auto& inputs = std::get<RunRequest>(*read).inputs;
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(*inputs[0].layout, *layout);
  EXPECT_EQ(inputs[0].layout->byte_size(), 0u);
}

// Empty inputs as the leader packs them: an extent of 0 anywhere makes the
// input empty, however large the extents before it (the packer runs with
// singleton MPI in a child).
TEST(FollowerRequest, EmptyInputsTheLeaderPacksAreRead) {
  // MPI can be initialised and finalised only once in a process, so this happens in a child and
  // leaves the test process without MPI.
  qv::testing::ChildResult child = qv::testing::RunInChild([] {
    int provided = 0;
    MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
    // Two extents of 2^32 multiply to 2^64, which overflows 64 bits. In {kHuge, kHuge, 0} that
    // product is reached before the 0, so multiplying from left to right would fail on an input
    // that is in fact empty.
    constexpr uint64_t kHuge = uint64_t{1} << 32;
    for (const std::vector<uint64_t>& shape : std::vector<std::vector<uint64_t>>{
             {kHuge, 0}, {0, kHuge}, {kHuge, kHuge, 0}, {3, 0, kHuge}}) {
      expect_packed_input_read(shape);
    }
    MPI_Finalize();
    // Failed expectations in the child are not known to the parent's test framework; exit code 3
    // carries them over.
    std::exit(::testing::Test::HasFailure() ? 3 : 0);
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal << "\n" << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

TEST(FollowerRequest, HostAttributesAndArgins) {
  mox_api::SetHostAttributesParams attributes_params{9};
  Packed attributes;
  // The values need the full signed 64 bits: -5 tests the sign, and 2^40 would be lost in 32 bits.
  attributes.count(2).name("a").value(int64_t{-5}).name("bb").value(int64_t{1} << 40);
  qv::Result<FollowerRequest> read =
      read_request(with_payload(command_of(FuncId::kSetHostAttributes, attributes_params), attributes),
                   attributes.bytes, {});
  ASSERT_TRUE(read.is_ok()) << error_text(*read.error());
  const auto& set = std::get<HostAttributesRequest>(*read);
  EXPECT_EQ(set.checkpoint_id, 9u);
  EXPECT_EQ(set.attributes, (std::unordered_map<std::string, int64_t>{{"a", -5}, {"bb", int64_t{1} << 40}}));

  qv::Result<mox_api::SetArginsParams> argin_params = mox_api::SetArginsParams::make(9, "fwd");
  ASSERT_TRUE(argin_params.is_ok());
  Packed argins;
  // 0xfffffffb has the bits of -5 in 32 bits; it must come back as the same unsigned number.
  argins.count(1).name("k").value(uint32_t{0xfffffffb});
  read = read_request(with_payload(command_of(FuncId::kSetArgins, *argin_params), argins), argins.bytes, {});
  ASSERT_TRUE(read.is_ok()) << error_text(*read.error());
  EXPECT_EQ(std::get<ArginsRequest>(*read).schedule, "fwd");
  EXPECT_EQ(std::get<ArginsRequest>(*read).argins.at("k"), 0xfffffffbu);

  struct Case {
    Packed payload;
    std::string expected;
  };
  const Case cases[] = {
      {Packed().count(1).name("a").value(int64_t{1}).name("b"), "holds 5 bytes after its last entry"},
      {Packed().count(2).name("a").value(int64_t{1}).name("a").value(int64_t{2}), "names one entry twice"},
      {Packed().count(1).count(1000).raw("abcdefgh", 8), "within a name (1000 bytes needed, 8 left)"},
      {Packed().count(1).count(-3).raw("abcdefgh", 8), "The payload gives -3 as a name's length"},
  };
  // The first payload announces one entry but goes on with the name "b", leaving 4 + 1 = 5 bytes
  // over. The repeated "a" has two different values, so accepting it would mean silently choosing
  // one. A length of -3 must be refused before it is used as a size.
  for (const Case& c : cases) {
    const std::string text =
        refusal(with_payload(command_of(FuncId::kSetHostAttributes, attributes_params), c.payload), c.payload.bytes);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST(FollowerRequest, CheckpointRecords) {
  qv::Result<mox_api::CatScheduleParams> cat = mox_api::CatScheduleParams::make(3, {"a", "b"});
  ASSERT_TRUE(cat.is_ok());
  qv::Result<FollowerRequest> read = read_request(command_of(FuncId::kConcatenateSchedules, *cat), {}, {});
  ASSERT_TRUE(read.is_ok());
  EXPECT_EQ(std::get<ConcatenateRequest>(*read).names, (std::vector<std::string>{"a", "b"}));
  // The four bytes include the string's terminator, which lands where the line feed after "b"
  // belongs.
  std::memcpy(cat->schedule_names, "a\nb", 4);
  EXPECT_EQ(refusal(command_of(FuncId::kConcatenateSchedules, *cat)), "The schedule names do not end with a line feed");

  qv::Result<mox_api::RunParams> mark = mox_api::RunParams::make(5, "", {});
  ASSERT_TRUE(mark.is_ok());
  // With this switch on, the request comes back without a schedule name, which differs from one
  // with an empty name.
  mark->all_schedules = 1;
  read = read_request(command_of(FuncId::kMarkScheduleInputsValid, *mark), {}, {});
  ASSERT_TRUE(read.is_ok());
  EXPECT_FALSE(std::get<MarkValidRequest>(*read).name);
  EXPECT_FALSE(std::get<MarkValidRequest>(*read).one_input);

  mox_api::GetCounterParams counters;
  counters.counter_type = 77;
  EXPECT_EQ(refusal(command_of(FuncId::kGetRuntimeCounters, counters)), "Unknown counter type 77");
  // Back to a known type, so that the reader gets as far as the count, here 2^40.
  counters.counter_type = 4;
  counters.counter_count = uint64_t{1} << 40;
  EXPECT_EQ(refusal(command_of(FuncId::kGetRuntimeCounters, counters)),
            "1099511627776 counters requested; a body holds at most 2147483647 bytes");
  EXPECT_EQ(counter_type_name(4), qv::optional<std::string>("all"));

  mox_api::GetIntermediateKivoTensorMetaIdParams by_id;
  // 2^33 does not fit 32 bits; the id is refused and not cut down to 0.
  by_id.physical_tensor_id = uint64_t{1} << 33;
  EXPECT_EQ(refusal(command_of(FuncId::kGetIntermediateKivoTensorMetaById, by_id)),
            "Physical tensor id 8589934592 is out of range");

  // A reload names its directory (none: the checkpoint's own), read to the
  // field's end without a terminator; an HBM copy names none.
  for (const std::string& path : {std::string(), std::string("/ckpt/b")}) {
    qv::Result<mox_api::CheckpointMemoryParams> reload = mox_api::CheckpointMemoryParams::make(9, path);
    ASSERT_TRUE(reload.is_ok());
    read = read_request(command_of(FuncId::kReloadCheckpoint, *reload), {}, {});
    ASSERT_TRUE(read.is_ok());
    const auto& memory = std::get<CheckpointMemoryRequest>(*read);
    EXPECT_EQ(memory.kind, FuncId::kReloadCheckpoint);
    EXPECT_EQ(memory.checkpoint_id, 9u);
    EXPECT_EQ(memory.path, path);
  }
  mox_api::CheckpointMemoryParams unterminated;
  std::memset(unterminated.path, 'd', sizeof unterminated.path);
  read = read_request(command_of(FuncId::kReloadCheckpoint, unterminated), {}, {});
  ASSERT_TRUE(read.is_ok());
  EXPECT_EQ(std::get<CheckpointMemoryRequest>(*read).path, std::string(sizeof unterminated.path, 'd'));
  for (const FuncId kind : {FuncId::kEnsureHbmCopy, FuncId::kEnsureActivated, FuncId::kDeactivate}) {
    // These kinds share the reload's parameter struct but use no path, so the struct filled with
    // 'd' is refused, while the default one below is accepted.
    EXPECT_EQ(refusal(command_of(kind, unterminated)),
              "Request kind " + std::to_string(static_cast<uint32_t>(kind)) + " names a path");
    read = read_request(command_of(kind, mox_api::CheckpointMemoryParams{}), {}, {});
    ASSERT_TRUE(read.is_ok());
    EXPECT_EQ(std::get<CheckpointMemoryRequest>(*read).kind, kind);
  }
  EXPECT_TRUE(std::holds_alternative<ReportTakeoversRequest>(
      *read_request(command_of(static_cast<uint32_t>(FuncId::kReportTakeovers)), {}, {})));
  // Hides the helper function of the same name for the rest of this test.
  FollowerCommand with_payload = command_of(static_cast<uint32_t>(FuncId::kReloadCheckpoint));
  with_payload.payload_size = 4;
  EXPECT_EQ(refusal(with_payload, std::vector<std::byte>(4)), "Request kind 30 carries no payload, but 4 bytes arrived");
  // A path that does not fit is refused when the parameters are built, not shortened: a cut path
  // could name another directory.
  EXPECT_FALSE(mox_api::CheckpointMemoryParams::make(1, std::string(4096, 'p')).is_ok());
}

// Kind 29 with the names the leader writes as its payload: the names read
// back; a payload that does not hold them is refused.
TEST(FollowerRequest, ScheduleOutputsWithTheirNames) {
  qv::Result<mox_api::ScheduleOutputsParams> params = mox_api::ScheduleOutputsParams::make(4, "fwd", 13);
  ASSERT_TRUE(params.is_ok());
  const std::vector<std::byte> names = mox_api::ScheduleOutputsParams::names_payload({"t", "y"});
  FollowerCommand command = command_of(FuncId::kGetScheduleIntermediateOutputs, *params);
  // The size has to be announced by hand, as the names are not part of the parameters.
  command.payload_size = names.size();
  qv::Result<FollowerRequest> read = read_request(command, names, {});
  ASSERT_TRUE(read.is_ok()) << error_text(*read.error());
  const auto& outputs = std::get<ScheduleOutputsRequest>(*read);
  EXPECT_EQ(outputs.checkpoint_id, 4u);
  EXPECT_EQ(outputs.schedule, "fwd");
  EXPECT_EQ(outputs.instruction, 13u);
  EXPECT_EQ(outputs.names, (std::vector<std::string>{"t", "y"}));

  // More names announced than present, fewer announced than present, and a negative count.
  const Packed refused[] = {Packed().count(3).name("t"), Packed().count(1).name("t").name("y"), Packed().count(-1)};
  for (const Packed& payload : refused) {
    // The helper takes the command by value, so each payload gets its own size and the original
    // stays as it was. Only the refusal is checked here, not its wording.
    EXPECT_NE(refusal(with_payload(command, payload), payload.bytes), "accepted");
  }
}

}  // namespace
}  // namespace kivo::mox_follower

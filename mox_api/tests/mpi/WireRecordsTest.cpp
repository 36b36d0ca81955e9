// The wire records' bytes as the follower program reads them, the refusals of
// what would not fit, and the readers of request and response headers.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/mox_api/MoxTypes"

namespace kivo::mox_api::test {
namespace {

// Copies the record's whole memory image, padding included, so an offset into the result is an
// offset into the message. This works only for types that can be copied byte by byte.
template <typename T>
std::vector<std::byte> bytes_of(const T& record) {
  std::vector<std::byte> out(sizeof(T));
  std::memcpy(out.data(), static_cast<const void*>(&record), sizeof(T));
  return out;
}

// The little-endian value of `width` bytes at `offset`.
int64_t read_le(const std::vector<std::byte>& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  // Shifting each byte into place makes the result independent of the host's byte order: 0x22 then
  // 0x11 gives 0x1122. An offset past the record makes at() throw, which fails the test rather
  // than reading foreign memory.
  for (size_t i = 0; i < width; ++i) value |= uint64_t(bytes.at(offset + i)) << (8 * i);
  // Four bytes of 0xFF give 0xFFFFFFFF; the top bit is set, so the upper 32 bits are filled and
  // the result is -1. Eight-byte values skip this, since a shift by 64 is undefined. A single byte
  // of 0x80 or more also reads back as negative.
  if (width < 8 && (value >> (8 * width - 1)) != 0) value |= ~uint64_t{0} << (8 * width);  // sign-extend
  return static_cast<int64_t>(value);
}

// Takes a fixed length instead of stopping at a NUL, so callers can include the terminator in the
// comparison. Nothing checks the range: offset plus length must lie within the bytes.
std::string text_at(const std::vector<std::byte>& bytes, size_t offset, size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, length);
}

// One expected integer within a record. The row keeps its own copy of the bytes; width is in
// bytes, at most 8, and value is compared after sign extension.
struct Field {
  const char* record;
  std::vector<std::byte> bytes;
  size_t offset;
  size_t width;
  int64_t value;
};

// One byte per element, so the byte size of a layout is the product of its shape: {16, 2} takes 32
// bytes.
std::shared_ptr<const runtime::ContiguousTensorLayout> layout(std::vector<uint64_t> shape) {
  return runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
}

// The offsets are literal numbers, so a field that moves within its struct fails here instead of
// moving along with the test. Most inputs differ from their neighbours, which also exposes two
// swapped fields.
TEST(WireRecords, GoldenFields) {
  MoxApiConfig config;
  config.override_host_size = 1234;
  config.bitfile_strategy = BitfileStrategy::kLru;
  config.try_limit_checkpoint_loading_memory = 77;
  const auto cfg = bytes_of(*MoxConfigParams::make(config));
  const uint32_t instructions[] = {3, 7};
  const auto run = bytes_of(*RunParams::make(42, "dbn_0_fwd", instructions));
  // With shape {5} the first dimension slot, at 264, holds 5, while the second (272) and the tenth
  // (336) read -1. The text field before the slots starts at 8 and takes 256 bytes, hence 264.
  const auto tensor = bytes_of(*TensorRecord::make(9, "x", *layout({5})));
  const auto prop = bytes_of(*GetTensorPropParams::make(*layout({16, 2})));
  // The three numbers after the schedule name arrive in argument order at 264, 272 and 280; the
  // negative one shows that the sign survives the trip.
  const auto counter = bytes_of(*GetCounterParams::make(5, "s", 11, -2, 3));
  const auto meta = bytes_of(*GetKivoTensorMetaParams::make(6, "w"));
  const auto inter = bytes_of(*GetIntermediateKivoTensorMetaIdParams::make(6, "s", 99));
  // The path field starts at 8 and takes 4096 bytes, which puts the two flags at 4104 and 4105.
  // Passing true and false tells them apart.
  const auto app = bytes_of(*MLAppConstructParams::make(3, "p.dbn", true, false));
  const auto load = bytes_of(*LoadCheckpointParams::make(3, 8, "ckpt"));
  const auto outputs = bytes_of(*ScheduleOutputsParams::make(4, "fwd", 13));
  // Some config rows, such as those at 76 and 4180, expect values that this test doesn't set.
  // Changing what the config or make() supplies for them changes the message and must be matched
  // here.
  const std::vector<Field> table = {
      {"config", cfg, 0, 1, 1},  // override_host_size present
      {"config", cfg, 1, 1, 0},  // override_ddr_size absent
      {"config", cfg, 8, 8, 1234},
      {"config", cfg, 32, 1, 1},  // hbm_lru_cache
      {"config", cfg, 36, 4, 3},  // kLru
      {"config", cfg, 40, 4, config.target_runtime_version.major},
      {"config", cfg, 52, 4, 8},
      {"config", cfg, 56, 4, 24},
      {"config", cfg, 60, 1, 1},
      {"config", cfg, 64, 8, 77},
      {"config", cfg, 72, 1, 1},
      {"config", cfg, 76, 4, -1},
      {"config", cfg, 81, 1, 0},  // memcopy_bundle_path unset
      {"config", cfg, 4180, 4, 512},
      {"run", run, 0, 8, 100'000'000},
      {"run", run, 16, 8, 42},
      {"run", run, 288, 8, 2},
      {"run", run, 296, 4, 3},
      {"run", run, 300, 4, 7},
      {"tensor", tensor, 0, 8, 9},
      {"tensor", tensor, 264, 8, 5},
      {"tensor", tensor, 272, 8, -1},
      {"tensor", tensor, 336, 8, -1},
      {"tensor", tensor, 344, 4, 0},
      {"tensor", tensor, 348, 1, TENSOR_DTYPE_UINT8},
      {"tensor", tensor, 352, 8, 0},
      {"prop", prop, 264, 8, 16},
      {"prop", prop, 272, 8, -1},
      {"prop", prop, 344, 4, 1},
      {"prop", prop, 352, 8, 32},
      {"counter", counter, 264, 8, 11},
      {"counter", counter, 272, 8, -2},
      {"counter", counter, 280, 8, 3},
      {"meta", meta, 0, 8, 0},
      {"meta", meta, 8, 8, 6},
      {"inter", inter, 264, 8, 99},
      {"app", app, 4104, 1, 1},
      {"app", app, 4105, 1, 0},
      {"load", load, 8, 8, 8},
      {"outputs", outputs, 0, 8, 4},
      {"outputs", outputs, 264, 4, 13},
  };
  for (const Field& f : table) {
    EXPECT_EQ(read_le(f.bytes, f.offset, f.width), f.value) << f.record << " at " << f.offset;
  }
  // The explicit length of 10 keeps the NUL in the expected string; built from the literal alone,
  // it would end after nine characters and the terminator would go unchecked.
  EXPECT_EQ(text_at(run, 24, 10), std::string("dbn_0_fwd\0", 10));
  EXPECT_EQ(text_at(meta, 16, 2), std::string("w\0", 2));
  EXPECT_EQ(text_at(inter, 8, 2), std::string("s\0", 2));
  EXPECT_EQ(text_at(app, 8, 6), std::string("p.dbn\0", 6));
  EXPECT_EQ(text_at(load, 16, 5), std::string("ckpt\0", 5));
  EXPECT_EQ(text_at(outputs, 8, 4), std::string("fwd\0", 4));
}

TEST(WireRecords, TextsAndCuts) {
  // Each name is followed by a line feed, the last one too, so two one-letter names take four
  // bytes before the terminator.
  const auto cat = bytes_of(*CatScheduleParams::make(1, {"a", "b"}));
  EXPECT_EQ(text_at(cat, 8, 5), std::string("a\nb\n\0", 5));

  // Profiler names keep their cut: the first 255 bytes, then a terminator.
  const std::string long_name(300, 'e');
  // This make() returns the record itself, not a result to unwrap: an overlong profiler name is
  // shortened where the other records refuse theirs. Of 300 characters, bytes 0 to 254 are kept
  // and byte 255 is the terminator.
  const auto profiler = bytes_of(ProfilerParams::make(long_name));
  EXPECT_EQ(text_at(profiler, 0, 255), long_name.substr(0, 255));
  EXPECT_EQ(read_le(profiler, 255, 1), 0);
  // A name ends at its first NUL byte: nothing after it reaches the wire.
  const auto cut = bytes_of(ProfilerParams::make(std::string("ab\0cd", 5)));
  // Compares the entire 256-byte field, so the 254 bytes after "ab" must be zero and not just the
  // first of them.
  EXPECT_EQ(text_at(cut, 0, 256), std::string("ab") + std::string(254, '\0'));

  MoxApiConfig config;
  config.memcopy_bundle_path = "/opt/bundles";
  const auto cfg = bytes_of(*MoxConfigParams::make(config));
  EXPECT_EQ(text_at(cfg, 81, 13), std::string("/opt/bundles\0", 13));
}

TEST(WireRecords, RefusesWhatTheFollowerWouldMisread) {
  // A name field has 256 bytes including its terminator, so 255 characters is the longest name
  // that fits. The path limits follow the same pattern, with 4095 characters in 4096 bytes.
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  const std::vector<uint32_t> too_many(kMaxRunInstructions + 1, 0);
  const std::vector<uint32_t> all(kMaxRunInstructions, 0);
  MoxApiConfig long_path;
  long_path.memcopy_bundle_path = std::string(4096, 'p');
  struct Case {
    const char* what;
    bool ok;
  };
  // Refusals are negated, so true means "as expected" in each row. For the joined names the line
  // feeds count: 4000 + 1 + 95 + 1 is 4097, past the 4095 allowed, though the names alone would
  // just fit.
  const std::vector<Case> cases = {
      {"kind 14 name of 255", GetKivoTensorMetaParams::make(1, name255).is_ok()},
      {"kind 14 name of 256", !GetKivoTensorMetaParams::make(1, name256).is_ok()},
      {"kind 22 name of 256", !GetIntermediateKivoTensorMetaParams::make(1, "s", name256).is_ok()},
      {"kind 22 schedule of 256", !GetIntermediateKivoTensorMetaParams::make(1, name256, "n").is_ok()},
      {"kind 23 schedule of 256", !GetIntermediateKivoTensorMetaIdParams::make(1, name256, 2).is_ok()},
      {"argins schedule of 256", !SetArginsParams::make(1, name256).is_ok()},
      {"counter schedule of 256", !GetCounterParams::make(1, name256, 0, 0, 1).is_ok()},
      {"counter count past one message", !GetCounterParams::make(1, "s", 0, 0, uint64_t{1} << 28).is_ok()},
      {"run name of 255", RunParams::make(1, name255, {}).is_ok()},
      {"run name of 256", !RunParams::make(1, name256, {}).is_ok()},
      {"2,048 instructions", RunParams::make(1, "r", all).is_ok()},
      {"2,049 instructions", !RunParams::make(1, "r", too_many).is_ok()},
      {"path of 4,095", MLAppConstructParams::make(1, std::string(4095, 'p'), false, false).is_ok()},
      {"path of 4,096", !MLAppConstructParams::make(1, std::string(4096, 'p'), false, false).is_ok()},
      {"checkpoint path of 4,096", !LoadCheckpointParams::make(1, 2, std::string(4096, 'p')).is_ok()},
      {"joined names past 4,095", !CatScheduleParams::make(1, {std::string(4000, 'a'), std::string(95, 'b')}).is_ok()},
      {"memcopy path of 4,096", !MoxConfigParams::make(long_path).is_ok()},
      {"tensor name of 256", !TensorRecord::make(1, name256, *layout({1})).is_ok()},
      {"ten dimensions", TensorRecord::make(1, "t", *layout(std::vector<uint64_t>(10, 1))).is_ok()},
      {"eleven dimensions", !TensorRecord::make(1, "t", *layout(std::vector<uint64_t>(11, 1))).is_ok()},
      {"test tensor without dimensions", !GetTensorPropParams::make(*layout({})).is_ok()},
      {"test tensor of 2^31 bytes", !GetTensorPropParams::make(*layout({uint64_t{1} << 31})).is_ok()},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.ok) << c.what;
}

// Every setting a follower's session depends on travels in the
// configuration request, and comes back out of the header's bytes.
TEST(WireRecords, ConfigurationRoundTrip) {
  // The two swap area sizes differ and the DDR one stays unset, so a mix-up among the three shows.
  // The switches are set to false because their default is true, which a dropped field would leave
  // in place.
  MoxApiConfig config;
  config.override_host_swap_area_size = 0x1111;
  config.override_hbm_swap_area_size = 0x3333;
  config.ddr_segment_size_limit = uint64_t{1} << 36;
  config.strip_wasm = false;
  config.runtime_dtype_conversion = false;
  config.migrate_syminit_to_ddr = false;
  const auto cfg = bytes_of(*MoxConfigParams::make(config));
  // Stops the test on a size change, before the rows below are read; the last field starts at 4216
  // and its 8 bytes end the record at 4224.
  ASSERT_EQ(cfg.size(), 4224u);
  const std::vector<Field> table = {
      {"config", cfg, 4184, 1, 1},  // host swap area present
      {"config", cfg, 4185, 1, 0},  // DDR swap area absent
      {"config", cfg, 4186, 1, 1},
      {"config", cfg, 4187, 1, 1},  // ddr_segment_size_limit present
      {"config", cfg, 4188, 1, 0},  // strip_wasm
      {"config", cfg, 4189, 1, 0},  // runtime_dtype_conversion
      {"config", cfg, 4190, 1, 0},  // migrate_syminit_to_ddr
      {"config", cfg, 4192, 8, 0x1111},
      {"config", cfg, 4200, 8, 0},
      {"config", cfg, 4208, 8, 0x3333},
      {"config", cfg, 4216, 8, int64_t{1} << 36},
  };
  for (const Field& f : table) {
    EXPECT_EQ(read_le(f.bytes, f.offset, f.width), f.value) << f.record << " at " << f.offset;
  }
  // The defaults: every switch on, every size absent.
  const auto defaults = bytes_of(*MoxConfigParams::make(MoxApiConfig{}));
  for (size_t offset = 4184; offset < 4188; ++offset) EXPECT_EQ(read_le(defaults, offset, 1), 0) << offset;
  for (size_t offset = 4188; offset < 4191; ++offset) EXPECT_EQ(read_le(defaults, offset, 1), 1) << offset;

  FollowerCommand command;
  command.func_id = FuncId::kSetConfigs;
  std::memcpy(command.params, cfg.data(), cfg.size());
  qv::Result<FollowerCommand> read = read_follower_command(bytes_of(command));
  ASSERT_TRUE(read.is_ok());
  const MoxConfigParams back = command_params<MoxConfigParams>(*read);
  EXPECT_TRUE(back.check().is_ok());
  // Comparing whole images also covers the fields that the table above doesn't list.
  EXPECT_EQ(bytes_of(back), cfg);
}

// A byte the leader never writes is refused, whichever field holds it.
TEST(WireRecords, ConfigurationRefusesMalformedBytes) {
  // A record built from the defaults serves as the base, and each case alters one byte of a fresh
  // copy, so a refusal can be put down to that byte.
  const auto good = bytes_of(*MoxConfigParams::make(MoxApiConfig{}));
  struct Case {
    const char* what;
    size_t offset;
    uint8_t byte;
  };
  const std::vector<Case> cases = {
      {"override_host_size presence", 0, 2},    {"hbm_lru_cache", 32, 0xFF},
      {"try_limit presence", 60, 2},            {"lazy_checkpoint_shard_loading", 73, 7},
      {"debug_mode", 80, 2},                    {"host swap area presence", 4184, 2},
      {"ddr_segment_size_limit presence", 4187, 0x80}, {"strip_wasm", 4188, 2},
      {"runtime_dtype_conversion", 4189, 3},    {"migrate_syminit_to_ddr", 4190, 0xFF},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> bytes = good;
    bytes[c.offset] = std::byte{c.byte};
    MoxConfigParams params;
    std::memcpy(static_cast<void*>(&params), bytes.data(), bytes.size());
    EXPECT_FALSE(params.check().is_ok()) << c.what;
  }
  // A bundle path without its terminator.
  std::vector<std::byte> bytes = good;
  // Fills bytes 81 to 4176, the whole path field, leaving no NUL inside it.
  std::memset(bytes.data() + 81, 'p', 4096);
  MoxConfigParams unterminated;
  std::memcpy(static_cast<void*>(&unterminated), bytes.data(), bytes.size());
  EXPECT_FALSE(unterminated.check().is_ok());
  // The longest path that fits is accepted.
  std::memset(bytes.data() + 81 + 4095, 0, 1);
  // The copy replaces the whole object, so nothing of the refused record remains. With the NUL now
  // at byte 4176, the path has 4095 characters.
  std::memcpy(static_cast<void*>(&unterminated), bytes.data(), bytes.size());
  EXPECT_TRUE(unterminated.check().is_ok());
}

TEST(WireRecords, ReadsRequestHeaders) {
  FollowerCommand command;
  command.func_id = FuncId::kRun;
  // Two different non-zero bytes, so a reversed byte order would show. No payload follows in this
  // test: the header reader accepts the announcement without it.
  command.payload_size = 0x1122;
  command.request_id = 5;
  const uint32_t instructions[] = {4};
  RunParams run = *RunParams::make(8, "fwd", instructions);
  std::memcpy(command.params, &run, sizeof run);
  const auto bytes = bytes_of(command);
  EXPECT_EQ(read_le(bytes, 0, 4), 8);
  EXPECT_EQ(read_le(bytes, 8, 8), 0x1122);
  EXPECT_EQ(read_le(bytes, 16, 8), 5);
  EXPECT_EQ(read_le(bytes, 24 + 16, 8), 8);  // the record starts at 24

  qv::Result<FollowerCommand> read = read_follower_command(bytes);
  ASSERT_TRUE(read.is_ok());
  const RunParams back = command_params<RunParams>(*read);
  EXPECT_EQ(field_text(back.name), "fwd");
  ASSERT_TRUE(back.instruction_list().is_ok());
  EXPECT_EQ(back.instruction_list()->size(), 1u);

  RunParams bad = back;
  // The count comes from the message, so instruction_list() has to check it against the array's
  // capacity before handing out a view of that length.
  bad.instruction_count = kMaxRunInstructions + 1;
  EXPECT_FALSE(bad.instruction_list().is_ok());
  // One byte short of a full request header is refused rather than read in part.
  EXPECT_FALSE(read_follower_command(qv::span<const std::byte>(bytes.data(), bytes.size() - 1)).is_ok());
}

// One answer as the receive thread checks it against what arrived.
struct AnswerCase {
  const char* what;
  uint8_t ok;
  // A byte rather than a bool, so that a case can carry 2, which doesn't count as a body.
  uint8_t has_body;
  uint64_t announced;
  int64_t received;  // -1: nothing received
  bool expect_ok;
  bool expect_body;
  // Compared only for accepted answers. Without a body the announced size is still passed on,
  // hence 9 in the has_body 2 case.
  uint64_t expect_size;
};

TEST(WireRecords, ChecksEachAnswerAgainstItsBody) {
  const std::vector<AnswerCase> cases = {
      {"body as announced", 1, 1, 4, 4, true, true, 4},
      {"empty body", 1, 1, 0, 0, true, true, 0},
      {"has_body 2 carries no body", 1, 2, 9, -1, true, false, 9},
      {"shorter than announced", 1, 1, 8, 4, false, false, 0},
      {"longer than announced", 1, 1, 4, 8, false, false, 0},
      {"announced 2^31", 1, 1, uint64_t{1} << 31, 4, false, false, 0},
      {"failed answer drops its body", 0, 1, 4, 4, false, false, 0},
  };
  for (const AnswerCase& c : cases) {
    FollowerResponse header;
    header.ok = c.ok;
    header.has_body = c.has_body;
    header.body_size = c.announced;
    ReceivedBody body;
    // A received length of 0 still allocates, and a zero-length array gives a non-null pointer.
    // That is what separates an empty body from none at all.
    if (c.received >= 0) {
      body.length = static_cast<uint64_t>(c.received);
      body.bytes = std::make_unique<std::byte[]>(body.length);
    }
    AnswerResult answer = answer_result(header, std::move(body));
    // Must be an ASSERT: the lines below dereference the response, which holds a value only on
    // success.
    ASSERT_EQ(answer.response.is_ok(), c.expect_ok) << c.what;
    if (c.expect_ok) {
      EXPECT_EQ(answer.response->get() != nullptr, c.expect_body) << c.what;
      EXPECT_EQ(answer.size, c.expect_size) << c.what;
    }
  }
}

TEST(WireRecords, ReadsErrorTextsWithinTheirField) {
  FollowerResponse header;
  // The ok field is left at its default, which answer_result() treats as a failed answer, so the
  // error text becomes the result's message.
  std::memset(header.error, 'x', sizeof header.error);  // no terminator at all
  AnswerResult full = answer_result(header, {});
  ASSERT_FALSE(full.response.is_ok());
  EXPECT_EQ(full.response.error()->messages().front(), std::string(kErrorTextSize, 'x'));

  // Overwrites only ten bytes; the 'x' characters after the terminator stay, so the reader must
  // stop at the NUL to return just "disk full".
  std::strcpy(header.error, "disk full");
  const auto bytes = bytes_of(header);
  qv::Result<FollowerResponse> read = read_follower_response(bytes);
  ASSERT_TRUE(read.is_ok());
  EXPECT_EQ(field_text(read->error), "disk full");
  EXPECT_FALSE(read_follower_response(qv::span<const std::byte>(bytes.data(), 4127)).is_ok());
}

// Builds a body from 32-bit words followed by raw text. The words are copied in the host's own
// order, so they come out little-endian only on a little-endian host. NULs inside the tail are
// kept when the caller passes a view with its length, as the sv literals do.
std::vector<std::byte> le_words(std::initializer_list<uint32_t> words, std::string_view tail = {}) {
  std::vector<std::byte> out(words.size() * 4);
  size_t at = 0;
  for (const uint32_t word : words) std::memcpy(out.data() + 4 * at++, &word, 4);
  for (const char c : tail) out.push_back(std::byte(c));
  return out;
}

// The answer bodies the leader reads: what the follower writes reads back,
// and every malformed body is refused, none read past its end.
TEST(WireRecords, AnswerBodiesReadBackAndRefuseMalformedOnes) {
  using namespace std::string_view_literals;
  // Covers an entry with several ids, one with none and one whose name is empty.
  const ScheduleOutputsParams::Outputs outputs = {{"t", {48, 49}}, {"y", {}}, {"", {7}}};
  const std::vector<std::byte> body = ScheduleOutputsParams::answer_body(outputs);
  qv::Result<ScheduleOutputsParams::Outputs> read = ScheduleOutputsParams::read_answer(body);
  ASSERT_TRUE(read.is_ok()) << read.error()->messages().front();
  EXPECT_EQ(*read, outputs);
  // The payload is the number of names, then each name's length and its characters, with no
  // padding between them: 2, 1, "t", 2, "uv".
  EXPECT_EQ(ScheduleOutputsParams::names_payload({"t", "uv"}), le_words({2, 1}, "t\x02\0\0\0uv"sv));
  // Well formed apart from the repeated name: two entries, each with length 1, "t" and an id count
  // of 0. The four zero bytes added last are the second entry's count.
  std::vector<std::byte> twice = le_words({2, 1}, "t");
  for (const std::byte b : le_words({0, 1}, "t")) twice.push_back(b);
  twice.insert(twice.end(), 4, std::byte{0});
  // Each row breaks one rule of the format. In "name past the end" the length says 9 but 8 bytes
  // follow. In "ids past the end" the name is the byte 5, so the id count is read from 0, 0, 0 and
  // 't', a huge number with nothing behind it.
  const std::pair<const char*, std::vector<std::byte>> refused[] = {
      {"empty", {}},
      {"cut count", le_words({}, "\1\0"sv)},
      {"more entries than bytes", le_words({1000})},
      {"name past the end", le_words({1, 9}, "abc\0\0\0\0\0"sv)},
      {"ids past the end", le_words({1, 1, 5}, "t")},
      {"bytes after the last", le_words({0, 0})},
      {"a name twice", twice},
  };
  for (const auto& [what, bytes] : refused) EXPECT_FALSE(ScheduleOutputsParams::read_answer(bytes).is_ok()) << what;

  // The second id needs more than 32 bits, so a body that narrowed the ids would not read back
  // equal.
  const std::vector<uint64_t> ids = {7, uint64_t{1} << 40};
  qv::Result<std::vector<uint64_t>> taken = RunParams::read_taken_over(RunParams::taken_over_body(ids));
  ASSERT_TRUE(taken.is_ok());
  EXPECT_EQ(*taken, ids);
  // An empty body is valid here, unlike in read_answer(), where it is refused.
  EXPECT_TRUE(RunParams::read_taken_over({}).is_ok());
  // Three 4-byte words make 12 bytes, which is not a whole number of 8-byte ids.
  EXPECT_FALSE(RunParams::read_taken_over(le_words({1, 2, 3})).is_ok());
}

}  // namespace
}  // namespace kivo::mox_api::test

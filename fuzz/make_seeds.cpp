// Writes the seed corpora of the fuzz targets: `fuzz_make_seeds <corpus-dir>`
// fills <corpus-dir>/<target>/seed_*. DBN files come from the fixture builder
// the reader's tests use; serial forms from the runtime's own serialisers.
// Seeds stay small: fuzzing grows them, and they are checked in.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo/dbn_api/MemoryPool"
#include "kivo/mox_api/MoxTypes"
#include "platform/brel/Wasm.h"
#include "platform/zunta_runtime/src/MachineJoin.h"
#include "platform/zunta_runtime/src/MachineLayout.h"
#include "runtime/src/lib/layout/TensorLayout"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/MemCopyProgram.h"
#include "testing/mox_fixtures/MetadataBuilder.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"
#include "testing/mox_fixtures/ShardIndexWriter.h"

namespace {

namespace fx = qv::testing::dbn;
using kivo::dbn_api::MemoryLocation;
using kivo::dbn_api::MemoryPool;

std::string g_root;

// The little-endian integers of the runtime's serial forms.
template <typename T>
void put_le(std::vector<std::byte>& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

void write(const std::string& target, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(g_root + "/" + target);
  const std::string path = g_root + "/" + target + "/seed_" + name;
  fx::WriteFileBytes(path, bytes);
}

std::string text_of(const std::vector<std::byte>& bytes, uint8_t selector) {
  std::string out(1, static_cast<char>(selector));
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

fx::Vsnode node(uint32_t id, uint32_t segments) {
  fx::Vsnode n;
  n.ntiles = 4;
  for (uint32_t k = 0; k < segments; ++k) {
    fx::Segment s;
    s.vaddr = 0x1000000ull * (k + 1);
    s.size = 1 << 20;
    s.vsnode_id = id;
    s.id = k;
    s.mem_location = static_cast<fx::DbnMemoryLocation>(k % 2 == 0 ? 1 : 3);
    n.segments.push_back(s);
  }
  return n;
}

// A small program that touches every query: symbols with both formats,
// argins, a section call, a schedule call, groups, counters, metadata,
// preface functions and host FIFOs.
fx::Program rich_program() {
  fx::Program p;
  p.vsnodes = {node(0, 2)};
  fx::Symbol a;
  a.name = "weights";
  a.size = 64;
  a.host_format = fx::SymbolFormat{.dtype = static_cast<fx::DbnSymbolObjType>(10), .memory_layout = static_cast<fx::DbnMemoryLayout>(2), .dims = {4, 4}};
  a.device_format = fx::SymbolFormat{.dtype = static_cast<fx::DbnSymbolObjType>(10), .memory_layout = static_cast<fx::DbnMemoryLayout>(2), .dims = {4, 4}};
  fx::Symbol b = a;
  b.name = "group";
  b.segment_offset = 0;
  b.size = 128;
  fx::Symbol fifo = a;
  fifo.name = "fifo";
  fifo.annotation = 4;
  fifo.segment_offset = 256;
  p.symbols = {a, b, fifo};
  fx::Argin lo;
  lo.name = "lo";
  lo.destinations = {{0, 0, 0}};
  fx::Argin hi = lo;
  hi.name = "hi";
  p.argins = {lo, hi};
  p.sections = {{"s0", {0, 1}}};
  fx::SectionCallArg arg;
  arg.address = p.vsnodes[0].segments[0].vaddr;
  arg.argin_id_lo = 0;
  arg.argin_id_hi = 1;
  fx::Schedule callee;
  callee.name = "callee";
  callee.CallSection({0, {arg}});
  p.schedules = {callee};
  p.main_schedule.name = "main";
  p.main_schedule.CallSection({0, {arg}});
  p.main_schedule.CallSchedule(0);
  p.groups = {{1, {0}}};
  p.replica_tables = {{0, {1}}};
  p.dimension_names = {"batch"};
  p.metadata = {fx::MetadataEntry::KeyValue("compiler", "1.0")};
  p.c_functions = std::string("int f() { return 0; }");
  fx::HostAttr attr;
  attr.value = 8;
  attr.name = "batch";
  p.host_attrs = {attr};
  fx::PrefaceFunc preface;
  preface.inputs = {0};
  preface.outputs = {fx::PrefaceOutput{}};
  p.preface_funcs = {preface};
  fx::SectionCounters counters;
  counters.section_id = 0;
  counters.refs = {{0, 0}, {1, 0}};
  counters.instr = {{1, 0, 0, 1, 2, 0, "instr", ""}};
  counters.start_done = {{2, 0, 0, 1, 2, 1, "sd", "x"}};
  p.counters = {counters};
  fx::Fifo f;
  f.symbol_name = "fifo";
  p.host_fifos = {f};
  return p;
}

// Records that name one record many times by index, as a hostile file makes
// them en masse: instructions running one section call of a section with many
// symbols, and calling one schedule.
fx::Program shared_records_program() {
  fx::Program p;
  p.vsnodes = {node(0, 1)};
  fx::Section section{"s0", {}};
  for (uint32_t i = 0; i < 64; ++i) section.symbols.push_back(i);
  p.sections = {section};
  fx::Schedule callee;
  callee.name = std::string(64, 'c');
  p.schedules = {callee};
  p.main_schedule.section_calls = {{0, {}}};
  p.main_schedule.schedule_calls = {0};
  for (uint32_t i = 0; i < 64; ++i) {
    p.main_schedule.instructions.push_back({fx::DbnInstructionType::SECTION_CALL, 0});
    p.main_schedule.instructions.push_back({fx::DbnInstructionType::SCHEDULE_CALL, 0});
  }
  return p;
}

void dbn_seeds() {
  fx::TempDir dir;
  auto emit = [&](const std::string& name, const fx::Program& program, fx::MessageOptions options = {}) {
    const std::string path = dir.File(name);
    fx::WriteProgram(program, path, options);
    write("dbn_reader", name, fx::ReadFileBytes(path));
    write("session_dbn_input", name, fx::ReadFileBytes(path));
  };
  emit("empty.dbn", fx::Program{});
  emit("rich.dbn", rich_program());
  emit("rich_segments.dbn", rich_program(), {.segment_words = 64});
  emit("shared_records.dbn", shared_records_program());
  fx::WriteProgram(qv::testing::mox::MakeMemCopyProgram({}), dir.File("memcopy.dbn"));
  write("block_program", "memcopy.dbn", fx::ReadFileBytes(dir.File("memcopy.dbn")));
  fx::WriteProgram(qv::testing::mox::StripProgram(qv::testing::mox::MakeMemCopyProgram({})),
                   dir.File("memcopy_stripped.dbn"));
  write("block_program", "memcopy_stripped.dbn", fx::ReadFileBytes(dir.File("memcopy_stripped.dbn")));
  emit("synthetic.dbn", fx::MakeSyntheticProgram({.symbols = 12, .section_calls = 4, .vsnodes = 2,
                                                  .segments_per_vsnode = 2, .sections = 3, .args_per_call = 2,
                                                  .schedules = 2}));
}

void layout_seeds() {
  using kivo::runtime::ContiguousTensorLayout;
  using kivo::runtime::TensorLayout;
  const MemoryPool ddr{0, MemoryLocation::kDDR, 255};
  const MemoryPool hbm{1, MemoryLocation::kHBM, 2};
  std::vector<std::byte> out;
  const uint64_t shape[] = {3, 100};
  ContiguousTensorLayout(shape, TENSOR_DTYPE_BF16, TENSOR_MORDER_CVRM).serialize(out);
  write("layout_deserialize", "contiguous", text_of(out, 0));

  out.clear();
  TensorLayout::contiguous_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, ddr)->serialize(out);
  write("layout_deserialize", "one_shard", text_of(out, 1));

  const uint64_t logical[] = {4, 8};
  const uint64_t half[] = {2, 8};
  const uint64_t top[] = {0, 0}, bottom[] = {2, 0};
  const TensorLayout::ShardSpec shards[] = {{half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM},
                                            {half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  const qv::span<const uint64_t> offsets[] = {top, bottom};
  const MemoryPool pools[] = {ddr, hbm};
  auto sharded = TensorLayout::sharded_layout(logical, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, shards, offsets, pools);
  if (sharded.is_ok()) {
    out.clear();
    (*sharded)->serialize(out);
    write("layout_deserialize", "two_shards", text_of(out, 1));
    // The same bytes as a whole tensor with two allocation records.
    put_le<uint32_t>(out, 2);
    for (uint64_t i = 0; i < 2; ++i) {
      put_le<uint64_t>(out, 0x1000 * (i + 1));
      put_le<uint64_t>(out, 64);
      pools[i].serialize(out);
      put_le<uint64_t>(out, i);
    }
    write("memory_deserialize", "tensor", text_of(out, 2));
  }

  out.clear();
  for (uint64_t i = 0; i < 2; ++i) {
    put_le<uint64_t>(out, 0x2000 * (i + 1));
    put_le<uint64_t>(out, 4096);
    pools[i].serialize(out);
    put_le<uint64_t>(out, 7);
  }
  write("memory_deserialize", "allocations", text_of(out, 0));
  out.clear();
  for (const MemoryPool& pool : {ddr, hbm, MemoryPool{2, MemoryLocation::kHost, 255}}) pool.serialize(out);
  write("memory_deserialize", "pools", text_of(out, 1));
}

void small_seeds() {
  // Conversion requests (see xconv_descriptor.cpp for the encoding): FP32 to
  // BF16 of a 2x3 tensor, RM to CM, a padded device order, two descriptors.
  write("xconv_descriptor", "fp32_bf16", std::string("\x00\x00\x02\x02\x03\x08\x00\x0a\x00\x00\x00\x40", 12));
  write("xconv_descriptor", "rm_cm", std::string("\x00\x00\x03\x02\x03\x02\x06\x00\x06\x01\x00\x00\x01", 13));
  write("xconv_descriptor", "padded", std::string("\x00\x10\x01\x03\x0a\x00\x08\x02\x00\x20\x3f", 11));
  write("xconv_descriptor", "two", std::string("\x01\x01\x01\x02\x00\x00\x00\x00\x00\x00\x00\x05\x00\x01\x03\x09\x00"
                                               "\x08\x00\x00\x00\x07",
                                               22));
  for (const char* name : {"qv1", "QV2", "qv3", "qv4", "qo", "jy", "auto", "qv9"}) {
    write("arch_version", name, name);
  }
  write("bit_text", "leaf1", std::string(1, '\x00') + "1011");
  write("bit_text", "leaf13", std::string(1, '\x01') + "0000000000001111111111111");
  write("bit_text", "leaf64", std::string(1, '\x02') + std::string(63, '1') + "0");
  write("bit_text", "packed", std::string(1, '\x03') + "011010010101010");
  write("bit_text", "long_run", std::string(1, '\x04') + std::string(70, '1') + " " + std::string(63, '0'));
  write("bit_text", "rows", std::string(1, '\x05') + std::string(156, '1'));
  write("bit_text", "record", std::string(1, '\x06') + std::string(200, '1') + std::string(200, '0'));
  write("bit_text", "top_record", std::string(1, '\x07') + std::string(20583, '0'));
  // WebAssembly modules: empty, one type section, a custom section, and a
  // module merged from two others as the merge writes it.
  const std::string header("\x00" "asm\x01\x00\x00\x00", 8);
  write("wasm_module", "empty", header);
  write("wasm_module", "type_section", header + std::string("\x01\x04\x01\x60\x00\x00", 6));
  write("wasm_module", "custom_name", header + std::string("\x00\x05\x04name", 7));
  const std::vector<uint8_t> module(header.begin(), header.end());
  brel::WasmBinWriter writer;
  brel::WasmBinMerger merger(writer);
  brel::WasmBinReader reader(module.data(), module.size());
  reader.load();
  merger.merge_wasm(reader, 0, 0, 0);
  merger.merge_wasm(reader, 1, 300, -2);
  std::vector<uint8_t> merged;
  writer.to_bytes(merged);
  write("wasm_module", "merged", std::string(merged.begin(), merged.end()));
  // A module the preface executor runs (a utility import, its memory,
  // preface_0 and preface_7), alone and merged twice with offsets 0 and 8.
  const std::string preface(
      "\x00\x61\x73\x6d\x01\x00\x00\x00\x01\x11\x02\x60\x04\x7f\x7e\x7e\x7e\x01\x7e\x60\x04\x7f\x7e\x7f\x7f\x01"
      "\x7f\x02\x12\x01\x03\x65\x6e\x76\x0a\x61\x70\x70\x65\x6e\x64\x5f\x69\x6e\x74\x00\x00\x03\x03\x02\x01\x01"
      "\x05\x03\x01\x00\x01\x07\x22\x03\x06\x6d\x65\x6d\x6f\x72\x79\x02\x00\x09\x70\x72\x65\x66\x61\x63\x65\x5f"
      "\x30\x00\x01\x09\x70\x72\x65\x66\x61\x63\x65\x5f\x37\x00\x02\x0a\x0b\x02\x04\x00\x41\x00\x0b\x04\x00\x41"
      "\x01\x0b",
      106);
  write("wasm_module", "preface", preface);
  const std::vector<uint8_t> preface_bytes(preface.begin(), preface.end());
  brel::WasmBinWriter preface_writer;
  brel::WasmBinMerger preface_merger(preface_writer);
  brel::WasmBinReader preface_reader(preface_bytes.data(), preface_bytes.size());
  preface_reader.load();
  preface_merger.merge_wasm(preface_reader, 0, 0, 0);
  preface_merger.merge_wasm(preface_reader, 1, 0, 8);
  std::vector<uint8_t> preface_merged;
  preface_writer.to_bytes(preface_merged);
  write("wasm_module", "preface_merged", std::string(preface_merged.begin(), preface_merged.end()));
}

// Metadata files of every version from the fixture builder, each with every
// key of its version, and one that gives each target form and refusal a start.
void mox_metadata_seeds() {
  for (uint32_t version = 2; version <= 6; ++version) {
    write("mox_metadata", "v" + std::to_string(version), kivo::mox_fixtures::full_metadata(version).text());
  }
  kivo::mox_fixtures::MetadataBuilder b(3);
  b.graph("g", {"x"}, {"y"}, nlohmann::json{{"a", -1}, {"b", 4294967296u}});
  b.input("aux").input("x").input("missing");
  b.parameter("w", {{"w", "symbol"}, {"lr", "argin"}, {"s", "Symbol"}});
  write("mox_metadata", "refusals", b.text());
  // A long run of input the library would quote whole: cut in the message.
  write("mox_metadata", "long_token",
        R"({"mox_metadata_version":6,"graphs":{},"inputs":[")" + std::string(600, 'i') + "\u00e9\x01");
}

// Safetensors files: well-formed ones with each element type, metadata and
// padding, and the shapes the reader refuses.
void checkpoint_index_seeds() {
  write("checkpoint_index", "shards",
        kivo::mox_fixtures::shard_index_text({{"a", "model-00002.safetensors"}, {"b", "model-00001.safetensors"},
                              {"c", "model-00001.safetensors"}}));
  write("checkpoint_index", "escaping", kivo::mox_fixtures::shard_index_text({{"a", "../x.safetensors"}, {"b", "/etc/x"}}));
  write("checkpoint_index", "weight_map_no_object", R"({"metadata": {"total_size": 8}, "weight_map": ["a.safetensors"]})");
  write("checkpoint_index", "nul_name", R"({"weight_map": {"a": "x\u0000/etc/passwd", "b": [], "c": 1}})");
  write("checkpoint_index", "long_token", R"({"weight_map": {"a": ")" + std::string(600, 's') + "\n");
}

void safetensors_seeds() {
  namespace mf = kivo::mox_fixtures;
  auto entry = [](std::string name, const char* dtype, std::vector<uint64_t> shape, uint64_t bytes) {
    return mf::SafetensorsEntrySpec{std::move(name), dtype, std::move(shape), mf::pattern_bytes(bytes), {}};
  };
  mf::SafetensorsFileSpec plain = mf::packed({entry("bias", "F32", {4}, 16), entry("w", "BF16", {2, 3}, 12),
                                              entry("flag", "BOOL", {}, 1), entry("e", "F8_E4M3", {3}, 3)});
  plain.metadata = nlohmann::json{{"format", "pt"}};
  write("safetensors_reader", "plain", mf::safetensors_image(plain));
  mf::SafetensorsFileSpec blanks = mf::packed({entry("a", "I32", {2}, 8)});
  blanks.padding = mf::HeaderPadding::kBlanks;
  blanks.padded_header_size = 96;
  write("safetensors_reader", "blank_padding", mf::safetensors_image(blanks));
  mf::SafetensorsFileSpec nuls = blanks;
  nuls.padding = mf::HeaderPadding::kNul;
  write("safetensors_reader", "nul_padding", mf::safetensors_image(nuls));
  mf::SafetensorsFileSpec overlap;
  overlap.entries = {{"a", "U8", {4}, {}, std::vector<uint64_t>{0, 4}},
                     {"b", "U8", {4}, {}, std::vector<uint64_t>{2, 6}}};
  write("safetensors_reader", "overlap", mf::safetensors_image(overlap));
  mf::SafetensorsFileSpec mismatch =
      mf::packed({entry("m", "F64", {3}, 9), entry("huge", "U8", {1ull << 40, 1ull << 40}, 1)});
  write("safetensors_reader", "size_mismatch", mf::safetensors_image(mismatch));
  mf::SafetensorsFileSpec null_header;
  null_header.raw_header = "null";
  write("safetensors_reader", "null_header", mf::safetensors_image(null_header));
  // As the reference writer lays it out: an entry of no elements has begin ==
  // end, and the header is padded with blanks to a multiple of 8 bytes.
  mf::SafetensorsFileSpec empty = mf::packed({entry("a", "F32", {2}, 8), entry("empty", "F32", {0}, 0),
                                              entry("z", "I32", {1, 2}, 8)});
  empty.padding = mf::HeaderPadding::kBlanks;
  empty.padded_header_size = (mf::safetensors_header(empty).size() + 7) / 8 * 8;
  write("safetensors_reader", "empty_tensor", mf::safetensors_image(empty));
  // Refused: bytes given to an entry of no elements; more dimensions than a
  // layout takes.
  mf::SafetensorsFileSpec filler;
  filler.entries = {{"empty", "U8", {0, ~uint64_t{0}}, {}, std::vector<uint64_t>{0, 4}}};
  filler.data_size = 4;
  write("safetensors_reader", "bytes_for_no_elements", mf::safetensors_image(filler));
  mf::SafetensorsFileSpec deep = mf::packed({entry("deep", "U8", std::vector<uint64_t>(300, 1), 1)});
  write("safetensors_reader", "many_dimensions", mf::safetensors_image(deep));
  // The header copy: whole, and cut short after it was sized (by 40 bytes).
  write("safetensors_header_copy", "whole", std::string(1, '\0') + mf::safetensors_image(plain));
  write("safetensors_header_copy", "cut_short", std::string(1, '\x28') + mf::safetensors_image(plain));
}

// Header texts behind the size of their data area (two bytes, little-endian),
// one for each reading: plain, regular for the event pass, and the document's
// (an extra member, nested metadata, a malformed and a refused header).
void safetensors_header_seeds() {
  auto with_data = [](uint16_t data_size, const std::string& header) {
    return std::string{static_cast<char>(data_size & 0xff), static_cast<char>(data_size >> 8)} + header;
  };
  const std::string entries =
      R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"e":{"dtype":"F32","shape":[0],"data_offsets":[8,8]},)"
      R"("z":{"dtype":"I32","shape":[1,2],"data_offsets":[8,16]})";
  write("safetensors_header_readings", "plain", with_data(16, "{" + entries + "}    "));
  write("safetensors_header_readings", "regular", with_data(16, R"({"__metadata__":{"n":[1,{"x":2}]},)" + entries + "}"));
  write("safetensors_header_readings", "escaped_names",
        with_data(4, R"({"a
":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})"));
  write("safetensors_header_readings", "extra_member",
        with_data(8, R"({"a":{"dtype":"BF16","shape":[2,1],"data_offsets":[0,4,9],"x":[[1]]},"a":{"dtype":null,)"
                     R"("shape":[2.5],"data_offsets":[4,8]}})"));
  write("safetensors_header_readings", "type_errors",
        with_data(8, R"({"a":{"dtype":"U8","shape":[1,"2"],"data_offsets":[0,1]},"b":[1]})"));
  write("safetensors_header_readings", "bad_offsets",
        with_data(8, R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[4,4]}})"));
  write("safetensors_header_readings", "unclosed", with_data(8, R"({"__metadata__":[[[[{"a":)"));
  write("safetensors_header_readings", "array", with_data(0, "[1,2,[3]]"));
  std::string ones = "1";
  for (int i = 1; i < 300; ++i) ones += ",1";
  write("safetensors_header_readings", "many_dimensions",
        with_data(1, R"({"a":{"dtype":"U8","shape":[)" + ones + R"(],"data_offsets":[0,1]}})"));
  write("safetensors_header_readings", "bytes_for_no_elements",
        with_data(4, R"({"a":{"dtype":"U8","shape":[0,18446744073709551615],"data_offsets":[0,4]}})"));
  // Long runs of input the library would quote whole: cut in the message.
  write("safetensors_header_readings", "long_number", with_data(1, R"({"a":)" + std::string(700, '9') + "}"));
  write("safetensors_header_readings", "long_name",
        with_data(1, "{\"" + std::string(500, 'n') + "\u00e9\xC3\xA9" + std::string(200, 'm')));
}

// Wire records of the leader-follower protocol: answers with and without a
// body (one shorter than announced, one failed without a terminator) and a
// run request with its instruction list.
template <typename T>
std::string record_text(uint8_t selector, const T& record, size_t extra = 0) {
  std::string out(1, static_cast<char>(selector));
  out.append(reinterpret_cast<const char*>(&record), sizeof(T));
  for (size_t i = 0; i < extra; ++i) out.push_back(static_cast<char>(i));
  return out;
}

void wire_records_seeds() {
  using namespace kivo::mox_api;
  FollowerResponse body;
  body.ok = 1;
  body.has_body = 1;
  body.body_size = 8;
  body.padding0[1] = 8;  // the DataBuilder's size
  write("wire_records", "answer_with_body", record_text(0, body, 8));
  body.body_size = 16;
  write("wire_records", "answer_short_body", record_text(0, body, 8));
  FollowerResponse failed;
  std::memset(failed.error, 'e', sizeof failed.error);
  write("wire_records", "failed_unterminated", record_text(0, failed));
  FollowerCommand command;
  command.func_id = FuncId::kRun;
  RunParams run;
  std::memcpy(run.name, "dbn_0_fwd", 10);
  run.instruction_count = 2;
  run.instructions[0] = 3;
  run.instructions[1] = 7;
  std::memcpy(command.params, &run, sizeof run);
  write("wire_records", "run_request", record_text(1, command));
  FollowerCommand configs;
  configs.func_id = FuncId::kSetConfigs;
  // Filled field by field: the session's configuration, which the leader
  // makes the record from, would bring the whole library in.
  MoxConfigParams config;
  config.has_override_ddr_swap_area_size = 1;
  config.override_ddr_swap_area_size = 4096;
  config.has_ddr_segment_size_limit = 1;
  config.ddr_segment_size_limit = uint64_t{1} << 36;
  config.migrate_syminit_to_ddr = 1;
  std::memcpy(config.memcopy_bundle_path, "/opt/bundles", 13);
  std::memcpy(configs.params, &config, sizeof config);
  write("wire_records", "set_configs", record_text(1, configs));
}

// Requests as the follower program reads them: the header, then the payload.
void follower_request_seeds() {
  using namespace kivo::mox_api;
  auto header_bytes = [](const FollowerCommand& command) {
    std::string out(sizeof command, '\0');
    std::memcpy(out.data(), &command, sizeof command);
    return out;
  };
  FollowerCommand tensor;
  tensor.func_id = FuncId::kTestGetTensor;
  tensor.padding = 0x0104;  // rank 2 of 3
  GetTensorPropParams prop;
  prop.record.size_bytes = 16;
  std::memcpy(tensor.params, &prop, sizeof prop);
  write("follower_request", "test_tensor", header_bytes(tensor));
  FollowerCommand app;
  app.func_id = FuncId::kMLAppConstruct;
  MLAppConstructParams construct;
  std::memcpy(construct.path, "programs/a.dbn", 15);
  std::memcpy(app.params, &construct, sizeof construct);
  write("follower_request", "construct_app", header_bytes(app));
  FollowerCommand configs;
  configs.func_id = FuncId::kSetConfigs;
  MoxConfigParams config;
  config.has_override_host_swap_area_size = 1;
  config.override_host_swap_area_size = 512;
  config.strip_wasm = 1;
  std::memcpy(configs.params, &config, sizeof config);
  write("follower_request", "set_configs", header_bytes(configs));
  FollowerCommand save;
  save.func_id = FuncId::kSaveProfile;
  ProfilerParams path;
  std::memcpy(path.name, "out/trace.json", 15);
  std::memcpy(save.params, &path, sizeof path);
  write("follower_request", "save_profile", header_bytes(save));
  FollowerCommand run;
  run.func_id = FuncId::kRun;
  run.payload_size = 4;
  write("follower_request", "run_with_payload", header_bytes(run) + std::string(4, '\1'));
  // A run of checkpoint 1 with one 4-byte input "x", and one host attribute.
  auto raw = [](const auto& value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); };
  RunParams fwd;
  fwd.checkpoint_id = 1;
  std::memcpy(fwd.name, "fwd", 4);
  TensorRecord x;
  x.checkpoint_id = 1;
  std::memcpy(x.name, "x", 2);
  x.dims[0] = 4;
  const std::string inputs = raw(int32_t{1}) + raw(x) + std::string(4, '\7');
  FollowerCommand run_input;
  run_input.func_id = FuncId::kRun;
  run_input.payload_size = inputs.size();
  std::memcpy(run_input.params, &fwd, sizeof fwd);
  write("follower_request", "run_input", header_bytes(run_input) + inputs);
  const std::string attributes = raw(int32_t{1}) + raw(int32_t{1}) + "a" + raw(int64_t{-5});
  FollowerCommand host;
  host.func_id = FuncId::kSetHostAttributes;
  host.payload_size = attributes.size();
  write("follower_request", "host_attributes", header_bytes(host) + attributes);
  FollowerCommand release;
  release.func_id = FuncId::kReleaseCheckpoint;
  LoadCheckpointParams held;
  held.app_id = 2;
  held.checkpoint_id = 7;
  std::memcpy(release.params, &held, sizeof held);
  write("follower_request", "release_checkpoint", header_bytes(release));
  // A reload of checkpoint 7 from another directory, its HBM copy, its
  // deactivation, and the report of what a failed one took over.
  FollowerCommand reload;
  reload.func_id = FuncId::kReloadCheckpoint;
  CheckpointMemoryParams memory;
  memory.checkpoint_id = 7;
  std::memcpy(memory.path, "/ckpt/b", 8);
  std::memcpy(reload.params, &memory, sizeof memory);
  write("follower_request", "reload_checkpoint", header_bytes(reload));
  FollowerCommand hbm_copy;
  hbm_copy.func_id = FuncId::kEnsureHbmCopy;
  std::memcpy(hbm_copy.params, &memory.checkpoint_id, sizeof memory.checkpoint_id);
  write("follower_request", "ensure_hbm_copy", header_bytes(hbm_copy));
  FollowerCommand deactivate = hbm_copy;
  deactivate.func_id = FuncId::kDeactivate;
  write("follower_request", "deactivate", header_bytes(deactivate));
  FollowerCommand report;
  report.func_id = FuncId::kReportTakeovers;
  write("follower_request", "report_takeovers", header_bytes(report));
  // An empty input whose zero extent follows a large one.
  TensorRecord empty = x;
  empty.dims[0] = int64_t{1} << 32;
  empty.dims[1] = 0;
  const std::string empty_input = raw(int32_t{1}) + raw(empty);
  run_input.payload_size = empty_input.size();
  write("follower_request", "run_empty_input", header_bytes(run_input) + empty_input);
  // The intermediate outputs of instruction 3 of "fwd", with the shards of "t".
  ScheduleOutputsParams outputs;
  outputs.checkpoint_id = 1;
  std::memcpy(outputs.schedule, "fwd", 4);
  outputs.instruction = 3;
  const std::string names = raw(int32_t{1}) + raw(int32_t{1}) + "t";
  FollowerCommand outputs_request;
  outputs_request.func_id = FuncId::kGetScheduleIntermediateOutputs;
  outputs_request.payload_size = names.size();
  std::memcpy(outputs_request.params, &outputs, sizeof outputs);
  write("follower_request", "schedule_outputs", header_bytes(outputs_request) + names);
}

// Answer bodies as the leader reads them: a run's taken-over checkpoint, and
// one instruction's output "t" with two ids.
void answer_bodies_seeds() {
  auto raw = [](const auto& value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); };
  write("answer_bodies", "taken_over", std::string(1, '\0') + raw(uint64_t{7}));
  write("answer_bodies", "outputs",
        std::string(1, '\1') + raw(uint32_t{1}) + raw(uint32_t{1}) + "t" + raw(uint32_t{2}) + raw(uint32_t{48}) +
            raw(uint32_t{49}));
}

}  // namespace

// A machine's header as the stand-in writes it, behind the size of its file.
void machine_header_seeds() {
  const zunta_sim::MachineLayout layout = zunta_sim::MachineLayout::of_entries(32);
  const zunta_sim::MachineHeader header = zunta_sim::machine_header(layout);
  std::vector<std::byte> out;
  put_le<uint64_t>(out, layout.total_bytes);
  const auto* bytes = reinterpret_cast<const std::byte*>(&header);
  out.insert(out.end(), bytes, bytes + sizeof(header));
  write("machine_header", "layout_32", std::string(reinterpret_cast<const char*>(out.data()), out.size()));
}

// A client's request lines: a rank of a job and a process in none.
void machine_join_request_seeds() {
  write("machine_join_request", "job", zunta_sim::join_request_line("pmi-proxy-4242"));
  write("machine_join_request", "alone", zunta_sim::join_request_line(""));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  dbn_seeds();
  layout_seeds();
  small_seeds();
  mox_metadata_seeds();
  checkpoint_index_seeds();
  safetensors_seeds();
  safetensors_header_seeds();
  wire_records_seeds();
  follower_request_seeds();
  answer_bodies_seeds();
  machine_header_seeds();
  machine_join_request_seeds();
  return 0;
}

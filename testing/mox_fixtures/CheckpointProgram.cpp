/*
 * Builds a two-schedule program in memory, with metadata that matches it, and writes both to disk.
 * One writer fills a single CheckpointProgram: symbols take offsets from a cursor per segment,
 * arguments turn those offsets into addresses and append argins, and the schedules take the
 * finished argument lists. The pieces refer to one another by index into the program's vectors, so
 * segments must exist before arguments, and reordering the steps changes offsets and indexes.
 */
#include "testing/mox_fixtures/CheckpointProgram.h"

#include <stdexcept>
#include <utility>

#include "testing/mox_fixtures/MemCopyProgram.h"

namespace qv::testing::mox {
namespace {

namespace fx = qv::testing::dbn;

constexpr uint64_t kCheckpointBlock = 512;
constexpr uint64_t kCheckpointDdrBase = 0x10000000;
constexpr uint64_t kCheckpointHbmBase = 0x100000000;
// These ids are also the indexes into the node's segment list and into next_offset, so they must
// match the order in which add_segments lists the segments.
constexpr uint32_t kDdrSegment = 0;
constexpr uint32_t kHbmSegment = 1;

// Keeps a reference to the options, so they must outlive the writer. build() moves the result out,
// so a writer serves for one call.
struct CheckpointWriter {
  const CheckpointProgramOptions& o;
  CheckpointProgram out;
  uint64_t next_offset[2] = {0, 0};

  explicit CheckpointWriter(const CheckpointProgramOptions& options) : o(options) {}

  fx::Program& p() { return out.program; }

  void add_segments() {
    fx::Vsnode node;
    node.ntiles = 4;
    fx::Segment ddr;
    ddr.vaddr = kCheckpointDdrBase;
    ddr.size = uint64_t{1} << 24;
    ddr.id = kDdrSegment;
    // The copy carries over the DDR segment's size, so each segment is 16 MiB, which the symbols
    // placed in it must not exceed.
    fx::Segment hbm = ddr;
    hbm.vaddr = kCheckpointHbmBase;
    hbm.id = kHbmSegment;
    hbm.mem_location = fx::DbnMemoryLocation::HBM;
    node.segments = {ddr, hbm};
    p().vsnodes = {node};
  }

  // A symbol of `bytes` (fp32 elements) at the next 512-byte boundary of
  // its segment.
  uint32_t symbol(const std::string& name, uint64_t bytes, uint32_t segment, bool user) {
    fx::Symbol s;
    s.name = name;
    s.segment_id = segment;
    s.segment_offset = next_offset[segment];
    s.size = bytes;
    s.source_annotation = user ? fx::DbnSourceAnnotation::USER_FACING : fx::DbnSourceAnnotation::COMPILER_GENERATED;
    fx::SymbolFormat format;
    format.dims = {bytes / 4};
    s.device_format = format;
    s.host_format = format;
    // Rounds up to whole blocks: 64 bytes advance the cursor by 512, and 4096 by exactly 4096.
    // Zero bytes leave it where it was.
    next_offset[segment] += (bytes + kCheckpointBlock - 1) / kCheckpointBlock * kCheckpointBlock;
    p().symbols.push_back(std::move(s));
    return static_cast<uint32_t>(p().symbols.size() - 1);
  }

  // Goes through symbol() and also records a plan row, so what must stay out of `tensors`, such as
  // groups and scratch, calls symbol() directly. The mask must have a bit set: 0b01 and 0b11 give
  // holder 0, 0b10 gives holder 1.
  uint32_t tensor(const std::string& name, uint64_t bytes, bool hbm, CheckpointSource source, uint64_t mask) {
    const uint32_t id = symbol(name, bytes, hbm ? kHbmSegment : kDdrSegment, true);
    const auto holder = static_cast<uint8_t>((mask & 1) != 0 ? 0 : 1);
    out.tensors.push_back({name, id, source, mask, holder, hbm, bytes});
    return id;
  }

  // An argument into `symbol` at `offset` through a fresh argin pair.
  fx::SectionCallArg arg(uint32_t symbol, fx::DbnArgAccess kind, uint64_t offset = 0) {
    const fx::Symbol& s = p().symbols[symbol];
    fx::SectionCallArg a;
    a.symbol = symbol;
    a.kind = kind;
    a.offset = offset;
    // With the default sizes "x" follows the one block of "w_ddr", so its address is 0x10000000 +
    // 512 = 0x10000200.
    a.address = p().vsnodes[0].segments[s.segment_id].vaddr + s.segment_offset + offset;
    // Ids are positions in argins, read before the pair is appended. The low id in both names
    // keeps pairs distinct: "a0lo" and "a0hi", then "a2lo" and "a2hi".
    a.argin_id_lo = static_cast<uint32_t>(p().argins.size());
    a.argin_id_hi = a.argin_id_lo + 1;
    for (const char* half : {"lo", "hi"}) {
      fx::Argin argin;
      argin.name = "a" + std::to_string(a.argin_id_lo) + half;
      argin.destinations = {{0, 0, 0}};
      p().argins.push_back(std::move(argin));
    }
    return a;
  }

  // Schedule i runs preface function i, whose one input is host attribute
  // entry i, named "mode", into argin "mode_argin<i>".
  void add_prefaces() {
    // Needs host_attrs to be empty on entry, since input i is the attribute's index. The argin
    // index is the list size at that moment: with default options 15 arguments have taken 30
    // argins, so the two "mode" argins are 30 and 31.
    const uint64_t defaults[] = {o.mode0, o.mode1};
    std::string source = "#include <stdint.h>\n";
    for (uint32_t i = 0; i < 2; ++i) {
      p().host_attrs.push_back({fx::DbnHostAttrDataType::INT64, defaults[i], "mode"});
      fx::Argin mode;
      mode.name = "mode_argin" + std::to_string(i);
      mode.destinations = {{0, 0, 0}};
      fx::PrefaceFunc preface;
      preface.inputs = {i};
      preface.outputs = {{fx::DbnPrefaceOutputType::ARGIN, static_cast<uint32_t>(p().argins.size())}};
      p().argins.push_back(std::move(mode));
      p().preface_funcs.push_back(std::move(preface));
      source += "int8_t preface_" + std::to_string(i) +
                "(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
                "  if (n != 1 || m != 1) return 1;\n"
                "  out[0] = in[0];\n"
                "  return 0;\n"
                "}\n";
    }
    p().c_functions = source;
  }

  void add_metadata() {
    kivo::mox_fixtures::MetadataBuilder& m = out.metadata;
    m.graph("s0", {"x", ""}, {"h"});
    m.graph("s1", {"h", "x"}, {"y"});
    m.input("aux");
    m.aux_tensors = {"aux"};
    for (const char* w : {"w_ddr", "w_hbm", "g_a", "g_b"}) m.parameter(w, {{w, "symbol"}});
  }

  // Category "adapter_a": "a_ddr" (DDR, read by s0) and the HBM group "ga"
  // of "a_g0" and "a_g1" (read by s0); "adapter_b": "b_w", whose targets
  // are "b_t0" (DDR, read by s0) and "b_t1" (HBM, read by s1).
  void add_tensor_sets(std::vector<fx::SectionCallArg>& args0, std::vector<fx::SectionCallArg>& args1) {
    const auto R = fx::DbnArgAccess::READ;
    const uint32_t a_ddr = tensor("a_ddr", 256, false, CheckpointSource::kWeights, 0b01);
    out.set_group_symbol = symbol("ga", 1024, kHbmSegment, false);
    // Rewinding by the group's size restores the cursor exactly because 1024 is a whole number of
    // blocks. "a_g0" and "a_g1" then fill the group's two halves.
    next_offset[kHbmSegment] -= 1024;
    const uint32_t a_g0 = tensor("a_g0", 512, true, CheckpointSource::kWeights, 0b01);
    const uint32_t a_g1 = tensor("a_g1", 512, true, CheckpointSource::kWeights, 0b01);
    // Appends, so build() must have assigned its own groups first; a later assignment would drop
    // this one.
    p().groups.push_back({out.set_group_symbol, {a_g0, a_g1}});
    const uint32_t b_t0 = tensor("b_t0", 256, false, CheckpointSource::kWeights, 0b01);
    const uint32_t b_t1 = tensor("b_t1", 256, true, CheckpointSource::kWeights, 0b10);
    for (uint32_t id : {a_ddr, a_g0, a_g1, b_t0}) args0.push_back(arg(id, R));
    args1.push_back(arg(b_t1, R));
    kivo::mox_fixtures::MetadataBuilder& m = out.metadata;
    for (const char* w : {"a_ddr", "a_g0", "a_g1"}) m.parameter(w, {{w, "symbol"}});
    m.parameter("b_w", {{"b_t0", "symbol"}, {"b_t1", "symbol"}});
    m.set("category_weights_map", {{"default_category", {"w_ddr", "w_hbm", "g_a", "g_b"}},
                                   {"adapter_a", {"a_g1", "a_ddr", "a_g0"}},
                                   {"adapter_b", {"b_w"}}});
  }

  CheckpointProgram build() {
    const auto R = fx::DbnArgAccess::READ;
    const auto W = fx::DbnArgAccess::WRITE;
    add_segments();
    p().sections = {{"ckpt_s0", {}}, {"ckpt_s1", {}}};
    // The idle section must come third, since the schedules call it as section 2.
    if (o.idle_instruction) p().sections.push_back({"ckpt_idle", {}});
    const uint32_t w_ddr = tensor("w_ddr", 256, false, CheckpointSource::kWeights, 0b01);
    const uint32_t w_hbm = tensor("w_hbm", o.w_hbm_bytes, true, CheckpointSource::kWeights, 0b11);
    out.group_symbol = symbol("g", 1024, kHbmSegment, false);
    next_offset[kHbmSegment] -= 1024;  // the members lie inside the group
    const uint32_t g_a = tensor("g_a", 512, true, CheckpointSource::kWeights, 0b01);
    const uint32_t g_b = tensor("g_b", 512, true, CheckpointSource::kWeights, 0b01);
    p().groups = {{out.group_symbol, {g_a, g_b}}};
    const uint32_t aux = tensor("aux", 512, true, CheckpointSource::kAux, 0b11);
    const uint32_t x = tensor("x", o.io_bytes, false, CheckpointSource::kIo, 0b11);
    const uint32_t h = tensor("h", o.io_bytes, false, CheckpointSource::kIo, 0b11);
    const uint32_t y = tensor("y", o.io_bytes, false, CheckpointSource::kIo, 0b10);
    const uint32_t t = tensor("t", o.io_bytes, false, CheckpointSource::kOther, 0b10);
    std::vector<fx::SectionCallArg> args0 = {arg(w_ddr, R), arg(w_hbm, R), arg(g_a, R), arg(g_b, R),
                                             arg(aux, R),   arg(x, R),     arg(h, W)};
    std::vector<fx::SectionCallArg> args1 = {arg(w_hbm, R), arg(aux, R), arg(h, R), arg(x, R), arg(y, W), arg(t, W)};
    if (o.tensor_sets) add_tensor_sets(args0, args1);
    if (o.scratch0_bytes != 0) args0.push_back(arg(symbol("scr0", o.scratch0_bytes, kHbmSegment, false), W));
    if (o.scratch1_bytes != 0) args1.push_back(arg(symbol("scr1", o.scratch1_bytes, kHbmSegment, false), W));
    add_prefaces();
    for (uint32_t i = 0; i < 2; ++i) {
      fx::Schedule schedule;
      schedule.name = out.schedules[i];
      schedule.preface_func_id = i;
      schedule.CallSection({i, i == 0 ? std::move(args0) : std::move(args1)});
      if (o.idle_instruction) schedule.CallSection({2, {}});
      p().schedules.push_back(std::move(schedule));
    }
    add_metadata();
    // `out` is a member, so without the move the whole program would be copied.
    return std::move(out);
  }
};

}  // namespace

// The reference points into `tensors`, so it lasts only while that vector is unchanged. An unknown
// name throws instead of giving an empty row.
const CheckpointTensor& CheckpointProgram::tensor(const std::string& name) const {
  for (const CheckpointTensor& t : tensors) {
    if (t.name == name) return t;
  }
  throw std::out_of_range("no checkpoint tensor " + name);
}

CheckpointProgram MakeCheckpointProgram(const CheckpointProgramOptions& options) {
  return CheckpointWriter(options).build();
}

std::string WriteCheckpointProgram(const CheckpointProgram& program, const std::string& dir) {
  const std::string path = dir + "/model.dbn";
  fx::WriteProgram(program.program, path);
  // A failure here throws after the DBN has been written, so model.dbn can remain without its
  // companions.
  if (!program.metadata.write(path)) throw std::runtime_error("cannot write the metadata of " + path);
  return path;
}

std::string WriteCheckpointMemCopyProgram(const std::string& dir) {
  // The name comes out as "memcopy_qv4_1_i1.dbn": product, one chip, interleave mode 1.
  const std::string path = dir + "/" + MemCopyFileName("qv4", 1, 1);
  WriteMemCopyProgram(MemCopyProgramOptions{}, path);
  return path;
}

}  // namespace qv::testing::mox

/*
 * Turns plain C++ descriptions of a device program into Cap'n Proto messages and files, and
 * generates large regular programs by formula. WriteProgram() takes a Program through
 * NewMessage(), Build() and WriteMessage(), while WriteText() parses the whole message from text
 * instead. Build() works in layers, each able to override the one before: struct fields, text for
 * the topology, text for the root, then a raw edit callback. Values are copied without
 * cross-checks, so counts and indexes agree only if the caller's Program does.
 */
#include "testing/dbn_fixtures/DbnFixture.h"

#include <capnp/serialize-text.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qv::testing::dbn {
namespace {

// The list must already be sized to values.size(), since a Cap'n Proto list cannot grow once
// initialised. An empty `values` writes nothing.
template <typename ListBuilder, typename Values>
void Fill(ListBuilder list, const Values& values) {
  for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// Borrows the string; the setter it is passed to copies the bytes. Text needs a NUL right after
// its last byte, which std::string's data() guarantees.
capnp::Text::Reader AsText(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

capnp::Data::Reader AsData(const std::string& s) {
  return capnp::Data::Reader(reinterpret_cast<const capnp::byte*>(s.data()), s.size());
}

void BuildFormat(const SymbolFormat& f, schema::DbnSymbolFormat::Builder b) {
  b.setDtype(f.dtype);
  b.setMemoryLayout(f.memory_layout);
  b.setPadding(f.padding);
  // An empty vector leaves the pointer null instead of writing a zero-length list. Readers get an
  // empty list either way, but the has...() accessors tell the two apart.
  if (!f.dims.empty()) Fill(b.initDims(f.dims.size()), f.dims);
  if (!f.dims_order.empty()) Fill(b.initDimsOrder(f.dims_order.size()), f.dims_order);
  if (!f.dynamic_dims.empty()) Fill(b.initDynamicDims(f.dynamic_dims.size()), f.dynamic_dims);
}

void BuildSymbol(const Symbol& s, schema::DbnSymbolInfo::Builder b) {
  b.setName(s.name);
  b.setSegmentOffset(s.segment_offset);
  b.setSize(s.size);
  b.setVsnodeId(s.vsnode_id);
  b.setSegmentId(s.segment_id);
  b.setInitFuncId(s.init_func_id);
  b.setVectorTransposeVag(s.vector_transpose_vag);
  b.setMode(s.mode);
  b.setSymbolType(s.symbol_type);
  b.setAnnotation(s.annotation);
  b.setSourceAnnotation(s.source_annotation);
  b.setWeightAnnotation(s.weight_annotation);
  if (s.host_format) BuildFormat(*s.host_format, b.initHostFormat());
  if (s.device_format) BuildFormat(*s.device_format, b.initDeviceFormat());
  if (!s.host_offset.empty()) Fill(b.initHostOffset(s.host_offset.size()), s.host_offset);
  if (!s.dynamic_host_offset.empty()) {
    Fill(b.initDynamicHostOffset(s.dynamic_host_offset.size()), s.dynamic_host_offset);
  }
  if (!s.section_uses.empty()) {
    auto uses = b.initSectionUses(s.section_uses.size());
    for (unsigned i = 0; i < s.section_uses.size(); ++i) {
      const AgcuPatch& p = s.section_uses[i];
      auto u = uses[i];
      u.setSection(p.section);
      u.setVsnode(p.vsnode);
      u.setTile(p.tile);
      u.setComponentId(p.component_id);
      u.setRegIdLo(p.reg_id_lo);
      u.setRegIdHi(p.reg_id_hi);
      u.setOffset(p.offset);
      Fill(u.initDefectiveRegIdsLo(p.defective_reg_ids_lo.size()), p.defective_reg_ids_lo);
      Fill(u.initDefectiveRegIdsHi(p.defective_reg_ids_hi.size()), p.defective_reg_ids_hi);
    }
  }
}

void BuildSegment(const Segment& s, schema::DbnSegmentInfo::Builder b) {
  b.setVaddr(s.vaddr);
  b.setSize(s.size);
  b.setVsnodeId(s.vsnode_id);
  b.setId(s.id);
  b.setRemoteVsnodeId(s.remote_vsnode_id);
  b.setRemoteSegmentId(s.remote_segment_id);
  b.setAgcuMask(s.agcu_mask);
  b.setMemLocation(s.mem_location);
  b.setMemType(s.mem_type);
  b.setPoolId(s.pool_id);
  if (!s.section_agcus.empty()) {
    auto infos = b.initSectionAgcuInfo(s.section_agcus.size());
    for (unsigned i = 0; i < s.section_agcus.size(); ++i) {
      Fill(infos[i].initAgcus(s.section_agcus[i].size()), s.section_agcus[i]);
    }
  }
}

void BuildSchedule(const Schedule& s, schema::DbnSchedule::Builder b) {
  b.setName(s.name);
  if (s.preface_func_id) b.setPrefaceFuncId(*s.preface_func_id);
  // `index` is a position in section_calls or schedule_calls, depending on the type, so those
  // lists must keep the order in which CallSection() and CallSchedule() filled them.
  if (!s.instructions.empty()) {
    auto list = b.initInstructions(s.instructions.size());
    for (unsigned i = 0; i < s.instructions.size(); ++i) {
      list[i].setType(s.instructions[i].type);
      list[i].setIndex(s.instructions[i].index);
    }
  }
  if (!s.section_calls.empty()) {
    auto calls = b.initSectionCalls(s.section_calls.size());
    for (unsigned i = 0; i < s.section_calls.size(); ++i) {
      const SectionCall& c = s.section_calls[i];
      calls[i].setSectionIndex(c.section);
      auto args = calls[i].initArgs(c.args.size());
      for (unsigned a = 0; a < c.args.size(); ++a) {
        const SectionCallArg& arg = c.args[a];
        args[a].setSymbolIndex(arg.symbol);
        args[a].setKind(arg.kind);
        args[a].setAddress(arg.address);
        args[a].setArginIdLo(arg.argin_id_lo);
        args[a].setArginIdHi(arg.argin_id_hi);
        args[a].setOffset(arg.offset);
        if (arg.dimension_name_index) args[a].setDimensionNameIndex(*arg.dimension_name_index);
      }
    }
  }
  if (!s.schedule_calls.empty()) {
    auto calls = b.initScheduleCalls(s.schedule_calls.size());
    for (unsigned i = 0; i < s.schedule_calls.size(); ++i) {
      calls[i].setScheduleIndex(s.schedule_calls[i]);
    }
  }
}

void BuildCounter(const Counter& c, schema::DbnCounter::Builder b) {
  b.setId(c.id);
  b.setVsnode(c.vsnode);
  b.setVstile(c.vstile);
  b.setRow(c.row);
  b.setCol(c.col);
  b.setUnitType(c.unit_type);
  b.setName(c.name);
  b.setExtraText(c.extra_text);
}

void BuildCounters(const SectionCounters& c, schema::DbnSectionCounters::Builder b) {
  b.setSectionId(c.section_id);
  auto refs = b.initCounterRefs(c.refs.size());
  for (unsigned i = 0; i < c.refs.size(); ++i) {
    refs[i].setCode(c.refs[i].code);
    refs[i].setIndex(c.refs[i].index);
  }
  auto instr = b.initInstrCounters(c.instr.size());
  for (unsigned i = 0; i < c.instr.size(); ++i) BuildCounter(c.instr[i], instr[i]);
  auto start_done = b.initStartDoneCounters(c.start_done.size());
  for (unsigned i = 0; i < c.start_done.size(); ++i) {
    BuildCounter(c.start_done[i], start_done[i].initCounter());
  }
  auto metapipe = b.initMetapipeCounters(c.metapipe.size());
  for (unsigned i = 0; i < c.metapipe.size(); ++i) {
    BuildCounter(c.metapipe[i], metapipe[i].initCounter());
  }
  auto bandwidth = b.initBandwidthCounters(c.bandwidth.size());
  for (unsigned i = 0; i < c.bandwidth.size(); ++i) {
    BuildCounter(c.bandwidth[i], bandwidth[i].initCounter());
  }
}

void BuildTopo(const Program& p, schema::DbnTopoInfo::Builder topo) {
  // Both counts follow the lists unless the Program overrides them: two vsnodes with nvsnodes
  // unset write 2, with nvsnodes set to 3 they write 3.
  topo.setNvsnodes(p.nvsnodes.value_or(static_cast<uint32_t>(p.vsnodes.size())));
  topo.setNbitfiles(p.nbitfiles.value_or(static_cast<uint32_t>(p.sections.size())));
  topo.setDeviceProgramControl(p.device_program_control);
  topo.setHbmInterleaveMode(p.hbm_interleave_mode);
  topo.setBitfileLength(p.bitfile_length);
  topo.setGraphTimeoutSec(p.graph_timeout_sec);

  // The order of p.symbols must be kept: MakeSyntheticProgram() has sections and call arguments
  // refer to a symbol by its index in this list.
  auto symbols = topo.initSymbols(p.symbols.size());
  for (unsigned i = 0; i < p.symbols.size(); ++i) BuildSymbol(p.symbols[i], symbols[i]);

  auto vsnodes = topo.initVsnodeInfo(p.vsnodes.size());
  for (unsigned v = 0; v < p.vsnodes.size(); ++v) {
    vsnodes[v].setNtiles(p.vsnodes[v].ntiles);
    auto segments = vsnodes[v].initSegments(p.vsnodes[v].segments.size());
    for (unsigned s = 0; s < p.vsnodes[v].segments.size(); ++s) {
      BuildSegment(p.vsnodes[v].segments[s], segments[s]);
    }
  }

  auto argins = topo.initArgins(p.argins.size());
  for (unsigned i = 0; i < p.argins.size(); ++i) {
    const Argin& a = p.argins[i];
    argins[i].setName(a.name);
    argins[i].setObjectType(a.object_type);
    argins[i].setAnnotation(a.annotation);
    argins[i].setData(a.data);
    auto dsts = argins[i].initDestinations(a.destinations.size());
    for (unsigned d = 0; d < a.destinations.size(); ++d) {
      dsts[d].setArginFuncId(a.destinations[d].argin_func_id);
      dsts[d].setVsnodeId(a.destinations[d].vsnode_id);
      dsts[d].setSectionIndex(a.destinations[d].section);
    }
  }

  auto sections = topo.initSections(p.sections.size());
  for (unsigned i = 0; i < p.sections.size(); ++i) {
    sections[i].setName(p.sections[i].name);
    Fill(sections[i].initSymbolIds(p.sections[i].symbols.size()), p.sections[i].symbols);
  }

  if (p.c_functions) {
    auto c = topo.initCFunctions();
    // The size counts the terminating NUL, so a source of 10 characters is recorded as 11.
    c.setSourceSize(static_cast<uint32_t>(p.c_functions->size() + 1));
    c.setSource(AsText(*p.c_functions));
  }

  auto metadata = topo.initMetadata(p.metadata.size());
  for (unsigned i = 0; i < p.metadata.size(); ++i) {
    metadata[i].setKeyLength(p.metadata[i].key_length);
    metadata[i].setValueLength(p.metadata[i].value_length);
    // The lengths above are written as given, whatever `bytes` holds; with no bytes the pointer
    // stays null while the lengths remain.
    if (p.metadata[i].bytes) metadata[i].setBytes(AsData(*p.metadata[i].bytes));
  }

  BuildSchedule(p.main_schedule, topo.initMainSchedule());
  auto schedules = topo.initSchedules(p.schedules.size());
  for (unsigned i = 0; i < p.schedules.size(); ++i) BuildSchedule(p.schedules[i], schedules[i]);

  auto all_reduce = topo.initAllReduceSectionNumOperands(p.all_reduce_sections.size());
  for (unsigned i = 0; i < p.all_reduce_sections.size(); ++i) {
    all_reduce[i].setSectionIndex(p.all_reduce_sections[i]);
  }

  auto names = topo.initSymbolDimensionNames(p.dimension_names.size());
  for (unsigned i = 0; i < p.dimension_names.size(); ++i) names.set(i, p.dimension_names[i]);

  auto groups = topo.initSymbolGroupingTables(p.groups.size());
  for (unsigned i = 0; i < p.groups.size(); ++i) {
    groups[i].setGroupSymbolId(p.groups[i].group_symbol);
    Fill(groups[i].initSubSymbolIds(p.groups[i].sub_symbols.size()), p.groups[i].sub_symbols);
  }

  auto replicas = topo.initReplicaTables(p.replica_tables.size());
  for (unsigned i = 0; i < p.replica_tables.size(); ++i) {
    replicas[i].setPrimarySymbolId(p.replica_tables[i].primary);
    Fill(replicas[i].initSecondarySymbolIds(p.replica_tables[i].secondaries.size()),
         p.replica_tables[i].secondaries);
  }

  auto counters = topo.initPerSectionCounters(p.counters.size());
  for (unsigned i = 0; i < p.counters.size(); ++i) BuildCounters(p.counters[i], counters[i]);

  auto attrs = topo.initHostAttrs(p.host_attrs.size());
  for (unsigned i = 0; i < p.host_attrs.size(); ++i) {
    attrs[i].setDataType(p.host_attrs[i].data_type);
    attrs[i].setDefault(p.host_attrs[i].value);
    attrs[i].setName(p.host_attrs[i].name);
  }

  auto prefaces = topo.initPrefaceFuncParamInfo(p.preface_funcs.size());
  for (unsigned i = 0; i < p.preface_funcs.size(); ++i) {
    const PrefaceFunc& f = p.preface_funcs[i];
    auto inputs = prefaces[i].initInputs(f.inputs.size());
    for (unsigned k = 0; k < f.inputs.size(); ++k) inputs[k].setHostAttrIndex(f.inputs[k]);
    auto outputs = prefaces[i].initOutputs(f.outputs.size());
    for (unsigned k = 0; k < f.outputs.size(); ++k) {
      outputs[k].setType(f.outputs[k].type);
      outputs[k].setIndex(f.outputs[k].index);
    }
  }

  auto wasm = topo.initWasmModules(p.wasm_modules.size());
  for (unsigned i = 0; i < p.wasm_modules.size(); ++i) wasm[i].setBytes(AsData(p.wasm_modules[i]));

  auto fifos = topo.initHostFifos(p.host_fifos.size());
  for (unsigned i = 0; i < p.host_fifos.size(); ++i) {
    const Fifo& f = p.host_fifos[i];
    fifos[i].setAgcu(f.agcu);
    fifos[i].setByte1(f.byte1);
    fifos[i].setByte2(f.byte2);
    fifos[i].setWord4(f.word4);
    fifos[i].setSectionIndex(f.section);
    fifos[i].setWord12(f.word12);
    fifos[i].setWord16(f.word16);
    fifos[i].setKind(f.kind);
    fifos[i].initSymbol().setName(f.symbol_name);
  }
}

}  // namespace

// The instruction is pushed first because section_calls.size() is then still the position the new
// call is about to take: 0 for the first call, 1 for the second. Returning *this allows chained
// calls.
Schedule& Schedule::CallSection(SectionCall call) {
  instructions.push_back({DbnInstructionType::SECTION_CALL, static_cast<uint32_t>(section_calls.size())});
  section_calls.push_back(std::move(call));
  return *this;
}

// The instruction holds a position in schedule_calls, not the schedule's own index:
// CallSchedule(7) on an empty schedule records instruction index 0 and schedule_calls[0] = 7.
Schedule& Schedule::CallSchedule(uint32_t schedule_index) {
  instructions.push_back({DbnInstructionType::SCHEDULE_CALL, static_cast<uint32_t>(schedule_calls.size())});
  schedule_calls.push_back(schedule_index);
  return *this;
}

// Key and value are joined without a separator, and the lengths alone tell where to split:
// "generator" and "synthetic" give 9, 9 and "generatorsynthetic".
MetadataEntry MetadataEntry::KeyValue(const std::string& key, const std::string& value) {
  return {static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size()), key + value};
}

void Build(const Program& p, schema::DbnMain::Builder root) {
  root.setBitfilesCompressed(p.bitfiles_compressed);
  if (p.version) {
    auto v = root.initIdentHeader().initVersion();
    v.setMajor((*p.version)[0]);
    v.setMinor((*p.version)[1]);
    v.setPatch((*p.version)[2]);
  }
  root.initTopologies().setTarget(p.target);
  if (p.has_topo_info) {
    auto topo = root.initTopoInfo(1)[0];
    BuildTopo(p, topo);
    // Applied after the structs, so the fields the text names replace the built ones and the
    // others stay.
    if (!p.topo_text.empty()) SetFromText(p.topo_text, topo);
  } else {
    root.initTopoInfo(0);
  }
  if (!p.tiles.empty()) {
    auto tiles = root.initTileInfo(p.tiles.size());
    for (unsigned t = 0; t < p.tiles.size(); ++t) {
      auto bitfiles = tiles[t].initBitfile(p.tiles[t].bitfiles.size());
      for (unsigned s = 0; s < p.tiles[t].bitfiles.size(); ++s) {
        bitfiles.set(s, AsData(p.tiles[t].bitfiles[s]));
      }
    }
  }
  // If this text names topoInfo, it replaces the whole list, and the changes from topo_text go
  // with it. The raw edit runs last, so it sees the finished message and nothing here overwrites
  // what it does.
  if (!p.text.empty()) SetFromText(p.text, root);
  if (p.raw_edit) p.raw_edit(root);
}

void SetFromText(std::string_view text, capnp::DynamicStruct::Builder builder) {
  // The codec wants a NUL-terminated string.
  const std::string copy(text);
  // Cap'n Proto reports errors as kj::Exception; the rethrow turns them into a standard exception
  // that names the struct being filled, which tells a bad topo_text from a bad root text.
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { capnp::TextCodec().decode(copy.c_str(), builder); })) {
    throw std::invalid_argument("Cap'n Proto text of " + std::string(builder.getSchema().getShortDisplayName()) +
                                ": " + e->getDescription().cStr());
  }
}

namespace raw {

// Puts a list of structs into pointer slot `slot` of `parent`, with an element size the caller
// picks regardless of the schema. Slots count the pointers in the parent's layout, not its field
// numbers, and a data word is 8 bytes.
capnp::List<capnp::AnyStruct>::Builder AnyStructList(capnp::AnyStruct::Builder parent, uint32_t slot,
                                                     uint16_t data_words, uint16_t pointers, uint32_t count) {
  auto ptrs = parent.getPointerSection();
  if (slot >= ptrs.size()) throw std::out_of_range("raw::StructList: no such pointer slot");
  return ptrs[slot].initAsListOfAnyStruct(data_words, pointers, count);
}

capnp::AnyStruct::Builder AnyStruct(capnp::AnyStruct::Builder parent, uint32_t slot, uint16_t data_words,
                                    uint16_t pointers) {
  auto ptrs = parent.getPointerSection();
  if (slot >= ptrs.size()) throw std::out_of_range("raw::Struct: no such pointer slot");
  return ptrs[slot].initAsAnyStruct(data_words, pointers);
}

}  // namespace raw

// Handed out by pointer because a message builder cannot be copied. With segment_words at 0 the
// default growing segments are used, so a small message stays in one segment.
std::unique_ptr<capnp::MallocMessageBuilder> NewMessage(MessageOptions options) {
  if (options.segment_words > 0) {
    // Small fixed-size segments: most objects land in a segment of their own
    // and are reached through far pointers.
    return std::make_unique<capnp::MallocMessageBuilder>(options.segment_words,
                                                         capnp::AllocationStrategy::FIXED_SIZE);
  }
  return std::make_unique<capnp::MallocMessageBuilder>();
}

void WriteMessage(capnp::MessageBuilder& message, const std::string& path) {
  // Without O_TRUNC a shorter message would leave the tail of an older file behind it, and
  // MessageBytes(), which goes by the file's size, would count that tail.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  capnp::writeMessageToFd(fd, message);
  ::close(fd);
}

void WriteProgram(const Program& program, const std::string& path, MessageOptions options) {
  auto message = NewMessage(options);
  Build(program, message->initRoot<schema::DbnMain>());
  WriteMessage(*message, path);
}

std::unique_ptr<capnp::MallocMessageBuilder> MessageFromText(std::string_view text, MessageOptions options) {
  auto message = NewMessage(options);
  SetFromText(text, message->initRoot<schema::DbnMain>());
  return message;
}

void WriteText(std::string_view text, const std::string& path, MessageOptions options) {
  WriteMessage(*MessageFromText(text, options), path);
}

TempDir::TempDir() {
  // mkdtemp() replaces the six X in place, so this must be a writable array, and path_ can be
  // taken only afterwards.
  char templ[] = "/tmp/qv_dbn_XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; an exception leaving a destructor
  // would end the process.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int64_t MessageBytes(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  uint32_t segments = 0;
  std::memcpy(&segments, bytes.data(), sizeof segments);
  // Subtracts the segment table: the segment count minus one, then a size per segment, 4 bytes
  // each and padded to 8. One segment is stored as 0 and takes (0 + 1) / 2 + 1 = 1 word, 8 bytes;
  // two are stored as 1 and take 2 words, 12 bytes plus 4 of padding.
  return static_cast<int64_t>(bytes.size()) - ((int64_t{segments} + 1) / 2 + 1) * 8;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The result depends on `spec` alone, so equal specs give equal programs. Vsnodes, segments per
// vsnode, symbols and sections must all be at least 1, since they serve as divisors below; zero
// schedules are handled.
Program MakeSyntheticProgram(const SyntheticSpec& spec) {
  Program p;
  const uint32_t V = spec.vsnodes;
  const uint32_t S = spec.segments_per_vsnode;
  const uint32_t N = spec.symbols;
  const uint64_t kSymbolBytes = 4096;
  // Rounded up, so that the fullest segment has room: 10 symbols over 2 vsnodes with 2 segments
  // each give (10 + 3) / 4 = 3.
  const uint32_t per_segment = (N + V * S - 1) / (V * S);

  // Segment s starts at (s + 1) * 4 GiB on each vsnode, so segments of one vsnode stay apart while
  // none exceeds 4 GiB. The widening comes first because shifting a 32-bit value by 32 is
  // undefined.
  auto segment_vaddr = [](uint32_t s) { return uint64_t{s + 1} << 32; };
  p.vsnodes.resize(V);
  for (uint32_t v = 0; v < V; ++v) {
    p.vsnodes[v].ntiles = 4;
    for (uint32_t s = 0; s < S; ++s) {
      Segment seg;
      seg.vaddr = segment_vaddr(s);
      seg.size = per_segment * kSymbolBytes + (1u << 20);
      seg.vsnode_id = v;
      seg.id = s;
      seg.mem_location = s == 0 ? DbnMemoryLocation::DDR : DbnMemoryLocation::HBM;
      // HBM pools are numbered from 0 again: segment 1 gets pool 0 like the DDR segment 0, and
      // segment 2 gets pool 1. On a vsnode a pool id is unique only together with its location.
      seg.pool_id = static_cast<uint8_t>(s == 0 ? 0 : s - 1);
      seg.agcu_mask = 0xFF;
      p.vsnodes[v].segments.push_back(seg);
    }
  }

  p.symbols.reserve(N);
  for (uint32_t i = 0; i < N; ++i) {
    Symbol sym;
    sym.name = "sym_" + std::to_string(i);
    // Symbols are dealt over vsnodes first, then segments, then the next slot, so no two share
    // bytes. With 2 vsnodes and 2 segments, symbol 7 goes to vsnode 1, segment 3 % 2 = 1, offset 1
    // * 4096.
    sym.vsnode_id = i % V;
    sym.segment_id = (i / V) % S;
    sym.segment_offset = uint64_t{i / (V * S)} * kSymbolBytes;
    sym.size = kSymbolBytes;
    sym.init_func_id = i % 50 == 0 ? 1 + i / 50 : 0;
    sym.source_annotation =
        i % 3 == 0 ? DbnSourceAnnotation::COMPILER_GENERATED : DbnSourceAnnotation::USER_FACING;
    constexpr auto kBf16 = DbnSymbolObjType::BF16;
    SymbolFormat device{kBf16, DbnMemoryLayout::RMVA, {32, 32}, {0, 1}, {~0ull, ~0ull}};
    sym.device_format = device;
    // Every tenth symbol is part of a larger host tensor: its 32 by 32 device block covers rows 32
    // to 63 of a 64 by 32 host shape.
    if (i % 10 == 0) {
      sym.host_format = SymbolFormat{kBf16, DbnMemoryLayout::RM, {64, 32}, {0, 1}, {~0ull, ~0ull}};
      sym.host_offset = {32, 0};
      sym.dynamic_host_offset = {~0ull, ~0ull};
    } else {
      sym.host_format = SymbolFormat{kBf16, DbnMemoryLayout::RM, {32, 32}, {0, 1}, {~0ull, ~0ull}};
      sym.host_offset = {0, 0};
    }
    p.symbols.push_back(std::move(sym));
  }

  p.sections.resize(spec.sections);
  for (uint32_t s = 0; s < spec.sections; ++s) {
    p.sections[s].name = "section_" + std::to_string(s);
    for (uint32_t k = 0; k < 8; ++k) p.sections[s].symbols.push_back((s * 8 + k) % N);
  }

  // One lo/hi argin pair per vsnode, each with one destination on that vsnode.
  for (uint32_t v = 0; v < V; ++v) {
    // The order matters: the low half for vsnode v lands at index 2 * v and the high half at 2 * v
    // + 1, which the call arguments below compute without a lookup.
    for (const char* half : {"_lo", "_hi"}) {
      Argin a;
      a.name = "addr_v" + std::to_string(v) + half;
      a.destinations.push_back({0, v, v % spec.sections});
      p.argins.push_back(std::move(a));
    }
  }

  // At least one schedule is needed, both as the divisor for dealing out calls and as the target
  // of the main schedule's call to schedule 0.
  const uint32_t schedules = spec.schedules == 0 ? 1 : spec.schedules;
  p.schedules.resize(schedules);
  for (uint32_t k = 0; k < schedules; ++k) p.schedules[k].name = "schedule_" + std::to_string(k);
  for (uint32_t c = 0; c < spec.section_calls; ++c) {
    SectionCall call;
    call.section = c % spec.sections;
    for (uint32_t a = 0; a < spec.args_per_call; ++a) {
      // Steps through the symbols by 7919, a prime, so the picks jump around but are the same on
      // each run. With 100 symbols and 4 arguments per call, call 1 starts at 4 * 7919 % 100 = 76
      // and goes on with 95. The product is 64 bits wide so that many calls do not wrap it.
      uint32_t symbol = static_cast<uint32_t>((uint64_t{c} * spec.args_per_call + a) * 7919 % N);
      const Symbol& sym = p.symbols[symbol];
      SectionCallArg arg;
      arg.symbol = symbol;
      arg.kind = static_cast<DbnArgAccess>(a % 3);  // read, write, read-write in turn
      arg.offset = 64u * a;
      // Must use the same base as the segment's vaddr above. Argument 1 on a symbol at offset 4096
      // of segment 0 gets 0x100000000 + 0x1000 + 0x40 = 0x100001040. The address stays inside the
      // symbol's 4096 bytes for the first 64 arguments.
      arg.address = segment_vaddr(sym.segment_id) + sym.segment_offset + arg.offset;
      arg.argin_id_lo = 2 * sym.vsnode_id;
      arg.argin_id_hi = 2 * sym.vsnode_id + 1;
      call.args.push_back(arg);
    }
    p.schedules[c % schedules].CallSection(std::move(call));
  }
  p.main_schedule.CallSchedule(0);
  p.metadata.push_back(MetadataEntry::KeyValue("generator", "synthetic"));
  return p;
}

}  // namespace qv::testing::dbn

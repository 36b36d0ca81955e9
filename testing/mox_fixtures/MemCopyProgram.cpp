#include "testing/mox_fixtures/MemCopyProgram.h"

#include <algorithm>
#include <bit>
#include <map>
#include <vector>

namespace qv::testing::mox {
namespace {

namespace fx = qv::testing::dbn;

constexpr uint64_t kBlock = 512;
constexpr uint64_t kDdrBase = 0x10000000;
constexpr uint64_t kHbmBase = 0x100000000;
constexpr uint32_t kNoSymbol = ~0u;

std::string stream_name(const char* word, uint32_t v, unsigned p, unsigned s) {
  return std::string(word) + "_" + std::to_string(v) + "_" + std::to_string(p) + "_" + std::to_string(s);
}

// Builds the program piece by piece; symbols are looked up by name so a
// dropped tensor simply has no argument.
struct Writer {
  const MemCopyProgramOptions& o;
  fx::Program p;
  std::multimap<std::string, uint32_t> symbols;   // name -> its symbols (two when duplicated)
  std::vector<uint64_t> next_offset;              // per (chip, segment)
  std::map<std::string, uint32_t> length_argins;  // "len_v_p_s" -> argin
  std::map<std::string, uint32_t> uses;           // tensor name -> its arguments so far

  explicit Writer(const MemCopyProgramOptions& options) : o(options) {}

  uint64_t& offset(uint32_t v, uint32_t segment) { return next_offset[v * (kMemCopyPools + 1) + segment]; }

  void add_symbol(const std::string& name, uint32_t v, uint32_t segment, uint64_t bytes, fx::SymbolFormat format,
                  bool user) {
    if (name == o.drop_tensor) return;
    const int copies = name == o.duplicate_tensor ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      fx::Symbol s;
      s.name = name;
      s.vsnode_id = v;
      s.segment_id = segment;
      s.segment_offset = offset(v, segment);
      s.size = bytes;
      s.source_annotation = user ? fx::DbnSourceAnnotation::USER_FACING : fx::DbnSourceAnnotation::COMPILER_GENERATED;
      s.device_format = format;
      s.host_format = format;
      offset(v, segment) += (bytes + kBlock - 1) / kBlock * kBlock;
      symbols.emplace(name, static_cast<uint32_t>(p.symbols.size()));
      p.symbols.push_back(std::move(s));
    }
  }

  // HBM pools lie 256 MiB apart after the DDR segment, further when their
  // segments are larger.
  uint64_t hbm_stride() const { return std::max(uint64_t{1} << 28, std::bit_ceil(o.segment_bytes)); }
  uint64_t hbm_base() const { return std::max(kHbmBase, (kDdrBase + o.segment_bytes + kHbmBase - 1) / kHbmBase * kHbmBase); }

  void add_segments(uint32_t v) {
    fx::Vsnode node;
    node.ntiles = 4;
    fx::Segment ddr;
    ddr.vaddr = kDdrBase;
    ddr.size = o.segment_bytes;
    ddr.vsnode_id = v;
    node.segments.push_back(ddr);
    for (unsigned pool = 0; pool < kMemCopyPools; ++pool) {
      fx::Segment hbm = ddr;
      hbm.id = 1 + pool;
      hbm.vaddr = hbm_base() + pool * hbm_stride();
      hbm.size = o.segment_bytes;
      hbm.mem_location = fx::DbnMemoryLocation::HBM;
      hbm.pool_id = static_cast<uint8_t>(pool);
      node.segments.push_back(hbm);
    }
    p.vsnodes.push_back(std::move(node));
  }

  // One dynamic dimension, host attribute, length argin and pair of tensors
  // per stream; the preface function maps attribute i to dimension i and
  // output 2i + 1 to the length argin.
  void add_stream(uint32_t v, unsigned pool, unsigned s, fx::PrefaceFunc& preface) {
    const std::string attr = stream_name("S", v, pool, s);
    const auto dim = static_cast<uint64_t>(p.dimension_names.size());
    p.dimension_names.push_back(attr);
    preface.inputs.push_back(static_cast<uint32_t>(p.host_attrs.size()));
    p.host_attrs.push_back({fx::DbnHostAttrDataType::INT64, o.default_blocks, attr});
    fx::Argin len;
    len.name = stream_name("len", v, pool, s);
    len.destinations = {{0, v, 0}};
    length_argins[len.name] = static_cast<uint32_t>(p.argins.size());
    preface.outputs.push_back({fx::DbnPrefaceOutputType::DYNAMIC_DIMENSION, static_cast<uint32_t>(dim)});
    preface.outputs.push_back({fx::DbnPrefaceOutputType::ARGIN, static_cast<uint32_t>(p.argins.size())});
    p.argins.push_back(std::move(len));
    fx::SymbolFormat format;
    format.dtype = fx::DbnSymbolObjType::FP32;
    format.dims = {o.default_blocks, kBlock / 4};
    format.dynamic_dims = {dim, static_cast<uint64_t>(-1)};
    add_symbol(stream_name("hbm", v, pool, s), v, 1 + pool, o.default_blocks * kBlock, format, true);
    add_symbol(stream_name("ddr", v, pool, s), v, 0, o.default_blocks * kBlock, format, true);
  }

  void add_node_tensors(uint32_t v) {
    fx::SymbolFormat eight;
    eight.dtype = fx::DbnSymbolObjType::FP32;
    eight.dims = {2};
    add_symbol("checksum_" + std::to_string(v), v, 0, 8, eight, true);
    add_symbol("fill_value_" + std::to_string(v), v, 0, 8, eight, true);
    if (o.hbm_scratch) {
      fx::SymbolFormat block;
      block.dims = {kBlock / 4};
      add_symbol("scratch_" + std::to_string(v), v, 1, kBlock, block, false);
    }
  }

  fx::SectionCallArg arg(uint32_t symbol, fx::DbnArgAccess kind, uint32_t v) {
    fx::SectionCallArg a;
    const fx::Symbol& s = p.symbols[symbol];
    a.symbol = symbol;
    a.kind = kind;
    a.address = p.vsnodes[v].segments[s.segment_id].vaddr + s.segment_offset;
    a.argin_id_lo = static_cast<uint32_t>(p.argins.size());
    a.argin_id_hi = a.argin_id_lo + 1;
    // Named after the tensor they locate, the argument's access and the
    // tensor's use, so that a stripped program (no symbols, no schedules)
    // still tells them, and a merge, which folds argins of one name into
    // one, keeps them apart: "<tensor>_<access>_<use>_lo" and "..._hi".
    const char* access = kind == fx::DbnArgAccess::READ ? "_read_" : "_write_";
    const std::string stem = s.name + access + std::to_string(uses[s.name]++) + "_";
    for (const char* half : {"lo", "hi"}) {
      fx::Argin argin;
      argin.name = stem + half;
      argin.destinations = {{0, v, 0}};
      p.argins.push_back(std::move(argin));
    }
    return a;
  }

  // Appends an argument for every symbol named `name`: none when the tensor
  // was dropped, two when duplicated.
  void maybe_arg(std::vector<fx::SectionCallArg>& args, const std::string& name, fx::DbnArgAccess kind, uint32_t v) {
    const auto [first, last] = symbols.equal_range(name);
    for (auto it = first; it != last; ++it) args.push_back(arg(it->second, kind, v));
  }

  enum class Kind { kToHbm, kToDdr, kChecksum, kFill };

  void add_schedule(const std::string& name, Kind kind) {
    if (name == o.drop_schedule) return;
    fx::Schedule schedule;
    schedule.name = name;
    schedule.preface_func_id = 0;
    const uint32_t section = kind == Kind::kChecksum ? 1 : kind == Kind::kFill ? 2 : 0;
    for (uint32_t v = 0; v < o.chips; ++v) {
      for (unsigned pool = 0; pool < kMemCopyPools; ++pool) {
        std::vector<fx::SectionCallArg> args;
        const auto read = fx::DbnArgAccess::READ;
        const auto write = fx::DbnArgAccess::WRITE;
        if (kind == Kind::kFill) maybe_arg(args, "fill_value_" + std::to_string(v), read, v);
        for (unsigned s = 0; s < 4; ++s) {
          const std::string hbm = stream_name("hbm", v, pool, s);
          const std::string ddr = stream_name("ddr", v, pool, s);
          if (kind == Kind::kToHbm) maybe_arg(args, ddr, read, v), maybe_arg(args, hbm, write, v);
          if (kind == Kind::kToDdr) maybe_arg(args, hbm, read, v), maybe_arg(args, ddr, write, v);
          if (kind == Kind::kChecksum) maybe_arg(args, hbm, read, v);
          if (kind == Kind::kFill) maybe_arg(args, hbm, write, v);
        }
        if (kind == Kind::kChecksum) maybe_arg(args, "checksum_" + std::to_string(v), write, v);
        if (o.hbm_scratch && pool == 0) maybe_arg(args, "scratch_" + std::to_string(v), write, v);
        schedule.CallSection({section, std::move(args)});
      }
    }
    p.schedules.push_back(std::move(schedule));
  }

  fx::Program build() {
    next_offset.assign(size_t{o.chips} * (kMemCopyPools + 1), 0);
    p.sections = {{"memcopy_copy", {}}, {"memcopy_checksum", {}}, {"memcopy_fill", {}}};
    for (uint32_t v = 0; v < o.chips; ++v) add_segments(v);
    fx::PrefaceFunc preface;
    for (uint32_t v = 0; v < o.chips; ++v) {
      for (unsigned pool = 0; pool < kMemCopyPools; ++pool) {
        for (unsigned s = 0; s < 4; ++s) add_stream(v, pool, s, preface);
      }
      add_node_tensors(v);
    }
    p.preface_funcs = {std::move(preface)};
    // Declared as compiled programs declare them, so that a merge finds and
    // renumbers the function (it keeps a program's source from its first
    // function on; the merged source has the include of its own).
    p.c_functions =
        "#include <stdint.h>\n"
        "int8_t preface_0(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
        "  if (m != 2 * n) return 1;\n"
        "  for (unsigned long long i = 0; i < n; ++i) {\n"
        "    if (in[i] > 0xffffffffull) return 2;\n"
        "    out[2 * i] = in[i];\n"
        "    out[2 * i + 1] = in[i];\n"
        "  }\n"
        "  return 0;\n"
        "}\n";
    add_schedule("ddr_to_hbm", Kind::kToHbm);
    add_schedule("hbm_to_ddr", Kind::kToDdr);
    add_schedule("checksum_hbm", Kind::kChecksum);
    add_schedule("fill_hbm", Kind::kFill);
    return std::move(p);
  }
};

}  // namespace

qv::testing::dbn::Program MakeMemCopyProgram(const MemCopyProgramOptions& options) {
  return Writer(options).build();
}

void WriteMemCopyProgram(const MemCopyProgramOptions& options, const std::string& path) {
  qv::testing::dbn::WriteProgram(MakeMemCopyProgram(options), path);
}

qv::testing::dbn::Program StripProgram(qv::testing::dbn::Program program) {
  program.symbols.clear();
  for (auto& node : program.vsnodes) node.segments.clear();
  program.schedules.clear();
  program.main_schedule = {};
  return program;
}

std::string MemCopyFileName(const std::string& product, uint32_t chips, unsigned mode) {
  return "memcopy_" + product + "_" + std::to_string(chips) + "_i" + std::to_string(mode) + ".dbn";
}

}  // namespace qv::testing::mox

// The simulated device's reader of block kernels: what it finds in the
// memory-copy program, merged names included, and the DBN content it
// refuses with an error.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/zunta_runtime/src/BlockProgram.h"
#include "testing/mox_fixtures/MemCopyProgram.h"

namespace zunta_sim {
namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;

BlockProgramResult ReadProgram(const fx::Program& program) {
  fx::TempDir dir;
  const std::string path = dir.File("program.dbn");
  fx::WriteProgram(program, path);
  return read_block_program_file(path);
}

// The memory-copy program with every symbol and argin name prefixed, as a
// merge prefixes them.
fx::Program Prefixed(fx::Program p, const std::string& prefix) {
  for (auto& symbol : p.symbols) symbol.name = prefix + symbol.name;
  for (auto& argin : p.argins) argin.name = prefix + argin.name;
  return p;
}

// What the reader found of every argument of every call of `program`:
// the tensor (role, key, node) its symbol names.
void ExpectEveryArgumentFound(const fx::Program& program, const BlockProgram& read, const std::string& prefix) {
  EXPECT_EQ(read.sections, (std::map<uint32_t, BlockKernel>{{0, BlockKernel::kCopy}, {1, BlockKernel::kChecksum},
                                                            {2, BlockKernel::kFill}}));
  // Every argument of every call: per (chip, pool) 8 copy arguments in each
  // direction, 5 of a checksum call and 5 of a fill call.
  EXPECT_EQ(read.addresses.size(), size_t{2} * mx::kMemCopyPools * (8 + 8 + 5 + 5));
  const std::map<char, BlockRole> roles = {{'h', BlockRole::kHbmStream}, {'d', BlockRole::kDdrStream},
                                           {'c', BlockRole::kChecksum}, {'f', BlockRole::kFillValue}};
  for (const auto& schedule : program.schedules) {
    for (const auto& call : schedule.section_calls) {
      for (const auto& arg : call.args) {
        const auto found = read.addresses.find(arg.argin_id_lo);
        ASSERT_NE(found, read.addresses.end());
        const AddressArgin& a = found->second;
        const auto& symbol = program.symbols[arg.symbol];
        EXPECT_EQ(a.role, roles.at(symbol.name[0])) << symbol.name;
        EXPECT_EQ(a.key.prefix, prefix);
        EXPECT_EQ(a.key.vsnode, symbol.vsnode_id);
        EXPECT_EQ(a.hi_argin, arg.argin_id_hi);
        EXPECT_EQ(a.vsnode, symbol.vsnode_id);
        EXPECT_EQ(a.written, arg.kind == fx::DbnArgAccess::WRITE);
        if (a.role == BlockRole::kHbmStream || a.role == BlockRole::kDdrStream) {
          EXPECT_EQ(program.argins[a.length_argin].name, "len" + symbol.name.substr(3));
        }
      }
    }
  }
}

TEST(BlockProgramTest, FindsTheKernelsAndTheirTensorsUnderAnyPrefix) {
  for (const bool stripped : {false, true}) {
    for (const std::string prefix : {"", "m1_"}) {
      SCOPED_TRACE(prefix + (stripped ? " stripped" : ""));
      mx::MemCopyProgramOptions options;
      options.chips = 2;
      const fx::Program program = mx::MakeMemCopyProgram(options);
      const fx::Program prefixed = Prefixed(program, prefix);
      const BlockProgramResult read = ReadProgram(stripped ? mx::StripProgram(prefixed) : prefixed);
      ASSERT_EQ(read.error, "");
      // The segments of both nodes lie at the same addresses: DDR and 16
      // HBM pools; a stripped program has none.
      EXPECT_EQ(read.program.memory.size(), stripped ? 0 : size_t{1} + mx::kMemCopyPools);
      ExpectEveryArgumentFound(program, read.program, prefix);
    }
  }
}

// A stripped program is read by its argins' names: a low address argin
// without its high one, or a stream without its length, is refused.
TEST(BlockProgramTest, RefusesStrippedProgramsWithoutTheArginsTheyName) {
  const fx::Program good = mx::StripProgram(mx::MakeMemCopyProgram({}));
  const struct {
    const char* renamed;
    std::string error;
  } cases[] = {
      {"hbm_0_0_0_write_0_hi", "address argin \"hbm_0_0_0_write_0_lo\" has no \"hbm_0_0_0_write_0_hi\""},
      {"len_0_3_1", "stream has no length argin \"len_0_3_1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renamed);
    fx::Program p = good;
    int renamed = 0;
    for (auto& argin : p.argins) {
      if (argin.name == c.renamed) argin.name = "other", ++renamed;
    }
    ASSERT_EQ(renamed, 1);
    const BlockProgramResult read = ReadProgram(p);
    EXPECT_EQ(read.error, c.error);
    EXPECT_TRUE(read.program.empty());
  }
}

// An "add_f32" section's operands are its call's arguments, or in a
// stripped program the argins named after them; either way they do not hide
// the argins by which a stripped memory-copy program beside them is read (a
// session's merged program holds both).
TEST(BlockProgramTest, FindsAddSectionsBesideAStrippedMemoryCopyProgram) {
  fx::Program p = mx::StripProgram(mx::MakeMemCopyProgram({}));
  const BlockProgramResult alone = ReadProgram(p);
  ASSERT_EQ(alone.error, "");
  ASSERT_FALSE(alone.program.addresses.empty());
  const auto section = static_cast<uint32_t>(p.sections.size());
  p.sections.push_back({"add_f32", {}});
  fx::SectionCall call;
  call.section = section;
  const struct {
    const char* argin;
    fx::DbnArgAccess kind;
    uint64_t size;
  } operands[] = {{"m1_x_addf32_0_4_read_0_", fx::DbnArgAccess::READ, 16},
                  {"m1_w_addf32_0_8_read_1_", fx::DbnArgAccess::READ, 32},
                  {"m1_y_addf32_0_4_write_2_", fx::DbnArgAccess::WRITE, 16}};
  for (const auto& o : operands) {
    fx::SectionCallArg arg;
    arg.symbol = static_cast<uint32_t>(p.symbols.size());
    arg.kind = o.kind;
    arg.argin_id_lo = static_cast<uint32_t>(p.argins.size());
    arg.argin_id_hi = arg.argin_id_lo + 1;
    fx::Symbol symbol;
    symbol.name = o.argin;
    symbol.size = o.size;
    p.symbols.push_back(symbol);
    for (const char* half : {"lo", "hi"}) {
      fx::Argin argin;
      argin.name = std::string(o.argin) + half;
      p.argins.push_back(argin);
    }
    call.args.push_back(arg);
  }
  fx::Schedule schedule;
  schedule.name = "fwd";
  schedule.CallSection(call);
  p.schedules.push_back(schedule);
  for (const bool stripped : {false, true}) {
    SCOPED_TRACE(stripped ? "stripped" : "whole");
    const BlockProgramResult read = ReadProgram(stripped ? mx::StripProgram(p) : p);
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.program.sections.size(), alone.program.sections.size() + 1);
    EXPECT_EQ(read.program.sections.at(section), BlockKernel::kAddF32);
    ASSERT_EQ(read.program.addresses.size(), alone.program.addresses.size() + 3);
    for (const auto& [lo, a] : alone.program.addresses) EXPECT_TRUE(read.program.addresses.contains(lo)) << lo;
    for (const auto& arg : call.args) {
      const AddressArgin& a = read.program.addresses.at(arg.argin_id_lo);
      EXPECT_EQ(a.role, arg.kind == fx::DbnArgAccess::READ ? BlockRole::kAddend : BlockRole::kSum);
      EXPECT_EQ(a.bytes, p.symbols[arg.symbol].size);
      EXPECT_EQ(a.hi_argin, arg.argin_id_hi);
      EXPECT_EQ(a.vsnode, 0u);
    }
  }
}

TEST(BlockProgramTest, ProgramsWithoutKernelsAndMissingFilesGiveNothing) {
  fx::Program plain;
  plain.vsnodes.resize(1);
  plain.sections = {{"matmul", {}}};
  const BlockProgramResult read = ReadProgram(plain);
  EXPECT_EQ(read.error, "");
  EXPECT_TRUE(read.program.empty());
  const BlockProgramResult missing = read_block_program_file("/nonexistent/program.dbn");
  EXPECT_EQ(missing.error, "");
  EXPECT_TRUE(missing.program.empty());
}

TEST(BlockProgramTest, RefusesMalformedContent) {
  const fx::Program good = mx::MakeMemCopyProgram({});
  const std::function<void(fx::Program&)> kSymbolPastEnd = [](fx::Program& p) {
    p.schedules[0].section_calls[0].args[0].symbol = 100000;
  };
  const std::function<void(fx::Program&)> kArginPastEnd = [](fx::Program& p) {
    p.schedules[1].section_calls[3].args[1].argin_id_hi = 100000;
  };
  const std::function<void(fx::Program&)> kNoLengthArgin = [](fx::Program& p) { p.argins[0].name = "length"; };
  const std::function<void(fx::Program&)> kSharedAddressArgin = [](fx::Program& p) {
    auto& args = p.schedules[0].section_calls[0].args;
    args[1].argin_id_lo = args[0].argin_id_lo;
  };
  const struct {
    const char* name;
    std::function<void(fx::Program&)> edit;
    std::string error;
  } cases[] = {
      {"symbol past the end", kSymbolPastEnd, "a block-kernel argument names no symbol"},
      {"argin past the end", kArginPastEnd, "a block-kernel argument names no argin"},
      {"no length argin", kNoLengthArgin, "stream has no length argin \"len_0_0_0\""},
      {"one argin, two tensors", kSharedAddressArgin, "one address argin locates two tensors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Program p = good;
    c.edit(p);
    const BlockProgramResult read = ReadProgram(p);
    EXPECT_EQ(read.error, c.error);
    EXPECT_TRUE(read.program.empty());
  }
}

// Bytes that are no DBN, and the memory-copy program cut short at many
// places: each is refused or read, never read past its end.
TEST(BlockProgramTest, RefusesDamagedBytes) {
  fx::TempDir dir;
  fx::WriteProgram(mx::MakeMemCopyProgram({}), dir.File("good.dbn"));
  const std::string bytes = fx::ReadFileBytes(dir.File("good.dbn"));
  EXPECT_NE(read_block_program("not a DBN at all", 16).error, "");
  EXPECT_EQ(read_block_program_file(dir.File("good.dbn")).error, "");
  for (size_t cut = 8; cut < bytes.size(); cut += bytes.size() / 37 + 8) {
    const std::string head = bytes.substr(0, cut);
    const BlockProgramResult read = read_block_program(head.data(), head.size());
    if (!read.error.empty()) {
      EXPECT_EQ(read.error.rfind("malformed DBN: ", 0), 0u) << read.error;
    }
  }
}

}  // namespace
}  // namespace zunta_sim

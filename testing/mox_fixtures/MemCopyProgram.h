// Writes the memory-copy program "memcopy_{product}_{chips}_i{mode}.dbn" for
// tests and benchmarks: the schedules "ddr_to_hbm", "hbm_to_ddr",
// "checksum_hbm" and "fill_hbm" over four copy streams per chip and HBM pool.
//
// Per chip: a DDR segment (id 0) and 16 HBM segments (id 1 + pool, pool id
// `pool`), each `segment_bytes` long. Per (chip v, pool p, stream s): tensors "hbm_v_p_s" (HBM pool p)
// and "ddr_v_p_s" (DDR) of n 512-byte blocks, n a dynamic dimension named
// "S_v_p_s" set by the host attribute of that name through the one preface
// function, which also sets the stream's length argin "len_v_p_s" to n.
// Per chip: "checksum_v" and "fill_value_v", 8 bytes in DDR.
//
// Sections, one call per (chip, pool) in each schedule:
//   "memcopy_copy"     args ddr_v_p_0..3 (read), hbm_v_p_0..3 (write) in
//                      "ddr_to_hbm"; the other way round in "hbm_to_ddr";
//   "memcopy_checksum" args hbm_v_p_0..3 (read), checksum_v (write);
//   "memcopy_fill"     args fill_value_v (read), hbm_v_p_0..3 (write).
// Every argument's address goes through its own argin pair, named after the
// tensor, the argument's access ("read" or "write") and the tensor's use:
// "<tensor>_<access>_<use>_lo" and "..._hi", use counting the tensor's
// arguments from 0 in schedule order.
//
// The switches make the malformed programs the memory-copy code refuses.
#pragma once

#include <cstdint>
#include <string>

#include "testing/dbn_fixtures/DbnFixture.h"

namespace qv::testing::mox {

struct MemCopyProgramOptions {
  uint32_t chips = 1;
  uint64_t default_blocks = 16;   // the host attributes' default stream length
  std::string drop_schedule;      // a schedule left out, by name
  std::string drop_tensor;        // a tensor left out (its calls lose the argument)
  std::string duplicate_tensor;   // a tensor written twice under one name
  bool hbm_scratch = false;       // a compiler-generated HBM symbol in every schedule
  // The size of every segment, DDR and HBM: the room the runtime's allocator
  // has in each pool. Device memory is made only where it is written, so
  // large segments cost only what a test writes into them.
  uint64_t segment_bytes = uint64_t{1} << 26;
};

// Number of HBM pools per chip the program covers.
constexpr unsigned kMemCopyPools = 16;

qv::testing::dbn::Program MakeMemCopyProgram(const MemCopyProgramOptions& options);
void WriteMemCopyProgram(const MemCopyProgramOptions& options, const std::string& path);
// `program` as the session's stripping leaves it: no symbols, segments or
// schedules; sections and argins stay.
qv::testing::dbn::Program StripProgram(qv::testing::dbn::Program program);
// "memcopy_{product}_{chips}_i{mode}.dbn"
std::string MemCopyFileName(const std::string& product, uint32_t chips, unsigned mode);

}  // namespace qv::testing::mox

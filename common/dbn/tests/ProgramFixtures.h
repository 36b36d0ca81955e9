// Small complete programs for merge tests: memory, symbols, argins,
// sections, a schedule, generated functions and tile bitfiles that agree
// with each other, so that merges of them load.
#pragma once

#include <string>

#include "testing/dbn_fixtures/DbnFixture.h"

namespace dbn_merge::testing {

namespace fx = qv::testing::dbn;

// One vsnode of 4 tiles with a DDR Non-Input segment (2 MiB) and an HBM
// Input segment (1 MiB, pool 0); symbols "w_<tag>" (DDR) and "x_<tag>"
// (HBM); two sections; schedule "run_<tag>" calling section 0 on w_<tag>;
// argin function 1 and preface function 0 in the C source; every tile's
// bitfiles are as long as the program's bitfile length says (the merge
// patches them).
inline fx::Program SmallProgram(const std::string& tag) {
  fx::Program p;
  fx::Vsnode v;
  v.ntiles = 4;
  fx::Segment ddr;
  ddr.size = 2 << 20;
  ddr.id = 0;
  ddr.agcu_mask = 0x3;
  ddr.mem_location = fx::DbnMemoryLocation::DDR;
  ddr.mem_type = fx::DbnMemoryType::NON_INPUT;
  fx::Segment hbm;
  hbm.size = 1 << 20;
  hbm.id = 1;
  hbm.agcu_mask = 0x4;
  hbm.mem_location = fx::DbnMemoryLocation::HBM;
  hbm.mem_type = fx::DbnMemoryType::INPUT;
  v.segments = {ddr, hbm};
  p.vsnodes = {v};

  fx::SymbolFormat format{fx::DbnSymbolObjType::FP32, fx::DbnMemoryLayout::RM, {16, 16}, {0, 1}, {}};
  fx::Symbol w;
  w.name = "w_" + tag;
  w.size = 1024;
  w.segment_id = 0;
  w.host_format = format;
  w.device_format = format;
  w.host_offset = {0, 0};
  fx::Symbol x = w;
  x.name = "x_" + tag;
  x.size = 256;
  x.segment_id = 1;
  p.symbols = {w, x};

  p.argins = {{"a_" + tag + "_lo", fx::DbnArginObjectType::UINT32, fx::DbnArginAnnotation::NONE, 0, {{1, 0, 0}}},
              {"a_" + tag + "_hi", fx::DbnArginObjectType::UINT32, fx::DbnArginAnnotation::NONE, 0, {{0, 0, 1}}}};
  p.sections = {{"s0_" + tag, {0}}, {"s1_" + tag, {1}}};
  fx::Schedule run;
  run.name = "run_" + tag;
  fx::SectionCall call;
  call.section = 0;
  call.args = {{0, fx::DbnArgAccess::READ, 0, 0, 1, 16, std::nullopt}};
  run.CallSection(call);
  p.schedules = {run};
  p.c_functions = "#include <stdint.h>\nint32_t argin_1(void) { return 1; }\nint8_t preface_0(void) { return 1; }\n";
  for (int t = 0; t < 4; ++t) p.tiles.push_back(fx::Tile{{"bits0_" + tag, "bits1_" + tag}});
  p.bitfile_length = ("bits0_" + tag).size();
  p.graph_timeout_sec = 10;
  return p;
}

}  // namespace dbn_merge::testing

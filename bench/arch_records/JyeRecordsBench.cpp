// Build and Parse of the jye top-level configuration records of a pattern
// compute unit (pcu_config_struct, 8,866 bits) and of an AGCU
// (AGCU_Config_struct, 46,608 bits) against memcpy of the same image measured
// in the same run, in nanoseconds per bit; also counts the heap allocations
// of Build, Parse and Walk, which must be zero.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/NsPerBitReporter.h"
#include "bench/common/RecordCases.h"
#include "compiler/arch_spec/gen/JyeConfig"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::bench::NsPerBitReporter reporter(1);
  const std::vector<qv::bench::RecordCases> records = {
      qv::bench::RegisterRecordCases<qv::spec::jye::pcu_config_struct>("jye::pcu_config_struct", reporter),
      qv::bench::RegisterRecordCases<qv::spec::jye::AGCU_Config_struct>("jye::AGCU_Config_struct", reporter),
  };
  return qv::bench::RunRecordCases(records, reporter);
}

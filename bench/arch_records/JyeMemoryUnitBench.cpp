// Build and Parse of the jye memory unit's top-level configuration record
// (pmu_config_struct, 21,865 bits) against memcpy of the same image measured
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
      qv::bench::RegisterRecordCases<qv::spec::jye::pmu_config_struct>("jye::pmu_config_struct", reporter),
  };
  return qv::bench::RunRecordCases(records, reporter);
}

// Build and Parse of generation jy's top-level configuration records of the
// memory unit (pmu_config_struct, 19,657 bits), the compute unit
// (pcu_config_struct, 9,793 bits) and the address-generation-and-coalescing
// unit (AGCU_Config_struct, 33,744 bits), each against memcpy of its own
// image measured in the same run, in nanoseconds per bit; also counts the
// heap allocations of Build, Parse and Walk, which must be zero.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/NsPerBitReporter.h"
#include "bench/common/RecordCases.h"
#include "compiler/arch_spec/gen/JyConfig"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::bench::NsPerBitReporter reporter(1);
  const std::vector<qv::bench::RecordCases> records = {
      qv::bench::RegisterRecordCases<qv::spec::jy::pmu_config_struct>("jy::pmu_config_struct", reporter),
      qv::bench::RegisterRecordCases<qv::spec::jy::pcu_config_struct>("jy::pcu_config_struct", reporter),
      qv::bench::RegisterRecordCases<qv::spec::jy::AGCU_Config_struct>("jy::AGCU_Config_struct", reporter),
  };
  return qv::bench::RunRecordCases(records, reporter);
}

// Build and Parse of the qo top-level configuration records of the memory
// unit (pmu_config_struct, 20,583 bits), the compute unit (pcu_config_struct,
// 8,854 bits) and the address-generation-and-coalescing unit
// (AGCU_Config_struct, 35,180 bits), each against memcpy of its own image
// measured in the same run, in nanoseconds per bit; also counts the heap
// allocations of Build, Parse and Walk, which must be zero.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/NsPerBitReporter.h"
#include "bench/common/RecordCases.h"
#include "compiler/arch_spec/gen/QoConfig"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::bench::NsPerBitReporter reporter(1);
  const std::vector<qv::bench::RecordCases> records = {
      qv::bench::RegisterRecordCases<qv::spec::qo::pmu_config_struct>("qo::pmu_config_struct", reporter),
      qv::bench::RegisterRecordCases<qv::spec::qo::pcu_config_struct>("qo::pcu_config_struct", reporter),
      qv::bench::RegisterRecordCases<qv::spec::qo::AGCU_Config_struct>("qo::AGCU_Config_struct", reporter),
  };
  return qv::bench::RunRecordCases(records, reporter);
}

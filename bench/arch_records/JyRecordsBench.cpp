// Build and Parse of generation jy's largest top-level configuration record,
// the address-generation-and-coalescing unit (AGCU_Config_struct, 33,744
// bits), against memcpy of the same image measured in the same run, in
// nanoseconds per bit; also counts the heap allocations of Build, Parse and
// Walk, which must be zero.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/NsPerBitReporter.h"
#include "bench/common/RecordCases.h"
#include "compiler/arch_spec/gen/JyConfig"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::bench::NsPerBitReporter reporter(1);
  const std::vector<qv::bench::RecordCases> records = {
      qv::bench::RegisterRecordCases<qv::spec::jy::AGCU_Config_struct>("jy::AGCU_Config_struct", reporter),
  };
  return qv::bench::RunRecordCases(records, reporter);
}

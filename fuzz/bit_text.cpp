// Configuration bit text ("0"/"1" characters, anything else folded by its
// code) read back into leaf fields, packed arrays and generated configuration
// records. The first byte picks the construct; the rest is the text, read
// field after field from position 0 until it is used up (a text too short for
// the last field is a check failure, which ends the input).
#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler/arch_spec/Constructs"
#include "compiler/arch_spec/gen/QoConfig"
#include "qvbase/sys/FuzzEscape"

namespace {

template <typename Construct>
void read_all(const std::string& text) {
  Construct construct;
  std::size_t pos = 0;
  do {
    construct.Parse(text, &pos);
    std::string dump;
    construct.ToString(0, &dump);
  } while (pos < text.size());
  qv::spec::ConfigBuilder image;
  construct.Build(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  qv::fuzz::run_escapable([&] {
    using namespace qv::spec;
    qv::spec::BaseConstruct::external_storage_.clear();
    switch (data[0] % 8) {
      case 0: read_all<BitsInteger<1>>(text); break;
      case 1: read_all<BitsInteger<13>>(text); break;
      case 2: read_all<BitsInteger<64>>(text); break;
      case 3: read_all<PackedArray<3, 5>>(text); break;
      case 4: read_all<PackedArray<134, 1>>(text); break;
      case 5: read_all<ArrayLE<3, PackedArray<52, 1>>>(text); break;
      case 6: read_all<qo::pmu_scratchpad_struct>(text); break;
      default: read_all<qo::pmu_config_struct>(text); break;
    }
  });
  return 0;
}

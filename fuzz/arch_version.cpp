// Architecture names as tools receive them on the command line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler/arch_spec/ArchVersion"
#include "qvbase/sys/FuzzEscape"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  qv::fuzz::run_escapable([&] {
    std::string error;
    const qv::spec::ArchVersion version = qv::spec::ArchVersion::expect_parse(name, error);
    (void)version.validate();
    (void)version.to_string();
    (void)version.to_product_name_string();
    (void)version.to_code_name_string();
    // The form that ends the process on a name it cannot read.
    (void)qv::spec::ArchVersion::parse(name);
  });
  return 0;
}

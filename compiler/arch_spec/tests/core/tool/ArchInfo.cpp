// arch_info <name>: parses an architecture name as a tool's "--arch" option
// would, fixes the process's generation and prints the known versions with
// their product and code names.
#include <cstdio>
#include <string>

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/ArchVersion"
#include "qvbase/strings/FormatAdapters"

int main(int argc, char** argv) {
  using qv::spec::ArchSpec;
  using qv::spec::ArchVersion;
  if (argc != 2) {
    std::fputs("usage: arch_info <architecture name>\n", stderr);
    return 2;
  }
  // An unknown name ends the process with the library's own message.
  const ArchVersion version = ArchVersion::parse(argv[1]);
  ArchSpec::set_arch(version);
  ArchSpec::get();
  const ArchVersion& selected = qv::spec::arch_version();
  std::fputs(qv::format("selected {}: version {}, code name {}\n", selected, selected.to_string(),
                        selected.to_code_name_string())
                 .c_str(),
             stdout);
  std::fputs("known versions:\n", stdout);
  for (const auto& [known, code] : ArchVersion::version_to_code_name_) {
    const std::string product = known.to_product_name_string();
    std::fputs(qv::format("  {} {} {}{}\n", known.to_string(), product.empty() ? "-" : product, code,
                          known.validate() ? "" : " (unsupported)")
                   .c_str(),
               stdout);
  }
  return 0;
}

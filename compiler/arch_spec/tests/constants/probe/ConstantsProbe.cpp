// arch_spec_constants_probe: prints architecture constants, features and
// constraints of a chosen product, for tests and for checking values by hand.
//
//   arch_spec_constants_probe <product> <name>...   one value per line
//   arch_spec_constants_probe --list                every name
//
// The product is a product name ("qv1" to "qv4", any letter case). A name
// that the product's generation does not answer ends the process with the
// library's own report, as it would for any caller.
#include <cstdio>
#include <string>

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/ArchVersion"
#include "compiler/arch_spec/tests/constants/probe/ProbeTable.h"

int main(int argc, char** argv) {
  using namespace qv::spec;
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (std::string_view name : probe::AllNames()) std::printf("%.*s\n", int(name.size()), name.data());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <product> <name>...\n       %s --list\n", argv[0], argv[0]);
    return 2;
  }
  ArchSpec::set_arch(ArchVersion::parse(argv[1]));
  for (int i = 2; i < argc; ++i) {
    std::string_view name = argv[i];
    std::optional<std::string> text = probe::PrintConstant(*arch_constants(), name);
    if (!text) text = probe::PrintFeature(*arch_features(), name);
    if (!text) text = probe::PrintConstraint(*arch_constraints(), name);
    if (!text) {
      std::fprintf(stderr, "unknown name: %s\n", argv[i]);
      return 2;
    }
    std::printf("%s\n", text->c_str());
    std::fflush(stdout);
  }
  return 0;
}

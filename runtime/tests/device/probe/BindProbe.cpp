// Binds the device runtime for the target version given as the one argument
// ("major.minor.patch") and prints "bound" when the binding returned. The
// binding tests run it with a library search path of their choosing.
#include <cstdio>

#include "runtime/src/lib/device/CompatibleZuntaRuntime"

int main(int argc, char** argv) {
  int major = 0, minor = 0, patch = 0;
  if (argc != 2 || std::sscanf(argv[1], "%d.%d.%d", &major, &minor, &patch) != 3) {
    std::fprintf(stderr, "usage: %s major.minor.patch\n", argv[0]);
    return 2;
  }
  auto rt = kivo::runtime::utils::get_compatible_zunta_runtime({major, minor, patch});
  std::printf("bound\n");
  return rt ? 0 : 3;
}

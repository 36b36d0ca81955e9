// The reader pass of runtime start-up: open a DBN and read what the runtime
// builds its schedules and symbols from. Benchmarks time it as a peer of
// start-up, and against itself at other program sizes.
#pragma once

#include <cstddef>
#include <string>

#include "kivo/dbn_api/KivoDbnApi"

namespace qv::bench {

// Opens `path`, reads the schedules and the device and host symbol
// properties, and returns how many of each there were in all.
inline size_t ReaderPass(const std::string& path) {
  kivo::dbn_api::KivoDbnApi dbn(path);
  auto schedules = dbn.get_dbn_schedules();
  auto symbols = dbn.get_device_symbol_properties();
  auto host = dbn.get_host_symbol_properties();
  return schedules.size() + symbols.size() + host.size();
}

}  // namespace qv::bench

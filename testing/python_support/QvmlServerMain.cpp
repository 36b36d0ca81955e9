// qvml-test-server: a management service for the Python module's tests,
// answering the platform name and the memory sizes of one chip on a unix
// socket (what the tests put into QVML_SERVER). Like the platform's service
// it owns the device: it serves the simulated device's memory as one machine
// per job to the processes of its user that name its socket (see
// platform/zunta_runtime/src/MachineHost.h), so the processes of a job share
// the device's memory as they do on hardware, and a process outside a job
// has a machine of its own.
//
//   qvml-test-server <unix socket path> <platform name> <DDR GiB> <HBM GiB>
//
// Prints "ready" once listening and serves until its standard input closes.
// Exits 2 on a malformed command line and 3 when the socket or the machine
// cannot be served.
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "platform/zunta_runtime/src/MachineHost.h"
#include "platform/zunta_runtime/src/MachineMapping.h"
#include "testing/qvml_server/QvmlInventory.h"
#include "testing/qvml_server/QvmlTestServer.h"

namespace inv = qv::testing::qvml_inventory;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: qvml-test-server <unix socket path> <platform name> <DDR GiB> <HBM GiB>\n";
    return 2;
  }
  uint64_t ddr_gib = 0;
  uint64_t hbm_gib = 0;
  try {
    ddr_gib = std::stoull(argv[3]);
    hbm_gib = std::stoull(argv[4]);
  } catch (const std::exception&) {
    std::cerr << "qvml-test-server: sizes must be numbers of GiB\n";
    return 2;
  }
  auto server = qv::testing::QvmlTestServer::start_on_unix_socket(argv[1]);
  if (server == nullptr) return 3;
  std::string why;
  const auto machine = zunta_sim::MachineHost::start(argv[1], zunta_sim::kDefaultDataBytes, &why);
  if (machine == nullptr) {
    std::cerr << "qvml-test-server: cannot serve the device's memory: " << why << "\n";
    return 3;
  }
  server->answer(inv::platform_info(argv[2]));
  server->answer(inv::uniform_inventory(1, 1, 1, ddr_gib * inv::kGiB, hbm_gib == 0 ? 0 : 1, hbm_gib * inv::kGiB));
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// qvml-test-server: a management service for the Python module's tests,
// answering the platform name and the memory sizes of one chip on a unix
// socket (what the tests put into QVML_SERVER).
//
//   qvml-test-server <unix socket path> <platform name> <DDR GiB> <HBM GiB>
//
// Prints "ready" once listening and serves until its standard input closes.
// Exits 2 on a malformed command line and 3 when the socket cannot be served.
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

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
  server->answer(inv::platform_info(argv[2]));
  server->answer(inv::uniform_inventory(1, 1, 1, ddr_gib * inv::kGiB, hbm_gib == 0 ? 0 : 1, hbm_gib * inv::kGiB));
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

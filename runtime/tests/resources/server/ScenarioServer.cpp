// A scripted management service in a process of its own, for the tests of the
// architecture choice and memory sizes: those link libKivoRuntime, whose copy
// of the schema must be the only one in their process.
//
// Usage: qvml_scenario_server <unix socket path> <scenario>
// Prints "ready" once listening and serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "testing/qvml_server/QvmlInventory.h"
#include "testing/qvml_server/QvmlTestServer.h"

namespace inv = qv::testing::qvml_inventory;
using inv::kGiB;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto server = qv::testing::QvmlTestServer::start_on_unix_socket(argv[1]);
  if (server == nullptr) return 3;
  const std::string scenario = argv[2];
  using qv::testing::QvmlCall;
  if (scenario == "qv3") {
    server->answer(inv::platform_info("Stackform QV3-16"));
    server->answer(inv::uniform_inventory(2, 2, 2, 64 * kGiB, 4, 64 * kGiB));
  } else if (scenario == "qv2") {
    server->answer(inv::platform_info("Stackform QV2-8"));
    server->answer(inv::uniform_inventory(1, 1, 2, 512 * kGiB, 0, 0));
  } else if (scenario == "lowercase") {
    server->answer(inv::platform_info("stackform qv3-16"));
  } else if (scenario == "platform-fails") {
    server->fail(QvmlCall::kGetSystemPlatformInfo, grpc::StatusCode::UNAVAILABLE, "down");
  } else if (scenario == "inventory-fails") {
    server->answer(inv::platform_info("Stackform QV4-16"));
    server->fail(QvmlCall::kGetStaticResource, grpc::StatusCode::UNAVAILABLE, "down");
  } else if (scenario == "unequal") {
    server->answer(inv::platform_info("Stackform QV3-8"));
    server->answer(inv::make_inventory(
        {{0, ::qvml::v4::PRESENT, "x0",
          {{0, ::qvml::v4::PRESENT, {{0, {{64 * kGiB}}}}, {{0, 16 * kGiB}}},
           {1, ::qvml::v4::PRESENT, {{0, {{32 * kGiB}}}}, {{0, 32 * kGiB}}}}}}));
  } else if (scenario == "absent-lvu") {
    server->answer(inv::platform_info("Stackform QV3-8"));
    server->answer(inv::make_inventory(
        {{0, ::qvml::v4::PRESENT, "x0",
          {{0, ::qvml::v4::PRESENT, {{0, {{64 * kGiB}}}}, {}}, {1, ::qvml::v4::ABSENT, {}, {}}}}}));
  } else if (scenario == "ddr-wraps") {
    // Two LVUs whose DIMM sizes agree only modulo 2^64: the first one's DIMMs
    // add up past what 64 bits hold.
    constexpr uint64_t kHalf = uint64_t{1} << 63;
    server->answer(inv::platform_info("Stackform QV3-8"));
    server->answer(inv::make_inventory(
        {{0, ::qvml::v4::PRESENT, "x0",
          {{0, ::qvml::v4::PRESENT, {{0, {{kHalf}, {kHalf}, {64 * kGiB}}}}, {}},
           {1, ::qvml::v4::PRESENT, {{0, {{64 * kGiB}}}}, {}}}}}));
  } else {
    return 4;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

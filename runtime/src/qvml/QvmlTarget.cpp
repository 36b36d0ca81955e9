#include "runtime/src/qvml/QvmlTarget.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kivo::runtime::qvml_client {

std::string qvml_server_target(const char* server_env, const char* socket_path) {
  if (server_env != nullptr && server_env[0] != '\0') return server_env;
  // Only a live socket counts: a stale regular file left at the path must not
  // send every query into a connect error when the TCP port would answer.
  struct stat info {};
  if (socket_path != nullptr && ::stat(socket_path, &info) == 0 && S_ISSOCK(info.st_mode)) {
    return std::string("unix://") + socket_path;
  }
  return kQvmlLoopbackTarget;
}

std::string qvml_server_target() {
  return qvml_server_target(std::getenv(kQvmlServerEnv), kQvmlSocketPath);
}

}  // namespace kivo::runtime::qvml_client

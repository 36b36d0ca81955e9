// Where the runtime reaches the platform's management service.
#pragma once

#include <string>

namespace kivo::runtime::qvml_client {

// Environment variable that names the service's gRPC target outright.
inline constexpr const char* kQvmlServerEnv = "QVML_SERVER";
// The daemon's unix socket, used when it exists and nothing else is named.
inline constexpr const char* kQvmlSocketPath = "/var/qvml.sock";
// Last resort: the daemon's port on the local host.
inline constexpr const char* kQvmlLoopbackTarget = "127.0.0.1:50053";

// The target for this process: `QVML_SERVER` when set and not empty, else
// "unix://" and the daemon's socket when that path is a socket, else the
// loopback port. Reads the environment and the file system on every call.
std::string qvml_server_target();

// The same choice from explicit inputs. `server_env` is the value of
// `QVML_SERVER` (null when unset); `socket_path` is an absolute path.
std::string qvml_server_target(const char* server_env, const char* socket_path);

}  // namespace kivo::runtime::qvml_client

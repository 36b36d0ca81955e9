// How a process of the simulated device finds the machine it shares with the
// other processes of its job: the management-service stand-in that
// `QVML_SERVER` names (its unix socket, "unix://PATH" or "unix:PATH") hands
// out the machine's memory, a file descriptor, on an abstract unix socket
// named after that path (machine_socket_name): the machine of this process's
// job (MachineJoin.h), or one of its own outside a job. Both ends check that
// the other runs as the same user.
//
//   std::string why;
//   std::optional<MachineMapping> machine = join_machine(std::getenv("QVML_SERVER"), &why);
//   if (!machine && !why.empty()) ...  // a machine answered but cannot be used
#pragma once

#include <optional>
#include <string>

#include "platform/zunta_runtime/src/MachineMapping.h"

namespace zunta_sim {

// The path of the unix socket a gRPC target names; empty for other targets
// (TCP, abstract sockets) and for none.
std::optional<std::string> unix_socket_path(const char* target);

// The machine of the stand-in at `target`. Empty with `why` empty when there
// is none to join (no target, another kind of target, nothing listening, an
// older stand-in without a machine); empty with the reason in `why` when one
// answered and cannot be used.
std::optional<MachineMapping> join_machine(const char* target, std::string* why);

}  // namespace zunta_sim

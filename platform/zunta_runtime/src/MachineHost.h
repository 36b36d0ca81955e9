// The serving end of the simulated machine, run by the management-service
// stand-in: it owns the machine's memory, an anonymous memfd (nothing in
// /dev/shm; freed when the last process holding it ends, however it ends),
// and hands it to each process of the user it runs as that connects to the
// abstract socket named after the stand-in's gRPC socket.
//
// A process stays connected while it uses the machine, and its end closes
// the connection however it ends. When the last one is gone the host wipes
// the machine before it lets another process in: each job, like each
// process before machines were shared, starts from zeroed memory, and the
// memory a job wrote goes back to the system when it ends.
//
//   std::string why;
//   auto host = MachineHost::start("/tmp/x/qvml.sock", kDefaultDataBytes, &why);
//   if (host == nullptr) ... why ...
//   // serves from its own thread until destroyed
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/zunta_runtime/src/MachineLayout.h"

namespace zunta_sim {

// Whether a connecting peer may have the machine: only processes of the
// user the stand-in runs as; another user's process could read and write
// every job's device memory.
bool peer_may_join(const ucred& peer, uid_t own);

class MachineHost {
 public:
  // Serves a machine of at most `data_bytes` (less where the system refuses
  // to map that much) for the gRPC socket at `grpc_socket_path`, which must
  // exist. Null with the reason in `why` when it cannot.
  static std::unique_ptr<MachineHost> start(const std::string& grpc_socket_path, uint64_t data_bytes, std::string* why);
  ~MachineHost();
  MachineHost(const MachineHost&) = delete;
  MachineHost& operator=(const MachineHost&) = delete;

  // The abstract name served (without its leading NUL) and the data bytes
  // of the machine.
  const std::string& socket_name() const { return name_; }
  uint64_t data_bytes() const { return layout_.data_bytes(); }

 private:
  MachineHost(int memory, int listener, int stop, std::string name, const MachineLayout& layout);
  void serve();
  // Hands the memory to a new connection; false when it may not have it or
  // has gone.
  bool answer(int connection) const;
  void wipe() const;

  const int memory_;    // the memfd
  const int listener_;  // the abstract socket
  const int stop_;      // an eventfd: readable once the host is being destroyed
  const std::string name_;
  const MachineLayout layout_;
  std::thread thread_;
};

}  // namespace zunta_sim

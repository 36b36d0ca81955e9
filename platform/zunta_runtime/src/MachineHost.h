// The serving end of the simulated machines, run by the management-service
// stand-in: it owns one machine per job, each an anonymous memfd (nothing in
// /dev/shm; freed when the last process holding it ends, however it ends),
// and hands it to each process of that job, of the user it runs as, that
// connects to the abstract socket named after the stand-in's gRPC socket.
// The processes of one MPI job share a machine, as they share the device on
// hardware; a process outside a job has one of its own, so that unrelated
// processes (test files run side by side) never see each other's memory.
// A client names its job in its first line (MachineJoin.h).
//
// A process stays connected while it uses the machine, and its end closes
// the connection however it ends. When a job's last process is gone the host
// wipes and drops its machine: each job, like each process before machines
// were shared, starts from zeroed memory, and the memory a job wrote goes
// back to the system when it ends.
//
//   std::string why;
//   auto host = MachineHost::start("/tmp/x/qvml.sock", kDefaultDataBytes, &why);
//   if (host == nullptr) ... why ...
//   // serves from its own thread until destroyed
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/zunta_runtime/src/MachineLayout.h"

namespace zunta_sim {

// Whether a connecting peer may have the machine: only processes of the
// user the stand-in runs as; another user's process could read and write
// every job's device memory.
bool peer_may_join(const ucred& peer, uid_t own);

class MachineHost {
 public:
  // Serves machines of at most `data_bytes` (less where the system refuses
  // to map that much) for the gRPC socket at `grpc_socket_path`, which must
  // exist. Null with the reason in `why` when it cannot.
  static std::unique_ptr<MachineHost> start(const std::string& grpc_socket_path, uint64_t data_bytes, std::string* why);
  ~MachineHost();
  MachineHost(const MachineHost&) = delete;
  MachineHost& operator=(const MachineHost&) = delete;

  // The abstract name served (without its leading NUL) and the data bytes
  // of each machine.
  const std::string& socket_name() const { return name_; }
  uint64_t data_bytes() const { return layout_.data_bytes(); }

 private:
  // A process that connected: its request is read first, then it is a
  // member of the machine `machine` names until it leaves.
  struct Connection {
    int fd;
    pid_t pid;
    std::string request;  // the bytes of its request line read so far
    std::string machine;  // empty until it joined
  };
  struct Machine {
    int memory;  // the memfd
    int members;
  };

  MachineHost(int listener, int stop, std::string name, std::string memory_name, const MachineLayout& layout);
  void serve();
  void admit();
  // False once the connection is to be closed: it left, sent no request,
  // or may not have the machine it asked for.
  bool attend(Connection& connection);
  bool read_request(Connection& connection);
  void leave(const Connection& connection);
  // The machine of `key`, made when it has no members yet; -1 when none can
  // be made.
  int machine_memory(const std::string& key);

  const int listener_;  // the abstract socket
  const int stop_;      // an eventfd: readable once the host is being destroyed
  const std::string name_;
  const std::string memory_name_;  // each machine's memfd is named after it
  const MachineLayout layout_;
  // Touched only by the serving thread.
  std::vector<Connection> connections_;
  std::map<std::string, Machine> machines_;
  uint64_t machines_made_ = 0;
  std::thread thread_;
};

}  // namespace zunta_sim

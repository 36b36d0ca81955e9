#include "platform/zunta_runtime/src/MachineHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/zunta_runtime/src/MachineJoin.h"
#include "platform/zunta_runtime/src/MachineLayout.h"
#include "platform/zunta_runtime/src/MachineMapping.h"

namespace zunta_sim {
namespace {

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The largest machine of at most `data_bytes` that this host lets a process
// map whole, with the memfd sized for it; 0 entries when none.
MachineLayout size_memory(int memory, uint64_t data_bytes) {
  for (uint64_t entries = entries_for(data_bytes); entries >= entries_for(kSmallestDataBytes) && entries != 0;
       entries /= 2) {
    const MachineLayout layout = MachineLayout::of_entries(entries);
    if (::ftruncate(memory, static_cast<off_t>(layout.total_bytes)) != 0) continue;
    void* probe = ::mmap(nullptr, layout.total_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, memory, 0);
    if (probe == MAP_FAILED) continue;
    ::munmap(probe, layout.total_bytes);
    return layout;
  }
  return MachineLayout{};
}

// Writes an empty machine's header into `memory` and seals it, so that no
// process can shrink or grow it under the others' mappings; false with the
// reason in `why`.
bool seal_machine(int memory, const MachineLayout& layout, std::string* why) {
  const MachineHeader header = machine_header(layout);
  if (::pwrite(memory, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    *why = error_text("writing the machine's header");
  } else if (::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *why = error_text("sealing the machine's memory");
  } else {
    return true;
  }
  return false;
}

// The layout of the largest machine of at most `data_bytes` this host can
// serve; 0 entries with the reason in `why` when none.
MachineLayout servable_layout(const std::string& name, uint64_t data_bytes, std::string* why) {
  const int probe = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (probe < 0) {
    *why = error_text("memfd_create");
    return MachineLayout{};
  }
  MachineLayout layout = size_memory(probe, data_bytes);
  if (layout.entries == 0) {
    *why = "no machine of at least 64 MiB can be mapped on this host";
  } else if (!seal_machine(probe, layout, why)) {
    layout = MachineLayout{};
  }
  ::close(probe);
  return layout;
}

// A memfd holding an empty machine of `layout`; -1 when none can be made.
int make_machine(const std::string& name, const MachineLayout& layout) {
  const int memory = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0) return -1;
  std::string why;
  if (::ftruncate(memory, static_cast<off_t>(layout.total_bytes)) == 0 && seal_machine(memory, layout, &why)) {
    return memory;
  }
  ::close(memory);
  return -1;
}

int listen_abstract(const std::string& name, std::string* why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = error_text("socket");
    return -1;
  }
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Another stand-in serves a machine for the same socket path.
    *why = error_text("binding the machine's socket");
  } else if (::listen(fd, SOMAXCONN) != 0) {
    *why = error_text("listen");
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

bool peer_may_join(const ucred& peer, uid_t own) { return peer.uid == own; }

std::unique_ptr<MachineHost> MachineHost::start(const std::string& grpc_socket_path, uint64_t data_bytes,
                                                std::string* why) {
  char resolved[PATH_MAX];
  if (::realpath(grpc_socket_path.c_str(), resolved) == nullptr) {
    *why = error_text("resolving the socket path");
    return nullptr;
  }
  const std::string name = machine_socket_name(resolved);
  // The memfds' names tell their holders apart in /proc: the socket name's
  // hash, which names no directory, and the machine's number.
  const std::string memory_name = "lvu-zunta-sim-machine-" + name.substr(name.rfind('/') + 1);
  const MachineLayout served = servable_layout(memory_name, data_bytes, why);
  if (served.entries == 0) return nullptr;
  const int listener = listen_abstract(name, why);
  if (listener < 0) return nullptr;
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    *why = error_text("eventfd");
    ::close(listener);
    return nullptr;
  }
  std::unique_ptr<MachineHost> host(new MachineHost(listener, stop, name, memory_name, served));
  host->thread_ = std::thread([raw = host.get()] { raw->serve(); });
  return host;
}

MachineHost::MachineHost(int listener, int stop, std::string name, std::string memory_name,
                         const MachineLayout& layout)
    : listener_(listener),
      stop_(stop),
      name_(std::move(name)),
      memory_name_(std::move(memory_name)),
      layout_(layout) {}

MachineHost::~MachineHost() {
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  for (const Connection& connection : connections_) ::close(connection.fd);
  for (const auto& [key, machine] : machines_) ::close(machine.memory);
  ::close(stop_);
  ::close(listener_);
}

namespace {

// False once the peer has closed its end; bytes it sent are read and
// dropped (a member has nothing to say).
bool still_connected(int connection) {
  char bytes[64];
  while (true) {
    const ssize_t got = ::recv(connection, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

// The machine a request asks for: its job's, or, outside a job, the
// process's own (shared only by its own connections).
std::string machine_key(const std::string& job, pid_t pid) {
  return job.empty() ? "process " + std::to_string(pid) : "job " + job;
}

// Hands `memory` over the connection: one byte with the memfd.
bool send_memory(int connection, int memory) {
  char byte = 'M';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &memory, sizeof(int));
  return ::sendmsg(connection, &message, MSG_NOSIGNAL) == 1;
}

void wipe(int memory, const MachineLayout& layout) {
  const uint64_t from = kSummaryOffset;
  (void)::fallocate(memory, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(layout.total_bytes - from));
}

}  // namespace

// One thread waits for new processes, for their requests, for members that
// leave and for the end. Members that left are counted before a request is
// answered, so a machine whose job has ended is never handed out again.
void MachineHost::serve() {
  constexpr size_t kFixed = 2;
  std::vector<pollfd> waits;
  while (true) {
    waits.assign({{listener_, POLLIN, 0}, {stop_, POLLIN, 0}});
    for (const Connection& connection : connections_) waits.push_back({connection.fd, POLLIN | POLLRDHUP, 0});
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    // Leaves first, then requests, in the order of the connections.
    std::vector<bool> keep(connections_.size(), true);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < connections_.size(); ++i) {
        Connection& connection = connections_[i];
        if (waits[kFixed + i].revents == 0 || !keep[i] || connection.machine.empty() != (pass == 1)) continue;
        keep[i] = attend(connection);
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < connections_.size(); ++i) {
      if (keep[i]) {
        if (kept != i) connections_[kept] = std::move(connections_[i]);
        ++kept;
      } else {
        ::close(connections_[i].fd);
      }
    }
    connections_.resize(kept);
    if ((waits[0].revents & POLLIN) != 0) admit();
  }
}

// A new connection, when its peer runs as this host's user; it is answered
// once its request has come.
void MachineHost::admit() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;  // the peer gave up meanwhile
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) ||
      !peer_may_join(peer, ::geteuid())) {
    ::close(fd);  // it sees the connection closed, and no memory
    return;
  }
  connections_.push_back(Connection{fd, peer.pid, {}, {}});
}

bool MachineHost::attend(Connection& connection) {
  if (!connection.machine.empty()) {
    if (still_connected(connection.fd)) return true;
    leave(connection);
    return false;
  }
  return read_request(connection);
}

bool MachineHost::read_request(Connection& connection) {
  char bytes[kJobNameLimit + 2];
  const ssize_t got = ::recv(connection.fd, bytes, sizeof(bytes), MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (got == 0) return false;
  connection.request.append(bytes, static_cast<size_t>(got));
  const JoinRequest request = read_join_request(connection.request);
  if (request.state == JoinRequest::State::kIncomplete) return true;
  if (request.state == JoinRequest::State::kRefused) return false;
  const std::string key = machine_key(request.job, connection.pid);
  const int memory = machine_memory(key);
  if (memory < 0) return false;
  Machine& machine = machines_.at(key);
  ++machine.members;
  connection.machine = key;
  if (send_memory(connection.fd, memory)) return true;
  leave(connection);
  return false;
}

int MachineHost::machine_memory(const std::string& key) {
  if (const auto found = machines_.find(key); found != machines_.end()) return found->second.memory;
  const int memory = make_machine(memory_name_ + "-" + std::to_string(++machines_made_), layout_);
  if (memory < 0) return -1;
  machines_.emplace(key, Machine{memory, 0});
  return memory;
}

// The job's last member gone, its machine goes: wiped now, for the pages
// that mappings not yet unmapped would keep, and freed with the last one.
void MachineHost::leave(const Connection& connection) {
  const auto found = machines_.find(connection.machine);
  if (found == machines_.end() || --found->second.members > 0) return;
  wipe(found->second.memory, layout_);
  ::close(found->second.memory);
  machines_.erase(found);
}

}  // namespace zunta_sim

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

// The memfd holding an empty machine, sealed so that no process can shrink
// or grow it under the others' mappings; -1 with the reason in `why`.
int make_memory(const std::string& name, uint64_t data_bytes, MachineLayout* served, std::string* why) {
  const int memory = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0) {
    *why = error_text("memfd_create");
    return -1;
  }
  const MachineLayout layout = size_memory(memory, data_bytes);
  const MachineHeader header = machine_header(layout);
  if (layout.entries == 0) {
    *why = "no machine of at least 64 MiB can be mapped on this host";
  } else if (::pwrite(memory, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    *why = error_text("writing the machine's header");
  } else if (::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *why = error_text("sealing the machine's memory");
  } else {
    *served = layout;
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
  // The memfd's name tells its holders apart in /proc: the socket name's
  // hash, which names no directory.
  const std::string memory_name = "lvu-zunta-sim-machine-" + name.substr(name.rfind('/') + 1);
  MachineLayout served;
  const int memory = make_memory(memory_name, data_bytes, &served, why);
  if (memory < 0) return nullptr;
  const int listener = listen_abstract(name, why);
  const int stop = listener < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    if (listener >= 0) {
      *why = error_text("eventfd");
      ::close(listener);
    }
    ::close(memory);
    return nullptr;
  }
  std::unique_ptr<MachineHost> host(new MachineHost(memory, listener, stop, name, served));
  host->thread_ = std::thread([raw = host.get()] { raw->serve(); });
  return host;
}

MachineHost::MachineHost(int memory, int listener, int stop, std::string name, const MachineLayout& layout)
    : memory_(memory), listener_(listener), stop_(stop), name_(std::move(name)), layout_(layout) {}

MachineHost::~MachineHost() {
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  ::close(stop_);
  ::close(listener_);
  ::close(memory_);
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

}  // namespace

// One thread waits for new processes, for members that leave and for the
// end. Members that left are counted before anyone new is let in, so the
// machine is wiped before a process of the next job maps it.
void MachineHost::serve() {
  std::vector<pollfd> waits = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
  constexpr size_t kMembers = 2;
  while (true) {
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) break;
    const bool had_members = waits.size() > kMembers;
    for (size_t i = kMembers; i < waits.size();) {
      if (waits[i].revents != 0 && !still_connected(waits[i].fd)) {
        ::close(waits[i].fd);
        waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (had_members && waits.size() == kMembers) wipe();
    if ((waits[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;  // the peer gave up meanwhile
    if (answer(connection)) {
      waits.push_back({connection, POLLIN | POLLRDHUP, 0});
    } else {
      ::close(connection);
    }
  }
  for (size_t i = kMembers; i < waits.size(); ++i) ::close(waits[i].fd);
}

void MachineHost::wipe() const {
  const uint64_t from = kSummaryOffset;
  (void)::fallocate(memory_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(layout_.total_bytes - from));
}

// One byte with the memfd, or, for a peer that may not join, nothing: it
// sees the connection closed.
bool MachineHost::answer(int connection) const {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) ||
      !peer_may_join(peer, ::geteuid())) {
    return false;
  }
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
  std::memcpy(CMSG_DATA(c), &memory_, sizeof(int));
  return ::sendmsg(connection, &message, MSG_NOSIGNAL) == 1;
}

}  // namespace zunta_sim

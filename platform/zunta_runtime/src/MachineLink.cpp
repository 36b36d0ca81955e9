#include "platform/zunta_runtime/src/MachineLink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/zunta_runtime/src/MachineJoin.h"

namespace zunta_sim {
namespace {

// A stand-in that accepted but does not answer (stopped, overloaded) must
// not hang the device's first use for ever.
constexpr int kAnswerSeconds = 10;

// Closes the descriptor it holds when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// A connected socket to the abstract name; -1 when nothing listens there.
int connect_abstract(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool same_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof(peer) &&
         peer.uid == ::geteuid();
}

// Names this process's job, whose machine it asks for.
bool send_join_request(int socket) {
  const std::string line = join_request_line(job_of_this_process());
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t now = ::send(socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) return false;
    sent += static_cast<size_t>(now);
  }
  return true;
}

// The one descriptor the stand-in sends; -1 when none came. Descriptors
// beyond the first are closed.
int receive_descriptor(int socket) {
  const timeval timeout{kAnswerSeconds, 0};
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return -1;
  int kept = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (kept < 0) {
        kept = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0 && kept >= 0) {
    ::close(kept);
    return -1;
  }
  return kept;
}

// The machine in the file the stand-in sent: a regular file that nobody can
// shrink under the mapping (a shrunk file would fault every process that
// maps it), whose header describes a machine it holds whole. The mapping
// keeps `connection` open: the stand-in counts the machine's users by them.
std::optional<MachineMapping> map_machine_file(int fd, Descriptor& connection, std::string* why) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *why = "what it sent is not a file";
    return std::nullopt;
  }
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *why = "its file is not sealed against shrinking";
    return std::nullopt;
  }
  MachineHeader header{};
  if (::pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    *why = "its header cannot be read";
    return std::nullopt;
  }
  std::string reason;
  const std::optional<MachineLayout> layout =
      read_machine_header(&header, sizeof(header), static_cast<uint64_t>(status.st_size), &reason);
  if (!layout) {
    *why = "its header is refused: " + reason;
    return std::nullopt;
  }
  return MachineMapping::map_shared(fd, *layout, connection.release(), why);
}

}  // namespace

std::optional<std::string> unix_socket_path(const char* target) {
  if (target == nullptr) return std::nullopt;
  const std::string_view text(target);
  for (const std::string_view scheme : {std::string_view("unix://"), std::string_view("unix:")}) {
    if (text.starts_with(scheme) && text.size() > scheme.size()) return std::string(text.substr(scheme.size()));
  }
  return std::nullopt;
}

std::optional<MachineMapping> join_machine(const char* target, std::string* why) {
  why->clear();
  const std::optional<std::string> path = unix_socket_path(target);
  if (!path) return std::nullopt;
  const std::optional<std::string> resolved = canonical(*path);
  if (!resolved) return std::nullopt;
  Descriptor socket(connect_abstract(machine_socket_name(*resolved)));
  if (socket.get() < 0) return std::nullopt;
  if (!same_user(socket.get())) {
    *why = "the process serving it runs as another user";
    return std::nullopt;
  }
  if (!send_join_request(socket.get())) {
    *why = "it took no request";
    return std::nullopt;
  }
  const Descriptor file(receive_descriptor(socket.get()));
  if (file.get() < 0) {
    *why = "it sent no memory";
    return std::nullopt;
  }
  return map_machine_file(file.get(), socket, why);
}

}  // namespace zunta_sim

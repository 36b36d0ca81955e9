#include "platform/zunta_runtime/src/MachineJoin.h"

#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zunta_sim {
namespace {

// The descriptor PMI_FD names, when it is a whole number.
int pmi_descriptor() {
  const char* text = std::getenv("PMI_FD");
  if (text == nullptr) return -1;
  const std::string_view digits(text);
  int fd = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (error != std::errc() || end != digits.data() + digits.size() || fd < 0) return -1;
  return fd;
}

}  // namespace

std::string job_of_this_process() {
  const int fd = pmi_descriptor();
  if (fd < 0) return "";
  // For a socket pair, as Hydra's proxy makes for each rank, the peer is
  // the process that made the pair: the proxy, for every rank.
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) || peer.pid <= 0) {
    return "";
  }
  return "pmi-proxy-" + std::to_string(peer.pid);
}

std::string join_request_line(const std::string& job) { return job + "\n"; }

JoinRequest read_join_request(std::string_view bytes) {
  JoinRequest request;
  const size_t end = bytes.find('\n');
  const std::string_view name = bytes.substr(0, end);
  for (const char c : name.substr(0, kJobNameLimit + 1)) {
    if (c <= ' ' || c > '~') {
      request.state = JoinRequest::State::kRefused;
      return request;
    }
  }
  if (name.size() > kJobNameLimit) {
    request.state = JoinRequest::State::kRefused;
  } else if (end == std::string_view::npos) {
    request.state = JoinRequest::State::kIncomplete;
  } else if (end + 1 != bytes.size()) {
    request.state = JoinRequest::State::kRefused;
  } else {
    request.state = JoinRequest::State::kRead;
    request.job = std::string(name);
  }
  return request;
}

}  // namespace zunta_sim

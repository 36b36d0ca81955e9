// Which machine a process asks the stand-in for: the processes of one MPI
// job share one machine, and a process outside a job has one of its own. A
// client names its job in one line right after it connects; the stand-in
// reads that line before it hands out any memory.
//
// A job is recognised by the process that started its ranks on this host:
// MPICH's launcher (Hydra) gives each rank a socket to its per-host proxy in
// PMI_FD, and the proxy's process id, read from that socket, is the same for
// every rank of the job and differs between jobs. A process without such a
// socket is in no job.
//
//   const std::string line = join_request_line(job_of_this_process());
//   ... host: JoinRequest request = read_join_request(bytes_so_far);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zunta_sim {

// The longest job name a request carries.
inline constexpr size_t kJobNameLimit = 128;

// The name of this process's job, "pmi-proxy-<pid>"; empty when it is in none.
std::string job_of_this_process();

// The request line for `job` (empty for none): the name and a newline.
std::string join_request_line(const std::string& job);

// What the bytes a client sent so far ask: a whole request line (the job it
// names, "" for none), not yet a whole line, or no request at all. A line
// holds at most kJobNameLimit printable ASCII characters other than a space,
// then a newline; bytes after it are refused as well, since a client sends
// nothing more.
struct JoinRequest {
  enum class State { kIncomplete, kRefused, kRead };
  State state = State::kIncomplete;
  std::string job;
};
JoinRequest read_join_request(std::string_view bytes);

}  // namespace zunta_sim

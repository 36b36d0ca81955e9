// The simulated device's memory as one machine: the page table over a
// private mapping and over a machine shared through the stand-in's host, the
// header a client reads, and the handshake between the two ends.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/zunta_runtime/src/MachineHost.h"
#include "platform/zunta_runtime/src/MachineJoin.h"
#include "platform/zunta_runtime/src/MachineLayout.h"
#include "platform/zunta_runtime/src/MachineLink.h"
#include "platform/zunta_runtime/src/MachineMapping.h"
#include "platform/zunta_runtime/src/PageTable.h"
#include "testing/support/ChildProcess.h"

namespace zunta_sim {
namespace {

constexpr uint64_t kPagesPerChunk = kChunkPages;

// A file standing for the stand-in's gRPC socket: the host names its machine
// after the file's canonical path.
class SocketStandIn {
 public:
  SocketStandIn() {
    char path[] = "/tmp/zunta-machine-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = path;
  }
  ~SocketStandIn() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string target() const { return "unix://" + path_; }

 private:
  std::string path_;
};

// One way of getting device memory: memory of this process, or a machine
// served by a host and joined as a client would join it.
struct Memory {
  std::unique_ptr<SocketStandIn> socket;
  std::unique_ptr<MachineHost> host;
  MachineMapping mapping;
};

Memory private_memory(uint64_t data_bytes) {
  return Memory{nullptr, nullptr, MachineMapping::reserve_private(data_bytes)};
}

Memory shared_memory(uint64_t data_bytes) {
  Memory m;
  m.socket = std::make_unique<SocketStandIn>();
  std::string why;
  m.host = MachineHost::start(m.socket->path(), data_bytes, &why);
  EXPECT_NE(m.host, nullptr) << why;
  if (m.host == nullptr) return m;
  std::optional<MachineMapping> joined = join_machine(m.socket->target().c_str(), &why);
  EXPECT_TRUE(joined.has_value()) << why;
  if (joined) m.mapping = std::move(*joined);
  return m;
}

struct Kind {
  const char* name;
  Memory (*make)(uint64_t data_bytes);
  bool shared;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

const Kind kKinds[] = {{"private", private_memory, false}, {"shared", shared_memory, true}};

class PageTables : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, PageTables, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(PageTables, PagesAreMadeOnWriteAndWipedForEveryUser) {
  Memory memory = GetParam().make(kSmallestDataBytes);
  ASSERT_EQ(memory.mapping.shared(), GetParam().shared);
  PageTable& table = memory.mapping.table();
  ASSERT_EQ(table.capacity(), kSmallestDataBytes / kChunkBytes);

  // Reads of pages never written, far apart and on many nodes, make nothing.
  for (uint32_t node = 0; node < 8; ++node) {
    for (uint64_t page = 0; page < 1 << 20; page += 4097) EXPECT_EQ(table.existing(node, page), nullptr);
  }
  EXPECT_EQ(table.chunks_in_use(), 0u);

  // A made page is zeros; two nodes at one address, and the two ends of the
  // address space, are distinct pages.
  const uint64_t last_page = UINT64_MAX >> kPageShift;
  for (const auto& [node, page] : {std::pair<uint32_t, uint64_t>{0, 5}, {1, 5}, {0, last_page}, {kMaxNodes - 1, 0}}) {
    std::byte* bytes = table.made(node, page);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::vector<std::byte>(bytes, bytes + kPageSize), std::vector<std::byte>(kPageSize));
    std::memset(bytes, static_cast<int>(node % 250 + page % 3 + 1), kPageSize);
  }
  EXPECT_EQ(table.existing(0, 5)[0], std::byte{1 + 2});
  EXPECT_EQ(table.existing(1, 5)[kPageSize - 1], std::byte{2 + 2});
  EXPECT_EQ(table.existing(0, 6), nullptr);  // its chunk is in use, the page is not
  EXPECT_EQ(table.page_count(0), 2u);
  EXPECT_EQ(table.page_count(1), 1u);
  EXPECT_EQ(table.made(kMaxNodes, 0), nullptr);
  EXPECT_EQ(table.existing(kMaxNodes, 0), nullptr);

  ASSERT_TRUE(memory.mapping.wipe());
  EXPECT_EQ(table.existing(0, 5), nullptr);
  EXPECT_EQ(table.page_count(0), 0u);
  EXPECT_EQ(table.chunks_in_use(), 0u);
  std::byte* again = table.made(0, 5);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], std::byte{0});
}

// A full directory refuses the next chunk, and only that: pages of chunks it
// holds can still be made and read.
TEST_P(PageTables, AFullDirectoryRefusesNewChunksOnly) {
  Memory memory = GetParam().make(kSmallestDataBytes);
  PageTable& table = memory.mapping.table();
  const uint64_t chunks = table.capacity();
  for (uint64_t c = 0; c < chunks; ++c) ASSERT_NE(table.made(3, c * kPagesPerChunk), nullptr) << c;
  EXPECT_EQ(table.made(3, chunks * kPagesPerChunk), nullptr);
  EXPECT_EQ(table.made(4, 0), nullptr);
  EXPECT_EQ(table.existing(3, chunks * kPagesPerChunk), nullptr);
  ASSERT_NE(table.made(3, 1), nullptr);  // another page of a held chunk
  EXPECT_EQ(table.page_count(3), chunks + 1);
}

// Two processes that make the same fresh pages at once, each writing its own
// bytes of them: each chunk gets one entry, and no process's bytes are lost
// to a page zeroed again by a late creator. Memory of one process stays its
// own in a forked child.
TEST_P(PageTables, PagesMadeAtOnceByTwoProcessesAreMadeOnce) {
  Memory memory = GetParam().make(kSmallestDataBytes);
  PageTable& table = memory.mapping.table();
  constexpr uint64_t kChunks = 24;
  constexpr uint64_t kPages = kChunks * kPagesPerChunk;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Each process writes the bytes at offsets of its own parity in every page.
  const auto write_half = [&](int parity) {
    char start;
    if (::read(go[0], &start, 1) != 1) return false;
    for (uint64_t page = 0; page < kPages; ++page) {
      std::byte* bytes = table.made(7, page);
      if (bytes == nullptr) return false;
      for (uint64_t i = parity; i < kPageSize; i += 512) bytes[i] = std::byte{static_cast<unsigned char>(parity + 1)};
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(write_half(1) ? 0 : 1);
  const char both[2] = {'g', 'g'};
  ASSERT_EQ(::write(go[1], both, 2), 2);
  EXPECT_TRUE(write_half(0));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(go[0]);
  ::close(go[1]);

  const bool shared = GetParam().shared;
  EXPECT_EQ(table.chunks_in_use(), kChunks);
  EXPECT_EQ(table.page_count(7), kPages);
  uint64_t own = 0, childs = 0;
  for (uint64_t page = 0; page < kPages; ++page) {
    const std::byte* bytes = table.existing(7, page);
    ASSERT_NE(bytes, nullptr);
    for (uint64_t i = 0; i < kPageSize; i += 512) {
      own += bytes[i] == std::byte{1} ? 1 : 0;
      childs += bytes[i + 1] == std::byte{2} ? 1 : 0;
    }
  }
  EXPECT_EQ(own, kPages * (kPageSize / 512));
  EXPECT_EQ(childs, shared ? kPages * (kPageSize / 512) : 0);
}

// The host wipes its machine once its last user is gone, and only then: a
// job starts from zeroed memory, while a process that joins a running job
// sees what the job wrote.
TEST(MachineHosts, WipeTheMachineWhenItsLastUserLeaves) {
  SocketStandIn socket;
  std::string why;
  const auto host = MachineHost::start(socket.path(), kSmallestDataBytes, &why);
  ASSERT_NE(host, nullptr) << why;
  const auto join = [&] {
    std::optional<MachineMapping> joined = join_machine(socket.target().c_str(), &why);
    EXPECT_TRUE(joined.has_value()) << why;
    return joined ? std::move(*joined) : MachineMapping();
  };
  const auto first_byte = [](MachineMapping& m) {
    const std::byte* page = m.table().existing(2, 9);
    return page == nullptr ? -1 : static_cast<int>(page[0]);
  };
  std::optional<MachineMapping> first(join());
  ASSERT_NE(first->table().made(2, 9), nullptr);
  first->table().made(2, 9)[0] = std::byte{42};
  std::optional<MachineMapping> second(join());
  EXPECT_EQ(first_byte(*second), 42);
  first.reset();  // one user is left
  std::optional<MachineMapping> third(join());
  EXPECT_EQ(first_byte(*third), 42);
  second.reset();
  third.reset();  // the last one leaves
  MachineMapping next_job = join();
  EXPECT_EQ(first_byte(next_job), -1);
  EXPECT_EQ(next_job.table().chunks_in_use(), 0u);
}

// The processes of one MPI job share a machine; a process outside a job,
// or of another job, has one of its own, even while the job runs. A socket
// pair made here stands for the launcher's proxy that Hydra gives each rank
// in PMI_FD: its peer is this process for every rank that holds an end.
TEST(MachineHosts, TheProcessesOfOneJobShareAMachineAndOthersHaveTheirOwn) {
  SocketStandIn socket;
  std::string why;
  const auto host = MachineHost::start(socket.path(), kSmallestDataBytes, &why);
  ASSERT_NE(host, nullptr) << why;
  int job[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, job), 0);
  // A process of the job named by `pmi_fd` (-1: in none) that joins; it
  // writes `value` into its machine unless it is 0 (and then keeps the
  // machine in `held`), and ends with the machine's byte + 1 (0: the page
  // was never made; 255: no machine).
  std::optional<MachineMapping> held;
  const auto join_as = [&](int pmi_fd, int value) {
    if (pmi_fd < 0) {
      ::unsetenv("PMI_FD");
    } else {
      ::setenv("PMI_FD", std::to_string(pmi_fd).c_str(), 1);
    }
    std::string reason;
    std::optional<MachineMapping> joined = join_machine(socket.target().c_str(), &reason);
    if (!joined || !joined->shared()) ::_exit(255);
    if (value != 0) joined->table().made(2, 9)[0] = std::byte{static_cast<unsigned char>(value)};
    const std::byte* page = joined->table().existing(2, 9);
    const int seen = page == nullptr ? 0 : static_cast<int>(page[0]) + 1;
    if (value != 0) held = std::move(joined);
    return seen;
  };
  // A rank that writes 42 and holds its machine until told to go.
  int written[2];
  int go[2];
  ASSERT_EQ(::pipe(written), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer = ::fork();
  ASSERT_NE(writer, -1);
  if (writer == 0) {
    const int seen = join_as(job[1], 42);
    char byte = static_cast<char>(seen);
    if (::write(written[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char seen_by_writer = 0;
  ASSERT_EQ(::read(written[0], &seen_by_writer, 1), 1);
  EXPECT_EQ(seen_by_writer, 43);
  // Another job's proxy is another process: the reader makes the pair itself.
  constexpr int kOtherJob = -2;
  const struct {
    const char* who;
    int pmi_fd;
    int byte_plus_one;
  } cases[] = {
      {"another rank of the job", job[0], 43},
      {"a process in no job", -1, 0},
      {"a rank of another job", kOtherJob, 0},
      {"a process whose PMI_FD is no socket", written[0], 0},
  };
  for (const auto& c : cases) {
    const qv::testing::ChildResult reader = qv::testing::RunInChild([&] {
      int other_job[2];
      if (c.pmi_fd == kOtherJob && ::socketpair(AF_UNIX, SOCK_STREAM, 0, other_job) != 0) ::_exit(254);
      ::_exit(join_as(c.pmi_fd == kOtherJob ? other_job[0] : c.pmi_fd, 0));
    });
    EXPECT_TRUE(reader.exited) << c.who;
    EXPECT_EQ(reader.exit_code, c.byte_plus_one) << c.who;
  }
  // This process, in no job either, while the job still runs.
  std::optional<MachineMapping> own = join_machine(socket.target().c_str(), &why);
  ASSERT_TRUE(own.has_value()) << why;
  EXPECT_EQ(own->table().existing(2, 9), nullptr);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The job over, a later rank of it finds its machine wiped.
  const qv::testing::ChildResult late = qv::testing::RunInChild([&] { ::_exit(join_as(job[0], 0)); });
  EXPECT_EQ(late.exit_code, 0);
  for (const int fd : {job[0], job[1], written[0], written[1], go[0], go[1]}) ::close(fd);
}

// The stand-in reads a client's first line, its job, as outside input.
TEST(MachineJoins, ARequestIsOneLineNamingAJobOrNone) {
  using State = JoinRequest::State;
  const struct {
    std::string bytes;
    State state;
    const char* job;
  } cases[] = {
      {"\n", State::kRead, ""},
      {"pmi-proxy-1234\n", State::kRead, "pmi-proxy-1234"},
      {std::string(kJobNameLimit, 'j') + "\n", State::kRead, ""},
      {"", State::kIncomplete, ""},
      {"pmi-pro", State::kIncomplete, ""},
      {std::string(kJobNameLimit, 'j'), State::kIncomplete, ""},
      {std::string(kJobNameLimit + 1, 'j'), State::kRefused, ""},
      {"a b\n", State::kRefused, ""},
      {"a\tb", State::kRefused, ""},
      {std::string("a\0b\n", 4), State::kRefused, ""},
      {"\xff\n", State::kRefused, ""},
      {"a\nb", State::kRefused, ""},
      {"a\n\n", State::kRefused, ""},
  };
  for (const auto& c : cases) {
    const JoinRequest request = read_join_request(c.bytes);
    EXPECT_EQ(request.state, c.state) << c.bytes;
    if (c.state == State::kRead && c.bytes.size() <= kJobNameLimit) {
      EXPECT_EQ(request.job, c.job) << c.bytes;
    }
  }
  EXPECT_EQ(read_join_request(join_request_line("pmi-proxy-7")).job, "pmi-proxy-7");
  EXPECT_EQ(read_join_request(join_request_line("")).state, State::kRead);
}

// What a client refuses of the header the stand-in wrote: the file is input
// from outside.
TEST(MachineHeaders, OnlyAWholeMachineOfThisLayoutIsRead) {
  const MachineLayout layout = MachineLayout::of_entries(64);
  const MachineHeader good = machine_header(layout);
  struct Case {
    const char* what;
    std::function<void(MachineHeader&)> edit;
    uint64_t file_size;
    bool read;
  } const cases[] = {
      {"as written", [](MachineHeader&) {}, layout.total_bytes, true},
      {"in a larger file", [](MachineHeader&) {}, layout.total_bytes + 1, true},
      {"in a shorter file", [](MachineHeader&) {}, layout.total_bytes - 1, false},
      {"wrong magic", [](MachineHeader& h) { h.magic[7] = '2'; }, layout.total_bytes, false},
      {"another version", [](MachineHeader& h) { h.version = 2; }, layout.total_bytes, false},
      {"other pages", [](MachineHeader& h) { h.page_shift = 12; }, layout.total_bytes, false},
      {"other chunks", [](MachineHeader& h) { h.chunk_shift = 20; }, layout.total_bytes, false},
      {"other node keys", [](MachineHeader& h) { h.node_bits = 16; }, layout.total_bytes, false},
      {"entries not a power of two", [](MachineHeader& h) { h.entries = 63; }, UINT64_MAX, false},
      {"entries beyond the largest layout", [](MachineHeader& h) { h.entries = uint64_t{1} << 40; }, UINT64_MAX, false},
      {"a total that is not the layout's", [](MachineHeader& h) { h.total_bytes -= kPageSize; }, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineHeader header = good;
    c.edit(header);
    std::string why;
    const std::optional<MachineLayout> read = read_machine_header(&header, sizeof(header), c.file_size, &why);
    EXPECT_EQ(read.has_value(), c.read) << why;
    if (read) {
      EXPECT_EQ(read->total_bytes, layout.total_bytes);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
  std::string why;
  EXPECT_FALSE(read_machine_header(&good, sizeof(good) - 1, layout.total_bytes, &why).has_value());
}

TEST(MachineLinks, TargetsWithoutAMachineLeaveTheProcessItsOwnMemory) {
  SocketStandIn unserved;
  const std::string unserved_target = unserved.target();
  EXPECT_EQ(unix_socket_path("unix:///tmp/a.sock"), std::optional<std::string>("/tmp/a.sock"));
  EXPECT_EQ(unix_socket_path("unix:relative.sock"), std::optional<std::string>("relative.sock"));
  for (const char* target : {static_cast<const char*>(nullptr), "", "127.0.0.1:50053", "unix:", "unix-abstract:x",
                             "unix:///no/such/socket", unserved_target.c_str()}) {
    SCOPED_TRACE(target == nullptr ? "(unset)" : target);
    std::string why = "stale";
    EXPECT_FALSE(join_machine(target, &why).has_value());
    EXPECT_EQ(why, "");
  }
}

// A connection to the machine's socket from another user gets no memory. As
// the test cannot become another user without the right to, it runs only
// where it can (as root).
TEST(MachineLinks, APeerOfAnotherUserGetsNoMemory) {
  ucred same{1, ::geteuid(), ::getegid()};
  ucred other = same;
  other.uid = same.uid + 1;
  EXPECT_TRUE(peer_may_join(same, ::geteuid()));
  EXPECT_FALSE(peer_may_join(other, ::geteuid()));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";

  SocketStandIn socket;
  std::string why;
  const auto host = MachineHost::start(socket.path(), kSmallestDataBytes, &why);
  ASSERT_NE(host, nullptr) << why;
  const auto received_descriptors = [&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, host->socket_name().data(), host->socket_name().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + host->socket_name().size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return -1;
    // A request for a machine of its own; one the host refused at once may
    // find the connection closed already.
    (void)::send(fd, "\n", 1, MSG_NOSIGNAL);
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd, &message, 0);
    return got <= 0 ? 0 : CMSG_FIRSTHDR(&message) != nullptr ? 1 : 0;
  };
  EXPECT_EQ(received_descriptors(), 1);  // the same user: the memory comes
  const qv::testing::ChildResult other_user = qv::testing::RunInChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(received_descriptors() == 0 ? 0 : 1);
  });
  EXPECT_TRUE(other_user.exited);
  EXPECT_EQ(other_user.exit_code, 0) << "1: a descriptor came; 3: could not change user; -1: no connection";
}

}  // namespace
}  // namespace zunta_sim

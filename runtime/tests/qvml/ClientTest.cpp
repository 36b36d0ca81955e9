// The runtime's side of the management service: where it connects, what one
// query sends, and how each kind of outcome comes back to the caller.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvbase/strings/FormatAdapters"
#include "runtime/src/qvml/QvmlChannel.h"
#include "runtime/src/qvml/QvmlQuery.h"
#include "runtime/src/qvml/QvmlTarget.h"
#include "runtime/tests/qvml/ProtobufLog.h"
#include "testing/qvml_server/QvmlInventory.h"
#include "testing/qvml_server/QvmlTestServer.h"

namespace {

namespace v4 = ::qvml::v4;
namespace client = kivo::runtime::qvml_client;
namespace inventory = qv::testing::qvml_inventory;
using google::protobuf::util::MessageDifferencer;
using qv::testing::QvmlCall;
using qv::testing::QvmlCallRecord;
using qv::testing::QvmlTestServer;

// Why a query failed, from the typed causes of its error; null when it did
// not fail that way.
template <class T>
const client::QvmlCallFailure* CallFailure(const qv::Result<T>& result) {
  // The pointer leads into the error held by `result`, so callers keep the result in a local
  // variable for as long as they use the pointer.
  return result.is_ok() ? nullptr : result.error()->template find_payload<client::QvmlCallFailure>();
}
template <class T>
const client::QvmlServiceErrors* ServiceErrors(const qv::Result<T>& result) {
  // Null for a success and for a failed gRPC call alike. Tests ask both helpers to make sure that
  // an error carries one cause and not the other.
  return result.is_ok() ? nullptr : result.error()->template find_payload<client::QvmlServiceErrors>();
}
// The printed error, for assertion messages.
template <class T>
std::string Printed(const qv::Result<T>& result) {
  return result.is_ok() ? "ok" : qv::format(*result.error());
}

// The process-wide channel is made once, on the first query of the process,
// so one scripted service serves every test that goes through it. It is
// started, named in QVML_SERVER and queried once before any test runs, and
// stays up through repeated runs of the suite.
class SharedService : public ::testing::Environment {
 public:
  // These are static so that tests can reach them without the environment object, which belongs to
  // GoogleTest after registration.
  static inline std::unique_ptr<QvmlTestServer> server;
  // Empty until SetUp has made the first query, which lets a test tell a query that was not made
  // from one that failed.
  static inline std::optional<qv::Result<v4::SystemPlatformInfo>> first_reply;
  static inline std::vector<QvmlCallRecord> first_calls;

  void SetUp() override {
    // SetUp runs again for each repetition of the suite. The run is counted before the early
    // return, because TearDown compares the count with the number of repetitions.
    ++runs_;
    if (server != nullptr) return;
    server = QvmlTestServer::start_on_loopback(0);
    ASSERT_NE(server, nullptr);
    ::setenv(client::kQvmlServerEnv, server->target().c_str(), 1);
    server->answer(inventory::platform_info("Stackform QV3-16"));
    // The variable must be set and the answer scripted before this query: it creates the channel,
    // and the channel keeps the target it was made with.
    first_reply = client::query_system_platform_info();
    // The record is copied before the reset, which clears it for the tests.
    first_calls = server->calls();
    server->reset();
  }
  void TearDown() override {
    // The server goes down after the last repetition. Stopping it earlier would leave the
    // process-wide channel pointing at a dead port, and a new server might get another one. When
    // the suite repeats forever the count is -1 and does not match.
    if (runs_ == GTEST_FLAG_GET(repeat)) server.reset();
  }

 private:
  int runs_ = 0;
};
// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] auto* const shared_service = ::testing::AddGlobalTestEnvironment(new SharedService);

// This test looks at the query made in SetUp rather than making its own, as other tests may have
// taken ids by the time it runs.
TEST(QvmlClient, FirstQueryOfTheProcessCarriesRequestIdOne) {
  ASSERT_TRUE(SharedService::first_reply.has_value());
  ASSERT_TRUE(SharedService::first_reply->is_ok()) << Printed(*SharedService::first_reply);
  EXPECT_EQ((*SharedService::first_reply)->platform_name(), "Stackform QV3-16");
  ASSERT_EQ(SharedService::first_calls.size(), 1u);
  EXPECT_EQ(SharedService::first_calls[0].request_id, 1u);
}

class QvmlSharedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so server() does not dereference
    // a null pointer there.
    ASSERT_NE(SharedService::server, nullptr);
    // Scripts and recorded calls left by an earlier test are dropped, so each test counts its own
    // calls from zero.
    server().reset();
  }
  static QvmlTestServer& server() { return *SharedService::server; }
};

TEST_F(QvmlSharedChannel, QueriesCarryConsecutiveIdsAndAFiveSecondDeadline) {
  const v4::QvmlNodeData scripted = inventory::uniform_inventory(2, 4, 2, 64 * inventory::kGiB, 4, 16 * inventory::kGiB);
  // The answers are scripted in the opposite order to the queries. Each belongs to a kind of call,
  // not to a place in a queue.
  server().answer(scripted);
  server().answer(inventory::platform_info("Stackform QV4-16"));

  const auto platform = client::query_system_platform_info();
  ASSERT_TRUE(platform.is_ok()) << Printed(platform);
  EXPECT_EQ(platform->platform_name(), "Stackform QV4-16");
  const auto resources = client::query_static_resource();
  ASSERT_TRUE(resources.is_ok()) << Printed(resources);
  EXPECT_TRUE(MessageDifferencer::Equals(*resources, scripted));

  const auto calls = server().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/qvml.v4.QVMLRPC/GetSystemPlatformInfo");
  EXPECT_EQ(calls[1].method, "/qvml.v4.QVMLRPC/GetStaticResource");
  // Id 1 went to the query made before the tests. The exact value depends on which tests ran
  // earlier, so the lower bound and the step to the next id are checked.
  EXPECT_GT(calls[0].request_id, 1u);
  EXPECT_EQ(calls[1].request_id, calls[0].request_id + 1);
  for (const QvmlCallRecord& call : calls) {
    // The remaining time means something only when a deadline was sent, so a call without one
    // stops the test here.
    ASSERT_TRUE(call.has_deadline);
    // The deadline travels as a timeout that gRPC rounds; a wide band still
    // tells five seconds from none, or from another setting.
    EXPECT_GT(call.deadline_remaining, std::chrono::seconds(4));
    EXPECT_LT(call.deadline_remaining, std::chrono::seconds(6));
  }
}

TEST_F(QvmlSharedChannel, ServiceErrorsMakeAFailedQuery) {
  v4::SystemPlatformInfo platform = inventory::platform_info("Stackform QV3-8");
  // The answer still carries a valid platform name. Error details alone are enough to turn the
  // reply into a failure.
  platform.add_error_details("platform daemon not initialised");
  platform.add_error_details("retry later");
  server().answer(platform);
  v4::QvmlNodeData resources = inventory::uniform_inventory(1, 1, 1, inventory::kGiB, 1, inventory::kGiB);
  resources.add_error_details("inventory scan failed");
  server().answer(resources);

  const auto platform_reply = client::query_system_platform_info();
  ASSERT_FALSE(platform_reply.is_ok());
  // The gRPC call itself succeeded, so the error must not look like a failed call.
  EXPECT_EQ(CallFailure(platform_reply), nullptr);
  const client::QvmlServiceErrors* platform_errors = ServiceErrors(platform_reply);
  ASSERT_NE(platform_errors, nullptr) << Printed(platform_reply);
  // The typed cause keeps the entries apart, while the printed message below joins them with
  // semicolons.
  EXPECT_EQ(platform_errors->details,
            (std::vector<std::string>{"platform daemon not initialised", "retry later"}));
  EXPECT_EQ(platform_reply.error()->messages(),
            (std::vector<std::string>{
                "management service call GetSystemPlatformInfo failed",
                "the management service reported: platform daemon not initialised; retry later"}));

  const auto resource_reply = client::query_static_resource();
  ASSERT_FALSE(resource_reply.is_ok());
  const client::QvmlServiceErrors* resource_errors = ServiceErrors(resource_reply);
  ASSERT_NE(resource_errors, nullptr) << Printed(resource_reply);
  EXPECT_EQ(resource_errors->details, std::vector<std::string>{"inventory scan failed"});
  // Messages run from the outermost context to the cause, so the front one names the call.
  EXPECT_EQ(resource_reply.error()->messages().front(), "management service call GetStaticResource failed");
}

TEST_F(QvmlSharedChannel, StatusFailuresCarryGrpcCodeAndMessage) {
  server().fail(QvmlCall::kGetSystemPlatformInfo, grpc::StatusCode::UNAVAILABLE, "daemon restarting");
  server().fail(QvmlCall::kGetStaticResource, grpc::StatusCode::PERMISSION_DENIED, "not allowed");

  const auto platform = client::query_system_platform_info();
  ASSERT_FALSE(platform.is_ok());
  // The service sent no answer at all, so there are no details it could have reported.
  EXPECT_EQ(ServiceErrors(platform), nullptr);
  const client::QvmlCallFailure* platform_failure = CallFailure(platform);
  ASSERT_NE(platform_failure, nullptr) << Printed(platform);
  // The code is kept as gRPC's number: UNAVAILABLE is 14, and PERMISSION_DENIED below is 7.
  EXPECT_EQ(platform_failure->code, 14);
  EXPECT_EQ(platform_failure->message, "daemon restarting");
  EXPECT_EQ(platform.error()->messages(),
            (std::vector<std::string>{"management service call GetSystemPlatformInfo failed",
                                      "gRPC status 14: daemon restarting"}));

  const auto resources = client::query_static_resource();
  const client::QvmlCallFailure* resource_failure = CallFailure(resources);
  ASSERT_NE(resource_failure, nullptr) << Printed(resources);
  EXPECT_EQ(resource_failure->code, 7);
  EXPECT_EQ(resource_failure->message, "not allowed");
}

TEST_F(QvmlSharedChannel, AnswersForTheRuntimeToJudgeArriveUnchanged) {
  // The client passes on names it does not know and inventories that do not
  // add up; refusing them is the runtime's business.
  server().answer(inventory::platform_info("stackform qv3-16"));
  using inventory::Dimm;
  using inventory::kGiB;
  // The two units of the first node differ in memory sizes, one module has no info, and the second
  // node is absent. Such an inventory must come through as it is.
  const v4::QvmlNodeData unequal = inventory::make_inventory({
      {.id = 0,
       .serial = "X0",
       .lvus = {{.id = 0, .ddr = {{.number = 0, .dimms = {Dimm{.size = 64 * kGiB}}}}, .hbm = {{0, 16 * kGiB}}},
                {.id = 1,
                 .ddr = {{.number = 0, .dimms = {Dimm{.size = 32 * kGiB}, Dimm{.has_info = false}}}},
                 .hbm = {{0, 8 * kGiB}}}}},
      {.id = 1, .state = v4::ABSENT, .lvus = {{.id = 0, .state = v4::UNKNOWN}}},
  });
  server().answer(unequal);

  const auto platform = client::query_system_platform_info();
  ASSERT_TRUE(platform.is_ok()) << Printed(platform);
  EXPECT_EQ(platform->platform_name(), "stackform qv3-16");
  const auto resources = client::query_static_resource();
  ASSERT_TRUE(resources.is_ok()) << Printed(resources);
  EXPECT_TRUE(MessageDifferencer::Equals(*resources, unequal));
  // Equals compares two messages and would also hold if both had the info, so the missing one is
  // checked directly.
  EXPECT_FALSE(resources->xlvu(0).lvu(1).memory().ddr_memory(0).dimm(1).has_info());
}

TEST_F(QvmlSharedChannel, AnswerThatDoesNotParseIsACallFailure) {
  // A platform name that is not UTF-8 (field 3, one byte 0xff).
  server().answer_bytes(QvmlCall::kGetSystemPlatformInfo, std::string("\x10\x05\x1a\x01\xff", 5));
  // The capture must be in place before the query, because protobuf logs the bad string while the
  // reply is being parsed.
  qvml_test::CapturedProtobufLog log;
  const auto platform = client::query_system_platform_info();
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("qvml.v4.SystemPlatformInfo.platform_name"), std::string::npos) << lines[0];
  const client::QvmlCallFailure* failure = CallFailure(platform);
  ASSERT_NE(failure, nullptr) << Printed(platform);
  // Which status gRPC picks for a reply it cannot parse is left open; it just must not be 0, which
  // means OK.
  EXPECT_NE(failure->code, 0);
}

TEST_F(QvmlSharedChannel, LaterChangesOfTheServerVariableDoNotMoveTheChannel) {
  const std::string saved = server().target();
  ::setenv(client::kQvmlServerEnv, "unix:/nonexistent/qvml.sock", 1);
  // The variable names a socket that does not exist while the query runs, so an answer proves that
  // the channel still leads to the shared server.
  server().answer(inventory::platform_info("Stackform QV1-8"));
  const auto platform = client::query_system_platform_info();
  ::setenv(client::kQvmlServerEnv, saved.c_str(), 1);
  // The variable has its old value again by now. A failing ASSERT leaves the test at once and
  // would otherwise skip the restoring.
  ASSERT_TRUE(platform.is_ok()) << Printed(platform);
  EXPECT_EQ(platform->platform_name(), "Stackform QV1-8");
}

TEST_F(QvmlSharedChannel, SlowAnswerEndsAtTheDeadlineAndIsReleased) {
  // The query blocks until its own deadline, so this test takes about five seconds.
  server().answer_slowly(QvmlCall::kGetStaticResource);
  const auto resources = client::query_static_resource();
  const client::QvmlCallFailure* failure = CallFailure(resources);
  ASSERT_NE(failure, nullptr) << Printed(resources);
  EXPECT_EQ(failure->code, 4);  // DEADLINE_EXCEEDED
  // The server lets go of the held call once the client has given up.
  EXPECT_TRUE(server().wait_for_released(1, std::chrono::seconds(30)));
}

// --- Target choice -------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/qvml-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // ASSERT macros return from the function and cannot be used in a constructor, hence the
    // exception.
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  // rmdir removes only an empty directory, so the files go first. Unlinking a name that was handed
  // out but not created fails harmlessly.
  ~TempDir() {
    for (const std::string& file : files_) ::unlink(file.c_str());
    ::rmdir(path_.c_str());
  }
  // This just forms the path and remembers it for removal; nothing is created. A file made in the
  // directory under a name not obtained here would keep the directory from being removed.
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Leaves a socket file at `path`, as a daemon that listens there would.
void make_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero, which the copy below includes.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind creates the socket file, and closing the descriptor does not remove it. Nothing listens
  // there, which is enough for a choice that looks at the file and does not connect.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(QvmlClient, TargetComesFromTheVariableThenTheSocketThenTheLoopbackPort) {
  TempDir dir;
  const std::string socket = dir.file("qvml.sock");
  make_socket_file(socket);
  const std::string regular = dir.file("not-a-socket");
  std::ofstream(regular) << "x";
  // The name is registered but no file is made, so the path stays missing.
  const std::string missing = dir.file("missing.sock");

  struct Case {
    const char* what;
    const char* env;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"variable wins over the socket", "dns:///mgmt.example:7000", socket, "dns:///mgmt.example:7000"},
      {"empty variable counts as unset", "", socket, "unix://" + socket},
      {"unset variable, socket present", nullptr, socket, "unix://" + socket},
      {"a regular file is not the daemon", nullptr, regular, "127.0.0.1:50053"},
      {"nothing there", nullptr, missing, "127.0.0.1:50053"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This overload takes the variable's value and the socket path as arguments, so the cases
    // depend neither on the environment nor on a daemon running on the machine.
    EXPECT_EQ(client::qvml_server_target(c.env, c.path.c_str()), c.expected);
  }
  EXPECT_EQ(std::string(client::kQvmlSocketPath), "/var/qvml.sock");
}

TEST(QvmlClient, TargetReadsTheVariableOnEveryCall) {
  const char* before = std::getenv(client::kQvmlServerEnv);
  // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
  // remembers that the variable was unset, which is not the same as empty.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv(client::kQvmlServerEnv, "10.0.0.9:1234", 1);
  // EXPECT rather than ASSERT, so that the test goes on to restore the variable even when a
  // comparison fails.
  EXPECT_EQ(client::qvml_server_target(), "10.0.0.9:1234");
  ::setenv(client::kQvmlServerEnv, "unix:/run/other.sock", 1);
  EXPECT_EQ(client::qvml_server_target(), "unix:/run/other.sock");
  if (saved) {
    ::setenv(client::kQvmlServerEnv, saved->c_str(), 1);
  } else {
    ::unsetenv(client::kQvmlServerEnv);
  }
}

// --- Explicit channels ---------------------------------------------------

TEST(QvmlClient, QueriesOverAUnixSocket) {
  // The directory is declared before the server and so is destroyed after it, when the server no
  // longer uses the socket.
  TempDir dir;
  auto server = QvmlTestServer::start_on_unix_socket(dir.file("qvml.sock"));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->port(), 0);
  const v4::QvmlNodeData scripted = inventory::uniform_inventory(1, 2, 4, 16 * inventory::kGiB, 2, 32 * inventory::kGiB);
  server->answer(scripted);

  // A channel passed in explicitly bypasses the process-wide one, so the query reaches this server
  // and not the shared one.
  auto channel = grpc::CreateChannel(server->target(), grpc::InsecureChannelCredentials());
  const auto resources = client::query_static_resource(channel);
  ASSERT_TRUE(resources.is_ok()) << Printed(resources);
  EXPECT_TRUE(MessageDifferencer::Equals(*resources, scripted));
  ASSERT_EQ(server->calls().size(), 1u);
  // Ids come from one counter for the whole process, so their value here depends on the tests that
  // ran before.
  EXPECT_GT(server->calls()[0].request_id, 0u);
}

TEST(QvmlClient, UnreachableServiceIsACallFailure) {
  TempDir dir;
  // dir.file() creates nothing, so no one listens at this path. The connection fails with
  // UNAVAILABLE instead of waiting for the deadline, which would give code 4.
  auto channel = grpc::CreateChannel("unix:" + dir.file("nobody.sock"), grpc::InsecureChannelCredentials());
  const auto platform = client::query_system_platform_info(channel);
  const client::QvmlCallFailure* failure = CallFailure(platform);
  ASSERT_NE(failure, nullptr) << Printed(platform);
  EXPECT_EQ(failure->code, 14);  // UNAVAILABLE
}

TEST(QvmlClient, ScriptlessCallsAndOtherCallsFailClearly) {
  auto server = QvmlTestServer::start_on_loopback(0);
  ASSERT_NE(server, nullptr);
  auto channel = grpc::CreateChannel(server->target(), grpc::InsecureChannelCredentials());
  const auto platform = client::query_system_platform_info(channel);
  const client::QvmlCallFailure* failure = CallFailure(platform);
  ASSERT_NE(failure, nullptr) << Printed(platform);
  EXPECT_EQ(failure->code, 9);  // FAILED_PRECONDITION: nothing scripted
  // The message names the method, so a test that forgot to script an answer can tell which one is
  // missing.
  EXPECT_EQ(failure->message, "no answer scripted for /qvml.v4.QVMLRPC/GetSystemPlatformInfo");
}

// --- Request ids and error texts -----------------------------------------

TEST(QvmlClient, RequestIdsAreDistinctAndConsecutiveAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  // The outer vector gets its full size before any thread starts, and each thread appends to its
  // own element, so no lock is needed.
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < kPerThread; ++i) taken[t].push_back(client::next_request_id());
    });
  }
  // All threads must have finished before their vectors are read.
  for (std::thread& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& ids : taken) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  // After sorting, a duplicate id would show as a difference of 0 and a lost one as a difference
  // of 2 or more. The first id is not checked, since earlier queries have taken some.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] + 1);
}

TEST(QvmlClient, JoinErrorsSeparatesEntriesWithSemicolons) {
  struct Case {
    std::vector<std::string> details;
    std::string joined;
  };
  // An empty entry still gets its separator, so {"", "b"} gives "; b" and the number of entries
  // stays visible.
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c"}, "a; b; c"},
      {{"", "b"}, "; b"},
  };
  for (const Case& c : cases) {
    google::protobuf::RepeatedPtrField<std::string> details(c.details.begin(), c.details.end());
    EXPECT_EQ(client::join_errors(details), c.joined);
  }
}

}  // namespace

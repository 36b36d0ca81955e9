// A scripted management service on loopback, for tests of the runtime's
// queries. It answers `GetSystemPlatformInfo` and `GetStaticResource` from a
// script (an answer, a failure status, raw bytes, or an answer that never comes
// until the client gives up) and every other call with UNIMPLEMENTED. It
// records the method path, request id and deadline of every call it receives.
//
// It listens only on 127.0.0.1 or on a unix socket.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/src/qvml/protos/qvml_rpc.pb.h"

namespace qv::testing {

struct QvmlServerImpl;

// The two calls that the server answers from its script.
enum class QvmlCall { kGetSystemPlatformInfo, kGetStaticResource };

// One call as the server saw it arrive.
struct QvmlCallRecord {
  std::string method;       // method path
  uint32_t request_id = 0;  // of the ResourceQuery of a scripted call; 0 for other calls
  bool has_deadline = false;
  std::chrono::nanoseconds deadline_remaining{0};  // time left on arrival, when has_deadline
};

class QvmlTestServer {
 public:
  // Starts a server on 127.0.0.1:`port`; port 0 lets the system choose (see
  // `port()`). Null when the port cannot be bound.
  static std::unique_ptr<QvmlTestServer> start_on_loopback(int port = 0);
  // Starts a server on a unix socket at `path` (absolute). Null on failure.
  static std::unique_ptr<QvmlTestServer> start_on_unix_socket(const std::string& path);

  // Stops the server: calls still held are cancelled first.
  ~QvmlTestServer();
  QvmlTestServer(const QvmlTestServer&) = delete;
  QvmlTestServer& operator=(const QvmlTestServer&) = delete;

  // The target a client passes to gRPC (or puts into QVML_SERVER).
  const std::string& target() const;
  // The TCP port listened on; 0 for a unix socket.
  int port() const;

  // Scripts. A script holds for every later call of its kind until replaced;
  // a call with no script fails with FAILED_PRECONDITION.
  void answer(const ::qvml::v4::SystemPlatformInfo& info);
  void answer(const ::qvml::v4::QvmlNodeData& inventory);
  // Answers with exactly these wire bytes (malformed ones included).
  void answer_bytes(QvmlCall call, std::string bytes);
  // Ends the call with this status (code other than OK).
  void fail(QvmlCall call, grpc::StatusCode code, std::string message);
  // Holds the call without answering until its client gives up (deadline or
  // cancellation) or the server stops; it then ends with CANCELLED.
  void answer_slowly(QvmlCall call);

  // Every call received so far, in order of arrival.
  std::vector<QvmlCallRecord> calls() const;
  // Waits until `count` held calls have been released, at most `timeout`.
  bool wait_for_released(std::size_t count, std::chrono::milliseconds timeout) const;
  // Forgets all scripts and records.
  void reset();

 private:
  explicit QvmlTestServer(std::unique_ptr<QvmlServerImpl> impl);

  std::unique_ptr<QvmlServerImpl> impl_;
};

}  // namespace qv::testing

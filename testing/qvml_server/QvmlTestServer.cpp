/*
 * Runs a gRPC server in the test's own process that replies from scripts the test can change while
 * it runs. The generic service makes one CallReactor per call; the reactor reads the query,
 * records the call, fetches the script for its kind and answers, fails or holds the call. The
 * test's thread and gRPC's callback threads meet in QvmlServerImpl under its mutex, while each
 * reactor guards its own ending with a second one. The server must be shut down before that shared
 * state is destroyed.
 */
#include "testing/qvml_server/QvmlTestServer.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::testing {
namespace {

// With a generic service gRPC does no dispatch by name, so these must equal the full method path a
// client sends, including the leading slash.
constexpr const char* kPlatformInfoPath = "/qvml.v4.QVMLRPC/GetSystemPlatformInfo";
constexpr const char* kStaticResourcePath = "/qvml.v4.QVMLRPC/GetStaticResource";

std::optional<QvmlCall> scripted_call_for(const std::string& method) {
  if (method == kPlatformInfoPath) return QvmlCall::kGetSystemPlatformInfo;
  if (method == kStaticResourcePath) return QvmlCall::kGetStaticResource;
  return std::nullopt;
}

// A script without a kind set is an answer of zero bytes, which protobuf reads as a message with
// every field at its default.
struct Script {
  enum class Kind { kAnswer, kFail, kSlow };
  Kind kind = Kind::kAnswer;
  std::string bytes;  // kAnswer: the serialised answer
  grpc::Status status;  // kFail
};

// A received buffer may be split over several slices, so they are joined in order. If it cannot be
// dumped, the result is empty.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

// Scripts and records, shared between the test's thread and gRPC's callback
// threads.
struct QvmlServerImpl {
  // Guards the scripts, the records and the released count. The fields from service down are set
  // while starting, before the test gets the server, and need no lock.
  mutable std::mutex mutex;
  mutable std::condition_variable released_cv;
  std::map<QvmlCall, Script> scripts;
  std::vector<QvmlCallRecord> records;
  // Counts held calls that have ended since the start or the last reset(), not those being held
  // now.
  std::size_t released = 0;

  // Declared before server so that it is destroyed after it: the server keeps a raw pointer to the
  // service registered with it.
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<grpc::Server> server;
  std::string target;
  int port = 0;
  std::string socket_path;

  void record(QvmlCallRecord record) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
  }
  // Returns a copy, so a reactor works without the lock and a script replaced meanwhile affects
  // only later calls.
  std::optional<Script> script_for(QvmlCall call) const {
    std::lock_guard lock(mutex);
    auto it = scripts.find(call);
    if (it == scripts.end()) return std::nullopt;
    return it->second;
  }
  void set_script(QvmlCall call, Script script) {
    std::lock_guard lock(mutex);
    scripts[call] = std::move(script);
  }
  void note_released() {
    {
      std::lock_guard lock(mutex);
      ++released;
    }
    released_cv.notify_all();
  }
};

namespace {

// One call from arrival to end. Unary and server-streaming calls both arrive
// here as a generic bidirectional stream of raw bytes.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // A path outside the script is recorded and ended without reading its request, hence the request
  // id of 0. For the others the read started here leads to OnReadDone, where the rest happens.
  CallReactor(QvmlServerImpl& impl, grpc::GenericCallbackServerContext* context)
      : impl_(impl), context_(context), call_(scripted_call_for(context->method())) {
    if (!call_) {
      impl_.record(arrival_record(0));
      finish_once(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    ::qvml::v4::ResourceQuery query;
    if (!ok || !query.ParseFromString(to_bytes(request_))) {
      finish_once(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no readable ResourceQuery"));
      return;
    }
    // Recorded before the script is looked up, so a call that fails for want of one still shows up
    // in calls().
    impl_.record(arrival_record(query.request_id()));

    const std::optional<Script> script = impl_.script_for(*call_);
    if (!script) {
      finish_once(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                               "no answer scripted for " + context_->method()));
      return;
    }
    switch (script->kind) {
      case Script::Kind::kFail:
        finish_once(script->status);
        return;
      case Script::Kind::kAnswer: {
        {
          // Claims the ending under the lock, as finish_once does, because StartWriteAndFinish
          // also ends the call and a reactor may be finished only once.
          std::lock_guard lock(mutex_);
          if (finished_) return;
          finished_ = true;
        }
        // Kept in a member because gRPC reads the buffer after this function has returned.
        response_ = to_buffer(script->bytes);
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
        return;
      }
      case Script::Kind::kSlow: {
        // The cancellation may arrive before or after this point. Both sides look at the other's
        // flag under the same lock, so whichever comes second releases the call: if OnCancel ran
        // first, cancelled_ is set and the release happens here; otherwise held_ is set and
        // OnCancel does it.
        std::unique_lock lock(mutex_);
        if (!cancelled_) {
          held_ = true;  // OnCancel releases it
          return;
        }
        lock.unlock();
        release();
        return;
      }
    }
  }

  // The client gave up (deadline, cancellation) or the server is stopping.
  void OnCancel() override {
    std::unique_lock lock(mutex_);
    cancelled_ = true;
    if (!held_) return;
    // finish_once takes this same mutex, which is not recursive, so holding it here would
    // deadlock.
    lock.unlock();
    release();
  }

  // gRPC calls this last, after every other reaction, so the reactor that CreateReactor allocated
  // can free itself here.
  void OnDone() override { delete this; }

 private:
  QvmlCallRecord arrival_record(uint32_t request_id) const {
    QvmlCallRecord record;
    record.method = context_->method();
    record.request_id = request_id;
    const auto deadline = context_->deadline();
    // A call without a deadline shows up as the largest time point. Subtracting the clock from
    // that would give a meaningless duration, so it is only flagged.
    record.has_deadline = deadline != std::chrono::system_clock::time_point::max();
    if (record.has_deadline) record.deadline_remaining = deadline - std::chrono::system_clock::now();
    return record;
  }

  void release() {
    // Counts the call only if this is what ended it, so that one call cannot raise the count
    // twice.
    if (finish_once(grpc::Status(grpc::StatusCode::CANCELLED, "the client gave up"))) impl_.note_released();
  }

  // Returns true to the one caller that ends the call and false to later ones. Finish is called
  // after the lock is dropped, so no reaction it triggers can meet a held mutex.
  bool finish_once(const grpc::Status& status) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return false;
      finished_ = true;
    }
    Finish(status);
    return true;
  }

  QvmlServerImpl& impl_;
  grpc::GenericCallbackServerContext* context_;
  const std::optional<QvmlCall> call_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::mutex mutex_;
  bool finished_ = false;
  bool held_ = false;
  bool cancelled_ = false;
};

class ScriptedService final : public grpc::CallbackGenericService {
 public:
  explicit ScriptedService(QvmlServerImpl& impl) : impl_(impl) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new CallReactor(impl_, context);
  }

 private:
  QvmlServerImpl& impl_;
};

std::unique_ptr<QvmlServerImpl> start(const std::string& address) {
  auto impl = std::make_unique<QvmlServerImpl>();
  impl->service = std::make_unique<ScriptedService>(*impl);
  grpc::ServerBuilder builder;
  // A port that is already taken must fail here, not be shared silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &impl->port);
  builder.RegisterCallbackGenericService(impl->service.get());
  impl->server = builder.BuildAndStart();
  // gRPC reports a nonzero port for a bound unix socket as well, so 0 means failure for both kinds
  // of address.
  if (impl->server == nullptr || impl->port == 0) return nullptr;
  return impl;
}

}  // namespace

std::unique_ptr<QvmlTestServer> QvmlTestServer::start_on_loopback(int port) {
  std::unique_ptr<QvmlServerImpl> impl = start("127.0.0.1:" + std::to_string(port));
  if (impl == nullptr) return nullptr;
  impl->target = "127.0.0.1:" + std::to_string(impl->port);
  return std::unique_ptr<QvmlTestServer>(new QvmlTestServer(std::move(impl)));
}

std::unique_ptr<QvmlTestServer> QvmlTestServer::start_on_unix_socket(const std::string& path) {
  std::unique_ptr<QvmlServerImpl> impl = start("unix:" + path);
  if (impl == nullptr) return nullptr;
  impl->target = "unix:" + path;
  // Replaces the placeholder port gRPC reported for the socket, so that port() gives 0.
  impl->port = 0;
  impl->socket_path = path;
  return std::unique_ptr<QvmlTestServer>(new QvmlTestServer(std::move(impl)));
}

QvmlTestServer::QvmlTestServer(std::unique_ptr<QvmlServerImpl> impl) : impl_(std::move(impl)) {}

QvmlTestServer::~QvmlTestServer() {
  // A deadline of now cancels held calls at once instead of waiting for them.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  // Waiting first lets the last reactors finish with the scripts and records; then the server goes
  // while its service still exists.
  impl_->server.reset();
  if (!impl_->socket_path.empty()) ::unlink(impl_->socket_path.c_str());
}

const std::string& QvmlTestServer::target() const { return impl_->target; }
int QvmlTestServer::port() const { return impl_->port; }

// The message is serialised now, so changing it afterwards does not alter the script. The overload
// taken decides which call is scripted.
void QvmlTestServer::answer(const ::qvml::v4::SystemPlatformInfo& info) {
  answer_bytes(QvmlCall::kGetSystemPlatformInfo, info.SerializeAsString());
}

void QvmlTestServer::answer(const ::qvml::v4::QvmlNodeData& inventory) {
  answer_bytes(QvmlCall::kGetStaticResource, inventory.SerializeAsString());
}

void QvmlTestServer::answer_bytes(QvmlCall call, std::string bytes) {
  Script script;
  script.kind = Script::Kind::kAnswer;
  script.bytes = std::move(bytes);
  impl_->set_script(call, std::move(script));
}

void QvmlTestServer::fail(QvmlCall call, grpc::StatusCode code, std::string message) {
  Script script;
  script.kind = Script::Kind::kFail;
  script.status = grpc::Status(code, std::move(message));
  impl_->set_script(call, std::move(script));
}

void QvmlTestServer::answer_slowly(QvmlCall call) {
  Script script;
  script.kind = Script::Kind::kSlow;
  impl_->set_script(call, std::move(script));
}

std::vector<QvmlCallRecord> QvmlTestServer::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

bool QvmlTestServer::wait_for_released(std::size_t count, std::chrono::milliseconds timeout) const {
  // The wait gives up the mutex while it sleeps, so note_released can get in. The count is tested
  // before sleeping, so calls released earlier satisfy it at once.
  std::unique_lock lock(impl_->mutex);
  return impl_->released_cv.wait_for(lock, timeout, [&] { return impl_->released >= count; });
}

// Calls being held stay held, and raise the new count when they are released later.
void QvmlTestServer::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->records.clear();
  impl_->released = 0;
}

}  // namespace qv::testing

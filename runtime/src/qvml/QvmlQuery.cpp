/*
 * Sends blocking gRPC queries to the management service and folds the outcome of each into a
 * `qv::Result`. Each query passes a lambda that calls its stub method to `blocking_query`, which
 * owns the stub, request, context and response for that one call. The overloads without a channel
 * use the process-wide one and forward to those that take it. The request id counter is the only
 * state this code keeps between calls.
 */
#include "runtime/src/qvml/QvmlQuery.h"

#include <grpcpp/client_context.h>

#include <atomic>

#include "runtime/src/qvml/QvmlChannel.h"

namespace kivo::runtime::qvml_client {
namespace {

using ::qvml::v4::QvmlNodeData;
using ::qvml::v4::QVMLRPC;
using ::qvml::v4::ResourceQuery;
using ::qvml::v4::SystemPlatformInfo;

template <class Response, class Call>
qv::Result<Response> blocking_query(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                    std::string_view method, Call call) {
  std::unique_ptr<QVMLRPC::Stub> stub = make_qvml_stub(channel);
  ResourceQuery request;
  request.set_request_id(next_request_id());
  grpc::ClientContext context;
  // gRPC takes an absolute point in time, so the deadline is worked out anew for each call.
  context.set_deadline(std::chrono::system_clock::now() + kQvmlDeadline);

  // A response that failed to parse may be half filled; it is dropped with
  // the failure, so nobody reads it.
  Response response;
  const grpc::Status status = call(*stub, &context, request, &response);
  // The status is checked before the response is looked at, since only an OK status vouches for
  // its contents.
  if (!status.ok()) {
    return qv::Error(QvmlCallFailure{static_cast<int>(status.error_code()), status.error_message()})
        .and_then("management service call {} failed", method);
  }
  if (response.error_details_size() > 0) {
    return qv::Error(QvmlServiceErrors{{response.error_details().begin(), response.error_details().end()}})
        .and_then("management service call {} failed", method);
  }
  return response;
}

}  // namespace

uint32_t next_request_id() {
  static std::atomic<uint32_t> counter{0};
  // `fetch_add` returns the old value, so the first caller gets 0 + 1 = 1. Relaxed order is
  // enough: ids must differ, but they publish no other data.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string join_errors(const std::vector<std::string>& details) {
  std::string joined;
  for (size_t i = 0; i < details.size(); ++i) {
    // The separator goes before every entry but the first: "a" and "b" give "a; b", and an empty
    // list gives an empty string.
    if (i > 0) joined += "; ";
    joined += details[i];
  }
  return joined;
}

std::string join_errors(const google::protobuf::RepeatedPtrField<std::string>& details) {
  return join_errors(std::vector<std::string>(details.begin(), details.end()));
}

qv::Result<SystemPlatformInfo> query_system_platform_info(const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return blocking_query<SystemPlatformInfo>(
      channel, "GetSystemPlatformInfo",
      [](QVMLRPC::Stub& stub, grpc::ClientContext* context, const ResourceQuery& request,
         SystemPlatformInfo* response) { return stub.GetSystemPlatformInfo(context, request, response); });
}

qv::Result<SystemPlatformInfo> query_system_platform_info() {
  return query_system_platform_info(qvml_channel());
}

qv::Result<QvmlNodeData> query_static_resource(const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return blocking_query<QvmlNodeData>(
      channel, "GetStaticResource",
      [](QVMLRPC::Stub& stub, grpc::ClientContext* context, const ResourceQuery& request,
         QvmlNodeData* response) { return stub.GetStaticResource(context, request, response); });
}

qv::Result<QvmlNodeData> query_static_resource() { return query_static_resource(qvml_channel()); }

}  // namespace kivo::runtime::qvml_client

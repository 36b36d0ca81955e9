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
QvmlReply<Response> blocking_query(const std::shared_ptr<grpc::ChannelInterface>& channel, Call call) {
  std::unique_ptr<QVMLRPC::Stub> stub = make_qvml_stub(channel);
  ResourceQuery request;
  request.set_request_id(next_request_id());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kQvmlDeadline);

  QvmlReply<Response> reply;
  const grpc::Status status = call(*stub, &context, request, &reply.response);
  if (!status.ok()) {
    reply.status_code = static_cast<int>(status.error_code());
    reply.status_message = status.error_message();
    // A response that failed to parse may be half filled; nobody may read it.
    reply.response.Clear();
  }
  return reply;
}

}  // namespace

uint32_t next_request_id() {
  static std::atomic<uint32_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string join_errors(const google::protobuf::RepeatedPtrField<std::string>& details) {
  std::string joined;
  for (int i = 0; i < details.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += details.Get(i);
  }
  return joined;
}

QvmlReply<SystemPlatformInfo> query_system_platform_info(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return blocking_query<SystemPlatformInfo>(
      channel, [](QVMLRPC::Stub& stub, grpc::ClientContext* context, const ResourceQuery& request,
                  SystemPlatformInfo* response) {
        return stub.GetSystemPlatformInfo(context, request, response);
      });
}

QvmlReply<SystemPlatformInfo> query_system_platform_info() {
  return query_system_platform_info(qvml_channel());
}

QvmlReply<QvmlNodeData> query_static_resource(const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return blocking_query<QvmlNodeData>(
      channel, [](QVMLRPC::Stub& stub, grpc::ClientContext* context, const ResourceQuery& request,
                  QvmlNodeData* response) { return stub.GetStaticResource(context, request, response); });
}

QvmlReply<QvmlNodeData> query_static_resource() { return query_static_resource(qvml_channel()); }

}  // namespace kivo::runtime::qvml_client

#include "runtime/src/qvml/QvmlChannel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "runtime/src/qvml/QvmlTarget.h"

namespace kivo::runtime::qvml_client {

std::shared_ptr<grpc::Channel> qvml_channel() {
  // Never destroyed: a static destructor would tear the channel down while
  // gRPC's own threads or another thread's query may still use it.
  static const auto* const channel = new std::shared_ptr<grpc::Channel>(
      grpc::CreateChannel(qvml_server_target(), grpc::InsecureChannelCredentials()));
  return *channel;
}

std::unique_ptr<::qvml::v4::QVMLRPC::Stub> make_qvml_stub() { return make_qvml_stub(qvml_channel()); }

std::unique_ptr<::qvml::v4::QVMLRPC::Stub> make_qvml_stub(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return std::make_unique<::qvml::v4::QVMLRPC::Stub>(channel, grpc::StubOptions());
}

}  // namespace kivo::runtime::qvml_client

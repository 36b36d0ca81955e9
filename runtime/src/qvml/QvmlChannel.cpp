#include "runtime/src/qvml/QvmlChannel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <string>
#include <utility>

#include "runtime/src/qvml/QvmlTarget.h"

namespace kivo::runtime::qvml_client {

namespace {

struct ProcessChannel {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
};

const ProcessChannel& process_channel() {
  // Never destroyed: a static destructor would tear the channel down while
  // gRPC's own threads or another thread's query may still use it.
  static const auto* const made = [] {
    std::string target = qvml_server_target();
    auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    return new ProcessChannel{std::move(target), std::move(channel)};
  }();
  return *made;
}

}  // namespace

std::shared_ptr<grpc::Channel> qvml_channel() { return process_channel().channel; }

const std::string& qvml_channel_target() { return process_channel().target; }

std::unique_ptr<::qvml::v4::QVMLRPC::Stub> make_qvml_stub() { return make_qvml_stub(qvml_channel()); }

std::unique_ptr<::qvml::v4::QVMLRPC::Stub> make_qvml_stub(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return std::make_unique<::qvml::v4::QVMLRPC::Stub>(channel, grpc::StubOptions());
}

}  // namespace kivo::runtime::qvml_client

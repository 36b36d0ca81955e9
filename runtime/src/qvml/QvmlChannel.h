// The process-wide channel to the management service and the per-query stub.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "runtime/src/qvml/protos/qvml_rpc.grpc.pb.h"

namespace kivo::runtime::qvml_client {

// The one channel of the process, created on first use (thread-safe) with
// insecure credentials on `qvml_server_target()` as it reads at that moment,
// and kept until the process ends. Later changes of `QVML_SERVER` do not move it.
std::shared_ptr<grpc::Channel> qvml_channel();

// The target that channel was made on (making it when none exists yet):
// where the queries go, for messages that tell the user where to look.
const std::string& qvml_channel_target();

// A fresh stub with default options over the process-wide channel. Queries
// take one each and drop it afterwards; the channel outlives them all.
std::unique_ptr<::qvml::v4::QVMLRPC::Stub> make_qvml_stub();

// A fresh stub with default options over the given channel.
std::unique_ptr<::qvml::v4::QVMLRPC::Stub> make_qvml_stub(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

}  // namespace kivo::runtime::qvml_client

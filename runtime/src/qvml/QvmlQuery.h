// The two blocking queries the runtime makes of the management service.
//
// Each query takes a fresh stub, the next request id and a deadline five
// seconds ahead, and comes back as a `QvmlReply`. What a failure means (fatal,
// or a warning and a default) is the caller's decision; nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/src/qvml/protos/qvml_rpc.pb.h"

namespace grpc {
class ChannelInterface;
}

namespace kivo::runtime::qvml_client {

// How long one query may take before the client gives up on it.
inline constexpr std::chrono::seconds kQvmlDeadline{5};

// The outcome of one blocking query. Either the call failed (a gRPC status
// other than OK: unreachable service, deadline passed, unimplemented call, an
// answer that does not parse, ...) and `response` is left empty, or the
// service answered. An answer with entries in `error_details` is the service
// saying the query failed; its other fields are then not to be read.
template <class Response>
struct QvmlReply {
  int status_code = 0;         // gRPC status code; 0 (OK) when the service answered
  std::string status_message;  // gRPC's message when the call failed
  Response response;           // the answer; empty when the call failed

  bool call_failed() const { return status_code != 0; }
  bool reported_errors() const { return !call_failed() && response.error_details_size() > 0; }
  bool ok() const { return !call_failed() && response.error_details_size() == 0; }
};

// The platform's model name, e.g. "Stackform QV3-16" (`GetSystemPlatformInfo`).
QvmlReply<::qvml::v4::SystemPlatformInfo> query_system_platform_info();
QvmlReply<::qvml::v4::SystemPlatformInfo> query_system_platform_info(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

// The host's hardware inventory (`GetStaticResource`).
QvmlReply<::qvml::v4::QvmlNodeData> query_static_resource();
QvmlReply<::qvml::v4::QvmlNodeData> query_static_resource(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

// The next request id of the process: 1 for the first query, then 2, 3, ...
// (wrapping after 2^32 - 1). Thread-safe.
uint32_t next_request_id();

// The entries of an `error_details` field joined with "; ".
std::string join_errors(const google::protobuf::RepeatedPtrField<std::string>& details);

}  // namespace kivo::runtime::qvml_client

// The two blocking queries the runtime makes of the management service.
//
// Each query takes a fresh stub, the next request id and a deadline five
// seconds ahead, and answers with the service's reply or an error. The error
// names the call and carries why it failed as a typed cause, so callers can
// tell the kinds apart with `qv::Error::find_payload`:
//   - `QvmlCallFailure`: the call did not complete (a gRPC status other than
//     OK: unreachable service, deadline passed, unimplemented call, an answer
//     that does not parse, ...);
//   - `QvmlServiceErrors`: the service answered, but with entries in
//     `error_details`, its way of saying that the query failed.
// What a failure means (fatal, or a warning and a default) is the caller's
// decision; nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvbase/types/Result"
#include "runtime/src/qvml/protos/qvml_rpc.pb.h"

namespace grpc {
class ChannelInterface;
}

namespace kivo::runtime::qvml_client {

// How long one query may take before the client gives up on it.
inline constexpr std::chrono::seconds kQvmlDeadline{5};

// A call that did not complete: gRPC's status code (never 0, OK) and message.
struct QvmlCallFailure {
  int code = 0;
  std::string message;
};

// The entries of an answer's `error_details`, in order (never empty).
struct QvmlServiceErrors {
  std::vector<std::string> details;
};

// The entries of an `error_details` field joined with "; ".
std::string join_errors(const google::protobuf::RepeatedPtrField<std::string>& details);
std::string join_errors(const std::vector<std::string>& details);

template <typename F>
void QvDebugFmt(F& f, const QvmlCallFailure& failure) {
  f.print("gRPC status {}: {}", failure.code, failure.message);
}

template <typename F>
void QvDebugFmt(F& f, const QvmlServiceErrors& errors) {
  f.print("the management service reported: {}", join_errors(errors.details));
}

// The platform's model name, e.g. "Stackform QV3-16" (`GetSystemPlatformInfo`).
qv::Result<::qvml::v4::SystemPlatformInfo> query_system_platform_info();
qv::Result<::qvml::v4::SystemPlatformInfo> query_system_platform_info(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

// The host's hardware inventory (`GetStaticResource`).
qv::Result<::qvml::v4::QvmlNodeData> query_static_resource();
qv::Result<::qvml::v4::QvmlNodeData> query_static_resource(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

// The next request id of the process: 1 for the first query, then 2, 3, ...
// (wrapping after 2^32 - 1). Thread-safe.
uint32_t next_request_id();

}  // namespace kivo::runtime::qvml_client

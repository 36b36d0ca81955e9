// The generated QVMLRPC stub against a real gRPC server on loopback: every
// call travels on its own method path, and each form of a call reaches the
// same service.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "runtime/src/qvml/QvmlChannel.h"
#include "testing/qvml_server/QvmlInventory.h"
#include "testing/qvml_server/QvmlTestServer.h"

namespace {

namespace v4 = ::qvml::v4;
using google::protobuf::util::MessageDifferencer;
using kivo::runtime::qvml_client::make_qvml_stub;
using qv::testing::QvmlCall;
using qv::testing::QvmlTestServer;
namespace inventory = qv::testing::qvml_inventory;

// Drives the generated QVMLRPC client over a real channel and compares what the test server
// recorded with what was called. For each test the fixture starts a fresh server and opens a
// channel to it. A test then scripts replies with answer(), makes a stub on the channel, issues
// calls and finally reads server_->calls() for the method paths and request ids. Replies have to
// be scripted before the calls that rely on them, and the record is compared in call order.
class QvmlStub : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = QvmlTestServer::start_on_loopback(0);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use server_ and
    // channel_ without checking them again.
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(server_->port(), 0);
    channel_ = grpc::CreateChannel(server_->target(), grpc::InsecureChannelCredentials());
  }

  // Members are destroyed in reverse order, so the fixture lets go of the channel before the
  // server is destroyed.
  std::unique_ptr<QvmlTestServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Message stands first because it cannot be deduced and callers name it, as in
// drain<v4::SystemError>(r), while Reader follows from the argument.
template <class Message, class Reader>
grpc::Status drain(Reader& reader) {
  Message message;
  // Read returns false once the stream has ended, which is when Finish can deliver the final
  // status. The check is non-fatal because ASSERT macros need a function returning void.
  EXPECT_FALSE(reader->Read(&message)) << "an unimplemented stream sent a message";
  return reader->Finish();
}

// Two calls have scripted replies and must succeed; the others must fail as unimplemented. A call
// sent to a wrong path could fail in the same way, so the status alone proves little and the paths
// are compared at the end.
TEST_F(QvmlStub, EachCallTravelsOnItsOwnPath) {
  using Stub = v4::QVMLRPC::Stub;
  struct Call {
    const char* name;
    // One signature hides the difference between plain and streaming calls. The lambdas send a
    // default request and drop the response, as the test looks at the status and the path.
    std::function<grpc::Status(Stub&, grpc::ClientContext*)> invoke;
  };
  const std::vector<Call> calls = {
      {"GetSystemVersionInfo", [](Stub& s, grpc::ClientContext* c) { v4::SystemVersionInfo r; return s.GetSystemVersionInfo(c, {}, &r); }},
      {"GetOnlineResource", [](Stub& s, grpc::ClientContext* c) { v4::QvmlNodeData r; return s.GetOnlineResource(c, {}, &r); }},
      {"GetStaticResource", [](Stub& s, grpc::ClientContext* c) { v4::QvmlNodeData r; return s.GetStaticResource(c, {}, &r); }},
      {"GetTileInfo", [](Stub& s, grpc::ClientContext* c) { v4::TileInfoResponse r; return s.GetTileInfo(c, {}, &r); }},
      {"GetSystemPlatformInfo", [](Stub& s, grpc::ClientContext* c) { v4::SystemPlatformInfo r; return s.GetSystemPlatformInfo(c, {}, &r); }},
      {"GetSystemErrors", [](Stub& s, grpc::ClientContext* c) { auto r = s.GetSystemErrors(c, {}); return drain<v4::SystemError>(r); }},
      {"GetSystemFaults", [](Stub& s, grpc::ClientContext* c) { auto r = s.GetSystemFaults(c, {}); return drain<v4::SystemFault>(r); }},
      {"GetSystemPolicyInfo", [](Stub& s, grpc::ClientContext* c) { auto r = s.GetSystemPolicyInfo(c, {}); return drain<v4::SystemPolicyInfo>(r); }},
      {"GetSystemFaultState", [](Stub& s, grpc::ClientContext* c) { auto r = s.GetSystemFaultState(c, {}); return drain<v4::SystemFaultState>(r); }},
      {"GetPerfCounter", [](Stub& s, grpc::ClientContext* c) { v4::PerfCounterResponse r; return s.GetPerfCounter(c, {}, &r); }},
      {"GetPcmcStatusRegs", [](Stub& s, grpc::ClientContext* c) { v4::PcmcResponse r; return s.GetPcmcStatusRegs(c, {}, &r); }},
      {"GetPcmcPstateTable", [](Stub& s, grpc::ClientContext* c) { v4::PcmcResponse r; return s.GetPcmcPstateTable(c, {}, &r); }},
      {"GetQvmStatusRegs", [](Stub& s, grpc::ClientContext* c) { v4::QvmResponse r; return s.GetQvmStatusRegs(c, {}, &r); }},
      {"GetAcmStatusRegs", [](Stub& s, grpc::ClientContext* c) { v4::AcmResponse r; return s.GetAcmStatusRegs(c, {}, &r); }},
      {"GetSystemLocalPcieRoute", [](Stub& s, grpc::ClientContext* c) { v4::SystemLocalPcieRouteData r; return s.GetSystemLocalPcieRoute(c, {}, &r); }},
      {"GetSystemP2PRoute", [](Stub& s, grpc::ClientContext* c) { v4::SystemP2PRouteData r; return s.GetSystemP2PRoute(c, {}, &r); }},
      {"GetLVUOperationalStatus", [](Stub& s, grpc::ClientContext* c) { auto r = s.GetLVUOperationalStatus(c, {}); return drain<v4::LVUOperationalStatus>(r); }},
      {"GetHangRecoveryHistory", [](Stub& s, grpc::ClientContext* c) { auto r = s.GetHangRecoveryHistory(c, {}); return drain<v4::HangRecoveryHistory>(r); }},
      {"GetSystemPlatformDetails", [](Stub& s, grpc::ClientContext* c) { v4::SystemPlatformDetails r; return s.GetSystemPlatformDetails(c, {}, &r); }},
      {"GetAssociatedLVUs", [](Stub& s, grpc::ClientContext* c) { v4::AssociatedLVUGroup r; return s.GetAssociatedLVUs(c, {}, &r); }},
      {"GetTileVariantInfo", [](Stub& s, grpc::ClientContext* c) { v4::TileVariantResponse r; return s.GetTileVariantInfo(c, {}, &r); }},
  };
  server_->answer(inventory::platform_info("Stackform QV3-16"));
  server_->answer(inventory::uniform_inventory(1, 1, 1, 64 * inventory::kGiB, 1, 16 * inventory::kGiB));

  auto stub = make_qvml_stub(channel_);
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    // A ClientContext serves a single call and cannot be reused, so each pass makes its own.
    grpc::ClientContext context;
    const grpc::Status status = call.invoke(*stub, &context);
    const std::string name = call.name;
    if (name == "GetStaticResource" || name == "GetSystemPlatformInfo") {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      // GetOnlineResource belongs here even though it returns the same message type as the
      // scripted GetStaticResource.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    }
  }

  const auto received = server_->calls();
  // Calls refused as unimplemented count too. The sizes must match before received is indexed
  // below.
  ASSERT_EQ(received.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    // The calls block one after another, so the i-th record belongs to the i-th row.
    EXPECT_EQ(received[i].method, std::string("/qvml.v4.QVMLRPC/") + calls[i].name);
  }
}

TEST_F(QvmlStub, CallbackAndCompletionQueueFormsReachTheSameCalls) {
  const v4::QvmlNodeData scripted = inventory::uniform_inventory(2, 2, 2, 32 * inventory::kGiB, 4, 64 * inventory::kGiB);
  server_->answer(scripted);
  server_->answer(inventory::platform_info("Stackform QV4-16"));
  auto stub = make_qvml_stub(channel_);

  // Completion-function form.
  grpc::ClientContext callback_context;
  v4::ResourceQuery request;
  request.set_request_id(11);
  v4::QvmlNodeData from_callback;
  std::promise<grpc::Status> done;
  stub->async()->GetStaticResource(&callback_context, &request, &from_callback,
                                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
  // Waiting here keeps the context, request, response and promise alive until the callback has
  // run, since the call holds pointers to them.
  const grpc::Status callback_status = done.get_future().get();
  ASSERT_TRUE(callback_status.ok()) << callback_status.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(from_callback, scripted));

  // Completion-queue form.
  grpc::CompletionQueue queue;
  grpc::ClientContext queue_context;
  request.set_request_id(12);
  // The Async form starts the call at once, whereas a PrepareAsync form would need StartCall
  // first.
  auto reader = stub->AsyncGetSystemPlatformInfo(&queue_context, request, &queue);
  v4::SystemPlatformInfo from_queue;
  grpc::Status queue_status;
  int tag = 1;
  // This merely registers where the results go. from_queue and queue_status may be read after Next
  // has handed back the tag.
  reader->Finish(&from_queue, &queue_status, &tag);
  void* got_tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(queue.Next(&got_tag, &ok));
  // The tag is recognised by its address; the value 1 stored in it is not used.
  EXPECT_EQ(got_tag, &tag);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(queue_status.ok()) << queue_status.error_message();
  EXPECT_EQ(from_queue.platform_name(), "Stackform QV4-16");
  // gRPC requires a completion queue to be shut down and then drained until Next returns false
  // before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&got_tag, &ok)) {
  }

  const auto received = server_->calls();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "/qvml.v4.QVMLRPC/GetStaticResource");
  // The different ids, 11 and 12, show that each form sent its own request contents and not just
  // the right path.
  EXPECT_EQ(received[0].request_id, 11u);
  EXPECT_EQ(received[1].method, "/qvml.v4.QVMLRPC/GetSystemPlatformInfo");
  EXPECT_EQ(received[1].request_id, 12u);
}

TEST_F(QvmlStub, ChannelOutlivesTheStubsMadeOnIt) {
  // One scripted reply is expected to answer all three calls below.
  server_->answer(inventory::platform_info("Stackform QV2-8"));
  for (int i = 0; i < 3; ++i) {
    // The stub is destroyed at the end of each pass, so passes two and three show that the channel
    // still works after a stub on it is gone.
    auto stub = make_qvml_stub(channel_);
    grpc::ClientContext context;
    v4::SystemPlatformInfo info;
    const grpc::Status status = stub->GetSystemPlatformInfo(&context, {}, &info);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(info.platform_name(), "Stackform QV2-8");
  }
  EXPECT_EQ(server_->calls().size(), 3u);
}

}  // namespace

// The shape of the qvml.v4 schema as its descriptor records it: the order of
// messages, enums and calls fixes descriptor indices and stub layout, and the
// common fields are what every client reads first.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/src/qvml/protos/qvml_rpc.pb.h"

namespace {

namespace v4 = ::qvml::v4;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Compares the schema compiled into this binary, as protobuf's descriptors record it, with tables
// written out by hand. schema() finds the file by its path in the generated pool, and all tests
// but the last start from it and walk its messages, fields, enums or service. Tables are matched
// by index, so a reordered declaration fails just as a renamed one does. A deliberate schema
// change needs the matching row, and often a count, edited here too. The tests need no server and
// share no changing state, so they can run in any order.
const FileDescriptor& schema() {
  // The generated pool is filled by the generated code linked into the program, under the path
  // that protoc was given. Moving the .proto file or running protoc from another root changes that
  // path and makes this lookup return null.
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("runtime/src/qvml/protos/qvml_rpc.proto");
  // Throwing keeps the reference return valid: GoogleTest reports the exception as a failure of
  // the calling test, where a null dereference would end the whole run.
  if (file == nullptr) throw std::runtime_error("schema not registered");
  return *file;
}

TEST(QvmlSchema, FileIsRegisteredUnderItsSourcePath) {
  const FileDescriptor& file = schema();
  EXPECT_EQ(file.package(), "qvml.v4");
  EXPECT_EQ(file.syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file.dependency_count(), 0);
  EXPECT_TRUE(file.options().has_go_package());
  EXPECT_EQ(file.extension_count(), 0);
  // This compares addresses, not contents: the class's descriptor must belong to the very file
  // object that the lookup by path returned.
  EXPECT_EQ(v4::ResourceQuery::descriptor()->file(), &file);
}

// Pins the position, name and field count of each message. A field added or removed shows up as a
// changed count, but a field that is renamed, retyped or renumbered keeps the count and passes
// here.
TEST(QvmlSchema, MessagesInOrderWithTheirFieldCounts) {
  const std::vector<std::pair<std::string, int>> expected = {
      {"ResourceQuery", 1}, {"QvmlGraphData", 1}, {"SemanticVersion", 3}, {"QvfmVersionInfo", 4},
      {"SystemVersionInfo", 14}, {"TileInfoQuery", 3}, {"TileInfoRequest", 2}, {"TileInfoRead", 2},
      {"TileInfoResponse", 3}, {"SystemFault", 13}, {"SystemFaultQuery", 10}, {"SystemPolicyInfo", 9},
      {"SystemError", 11}, {"SystemErrorQuery", 10}, {"SystemFaultState", 4}, {"SystemPlatformDetails", 49},
      {"SystemPlatformInfo", 3}, {"QvmlNodeData", 5}, {"QvmlHostComponentData", 1},
      {"ComponentInformation", 3}, {"QvmlXlvuData", 4}, {"QvmlSwitchData", 4}, {"QvmlHicData", 2},
      {"QvmlBDF", 3}, {"QvmlLvuData", 12}, {"QvmlTileData", 3}, {"QvmlPcieData", 5}, {"QvmlCxlData", 1},
      {"QvmlLvuMemoryData", 7}, {"QvmlEnetPortData", 1}, {"QvmlEnetData", 3}, {"QvmlLvuEnetData", 1},
      {"QvmlLvuHbmData", 4}, {"QvmlD2dData", 1}, {"QvmlLvuDdrData", 2}, {"QvmlDimmData", 4},
      {"PerfCounterQuery", 4}, {"PerfCounterRequest", 2}, {"PshimCounterRead", 28}, {"DshimCounterRead", 13},
      {"HshimCounterRead", 10}, {"D2DTCounterRead", 13}, {"D2DPCounterRead", 15}, {"EnetCounterRead", 6},
      {"PerfCounterRead", 7}, {"PerfCounterResponse", 3}, {"PcmcQuery", 4}, {"PcmcStatusRegsVantor", 9},
      {"PcmcStatusRegsQuelis", 20}, {"PcmcStatusRegs", 2}, {"PcmcPstateSettingsVantor", 3},
      {"PcmcPstateSettingsQuelis", 2}, {"PcmcPstateTable", 2}, {"PcmcRead", 3}, {"PcmcRequest", 2},
      {"PcmcResponse", 3}, {"QvmStatusRegs", 3}, {"AcmStatusRegs", 1}, {"QvmInstancesPerPcmcDomain", 8},
      {"AcmInstancesPerPcmcDomain", 2}, {"QvmRead", 2}, {"AcmRead", 2}, {"QvmResponse", 3},
      {"AcmResponse", 3}, {"LocalPcieRouteData", 3}, {"LvuPairData", 7}, {"SystemLocalPcieRouteData", 4},
      {"SystemPcieTableData", 2}, {"EnetP2PRouteData", 10}, {"SystemEnetTableData", 1},
      {"SystemP2PRouteData", 5}, {"LVUOperationalStatus", 5}, {"LVUOperationalStatusRequest", 2},
      {"HangRecoveryHistoryRequest", 2}, {"HangRecoveryEvent", 5}, {"HangRecoveryHistory", 4},
      {"AssociatedLVUGroup", 3}, {"AssociatedLVURequest", 2}, {"TileVariantRequest", 2},
      {"LvuTileVariantInfo", 2}, {"TileVariantResponse", 3},
  };
  const FileDescriptor& file = schema();
  // Both sizes are asserted before the loop because expected is indexed with the descriptor's own
  // index. A fatal failure here stops the test before it could read past the end of the table.
  ASSERT_EQ(file.message_type_count(), 81);
  ASSERT_EQ(expected.size(), 81u);
  for (int i = 0; i < file.message_type_count(); ++i) {
    const Descriptor* message = file.message_type(i);
    EXPECT_EQ(message->name(), expected[i].first) << "at index " << i;
    EXPECT_EQ(message->field_count(), expected[i].second) << message->name();
  }
}

// Walks every field of every top-level message to hold the schema to plain proto3 features, so a
// new message is covered without adding a row here.
TEST(QvmlSchema, MessagesAreFlatProto3) {
  const FileDescriptor& file = schema();
  for (int i = 0; i < file.message_type_count(); ++i) {
    const Descriptor* message = file.message_type(i);
    // This trace and the one in the field loop nest, so a failed field check prints both the
    // message and the field name.
    SCOPED_TRACE(message->name());
    EXPECT_EQ(message->nested_type_count(), 0);
    EXPECT_EQ(message->enum_type_count(), 0);
    // A proto3 "optional" field gets a synthetic oneof, which this count includes, so such a field
    // fails here as well as in the has_optional_keyword check.
    EXPECT_EQ(message->oneof_decl_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    // This covers reserved numbers. Reserved names are held separately in a descriptor and are not
    // looked at.
    EXPECT_EQ(message->reserved_range_count(), 0);
    for (int f = 0; f < message->field_count(); ++f) {
      const FieldDescriptor* field = message->field(f);
      SCOPED_TRACE(field->name());
      EXPECT_FALSE(field->has_optional_keyword());
      EXPECT_FALSE(field->has_default_value());
      // A map field also brings a nested entry type with it, so it would fail the
      // nested_type_count check above too.
      EXPECT_FALSE(field->is_map());
      // Scalars have no presence; only singular messages do.
      EXPECT_EQ(field->has_presence(), !field->is_repeated() && field->type() == FieldDescriptor::TYPE_MESSAGE);
      // proto3 packs every repeated number.
      if (field->is_repeated() && field->is_packable()) {
        // Packable types are the numbers, bools and enums. Repeated strings and messages skip this
        // check, as their elements carry their own lengths and cannot be packed.
        EXPECT_TRUE(field->is_packed());
      }
      // Each field's JSON name is the lowerCamelCase of its name.
      std::string camel;
      // An underscore is dropped and raises the next letter: in "request_id" the "_" sets the
      // flag, "i" is added as "I" and clears it, and the result is "requestId".
      bool upper = false;
      for (char c : field->name()) {
        if (c == '_') {
          upper = true;
        } else {
          // The cast to unsigned char is needed because std::toupper is undefined for negative
          // values other than EOF, and plain char may be signed.
          camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
          upper = false;
        }
      }
      EXPECT_EQ(field->json_name(), camel);
    }
  }
  // One result is written out as a literal, so the JSON naming is also tested without relying on
  // the loop's own conversion.
  EXPECT_EQ(v4::QvmlXlvuData::descriptor()->FindFieldByNumber(1)->json_name(), "xlvuId");
}

// Pins both names and numbers, since binary messages carry the number and JSON the name. Each list
// starts at 0, as proto3 demands of the first value, which is also what an unset field reads as.
TEST(QvmlSchema, EnumsInOrderWithTheirValues) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> expected = {
      {"InventoryState", {{"ABSENT", 0}, {"PRESENT", 1}, {"VM_PRESENT", 2}, {"UNKNOWN", 3}}},
      {"PerfCounterQueryType",
       {{"PshimCounterEn", 0}, {"PshimCounter", 1}, {"DshimCounterEn", 2}, {"DshimCounter", 3},
        {"HshimCounter", 4}, {"D2DTCounter", 5}, {"D2DPCounter", 6}, {"EnetCounterEn", 7}, {"EnetCounter", 8}}},
      {"EnetP2PType", {{"DIRECT_CONNECT", 0}, {"SWITCH_CONNECT", 1}}},
      {"SystemP2PType", {{"PCIE_TABLE", 0}, {"ENET_TABLE", 1}}},
      {"LVUOperationalState",
       {{"LVU_STATE_FUNCTIONAL", 0}, {"LVU_STATE_PENDING", 1}, {"LVU_STATE_DEGRADED", 2},
        {"LVU_STATE_UNAVAILABLE", 3}, {"LVU_STATE_ENUM_MAX", 4}}},
      {"HangRecoveryEventType", {{"TILE_RESET", 0}, {"CHIP_RESET", 1}, {"OTHER", 2}, {"HANG_RECOVERY_ENUM_MAX", 3}}},
      {"HangRecoveryOutcome", {{"IN_PROGRESS", 0}, {"SUCCEEDED", 1}, {"FAILED", 2}, {"PENDING", 3}}},
  };
  const FileDescriptor& file = schema();
  // The number must equal the rows in the table above, because the loop indexes expected up to the
  // descriptor's count.
  ASSERT_EQ(file.enum_type_count(), 7);
  for (int i = 0; i < file.enum_type_count(); ++i) {
    const auto* e = file.enum_type(i);
    EXPECT_EQ(e->name(), expected[i].first);
    // Fatal, unlike the name check before it, because the inner loop indexes the expected values
    // with v.
    ASSERT_EQ(e->value_count(), static_cast<int>(expected[i].second.size())) << e->name();
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->name(), expected[i].second[v].first);
      EXPECT_EQ(e->value(v)->number(), expected[i].second[v].second);
    }
  }
}

TEST(QvmlSchema, EveryRequestAndResponseCarriesTheCommonFields) {
  // These are the distinct request types in the service's call table below. ResourceQuery and
  // PcmcRequest each serve several calls but need checking once.
  const char* requests[] = {"ResourceQuery", "TileInfoRequest", "SystemErrorQuery", "SystemFaultQuery",
                            "PerfCounterRequest", "PcmcRequest", "LVUOperationalStatusRequest",
                            "HangRecoveryHistoryRequest", "AssociatedLVURequest", "TileVariantRequest"};
  for (const char* name : requests) {
    const Descriptor* message = schema().FindMessageTypeByName(name);
    ASSERT_NE(message, nullptr) << name;
    const FieldDescriptor* id = message->FindFieldByName("request_id");
    ASSERT_NE(id, nullptr) << name;
    // The number and type fix the bytes on the wire: field 1 as a varint has the key (1 << 3) | 0
    // = 08, so "08 01" sets request_id to 1.
    EXPECT_EQ(id->number(), 1) << name;
    EXPECT_EQ(id->type(), FieldDescriptor::TYPE_UINT32) << name;
  }

  // Responses need a number per row, because the two common fields do not sit at the same place
  // everywhere: SystemPlatformDetails has them at 38 and 37, SystemVersionInfo at 1 and 2.
  struct Response {
    const char* name;
    int error_details;
    int request_id;
  };
  const Response responses[] = {
      {"SystemVersionInfo", 1, 2}, {"QvmlNodeData", 1, 2}, {"TileInfoResponse", 1, 2},
      {"SystemPlatformInfo", 1, 2}, {"SystemError", 1, 2}, {"SystemFault", 13, 1},
      {"SystemPolicyInfo", 9, 1}, {"SystemFaultState", 1, 2}, {"SystemPlatformDetails", 38, 37},
      {"PerfCounterResponse", 2, 1}, {"PcmcResponse", 2, 1}, {"QvmResponse", 2, 1},
      {"AcmResponse", 2, 1}, {"SystemLocalPcieRouteData", 1, 2}, {"SystemP2PRouteData", 1, 2},
      {"LVUOperationalStatus", 1, 2}, {"HangRecoveryHistory", 1, 2}, {"AssociatedLVUGroup", 1, 2},
      {"TileVariantResponse", 1, 2},
  };
  for (const Response& r : responses) {
    SCOPED_TRACE(r.name);
    const Descriptor* message = schema().FindMessageTypeByName(r.name);
    // Fatal, since the field lookups below go through this pointer. The trace set above already
    // names the row.
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* errors = message->FindFieldByName("error_details");
    const FieldDescriptor* id = message->FindFieldByName("request_id");
    ASSERT_NE(errors, nullptr);
    ASSERT_NE(id, nullptr);
    // A string's key is (number << 3) | 2, so error_details is 0a when numbered 1, but 306, sent
    // as the two bytes b2 02, when numbered 38.
    EXPECT_EQ(errors->number(), r.error_details);
    EXPECT_TRUE(errors->is_repeated());
    EXPECT_EQ(errors->type(), FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(id->number(), r.request_id);
    EXPECT_EQ(id->type(), FieldDescriptor::TYPE_UINT32);
  }
}

// Checks order, types and streaming of the calls by position. A new call needs a row at its place
// in the service and a higher count below.
TEST(QvmlSchema, ServiceCallsInOrder) {
  struct Call {
    const char* name;
    const char* request;
    const char* response;
    // True where the server sends a stream of responses. Streaming from the client is expected
    // nowhere and so has no column.
    bool streaming;
  };
  const Call calls[] = {
      {"GetSystemVersionInfo", "ResourceQuery", "SystemVersionInfo", false},
      {"GetOnlineResource", "ResourceQuery", "QvmlNodeData", false},
      {"GetStaticResource", "ResourceQuery", "QvmlNodeData", false},
      {"GetTileInfo", "TileInfoRequest", "TileInfoResponse", false},
      {"GetSystemPlatformInfo", "ResourceQuery", "SystemPlatformInfo", false},
      {"GetSystemErrors", "SystemErrorQuery", "SystemError", true},
      {"GetSystemFaults", "SystemFaultQuery", "SystemFault", true},
      {"GetSystemPolicyInfo", "ResourceQuery", "SystemPolicyInfo", true},
      {"GetSystemFaultState", "ResourceQuery", "SystemFaultState", true},
      {"GetPerfCounter", "PerfCounterRequest", "PerfCounterResponse", false},
      {"GetPcmcStatusRegs", "PcmcRequest", "PcmcResponse", false},
      {"GetPcmcPstateTable", "PcmcRequest", "PcmcResponse", false},
      {"GetQvmStatusRegs", "PcmcRequest", "QvmResponse", false},
      {"GetAcmStatusRegs", "PcmcRequest", "AcmResponse", false},
      {"GetSystemLocalPcieRoute", "ResourceQuery", "SystemLocalPcieRouteData", false},
      {"GetSystemP2PRoute", "ResourceQuery", "SystemP2PRouteData", false},
      {"GetLVUOperationalStatus", "LVUOperationalStatusRequest", "LVUOperationalStatus", true},
      {"GetHangRecoveryHistory", "HangRecoveryHistoryRequest", "HangRecoveryHistory", true},
      {"GetSystemPlatformDetails", "ResourceQuery", "SystemPlatformDetails", false},
      {"GetAssociatedLVUs", "AssociatedLVURequest", "AssociatedLVUGroup", false},
      {"GetTileVariantInfo", "TileVariantRequest", "TileVariantResponse", false},
  };
  const FileDescriptor& file = schema();
  ASSERT_EQ(file.service_count(), 1);
  const auto* service = file.service(0);
  EXPECT_EQ(service->full_name(), "qvml.v4.QVMLRPC");
  // Guards the indexing of calls in the loop, so it has to match the number of rows above.
  ASSERT_EQ(service->method_count(), 21);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(calls[i].name);
    EXPECT_EQ(method->name(), calls[i].name);
    EXPECT_EQ(method->input_type()->name(), calls[i].request);
    EXPECT_EQ(method->output_type()->name(), calls[i].response);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), calls[i].streaming);
    // gRPC addresses a call by "/package.Service/Method". Renaming the package, the service or a
    // method therefore cuts off clients built against the old name.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), std::string("/qvml.v4.QVMLRPC/") + calls[i].name);
  }
}

// With protobuf's lite runtime the generated classes would derive from MessageLite alone and lack
// descriptors and reflection. The static_asserts turn such a change into a compile error.
TEST(QvmlSchema, GeneratedClassesUseTheFullMessageInterface) {
  static_assert(std::is_base_of_v<google::protobuf::Message, v4::QvmlNodeData>);
  static_assert(std::is_base_of_v<google::protobuf::Message, v4::TileVariantResponse>);
  // `switch` is a C++ keyword; protoc names its accessors with a trailing underscore.
  v4::QvmlXlvuData unit;
  // The accessor base is "switch_", so adding an element is add_switch_() and the size is
  // switch__size(), with two underscores.
  unit.add_switch_()->set_switch_id(3);
  ASSERT_EQ(unit.switch__size(), 1);
  EXPECT_EQ(unit.switch_(0).switch_id(), 3u);
  // The trailing underscore exists in C++ alone; the descriptor keeps the name as the schema
  // spells it.
  EXPECT_EQ(v4::QvmlXlvuData::descriptor()->FindFieldByNumber(3)->name(), "switch");
}

}  // namespace

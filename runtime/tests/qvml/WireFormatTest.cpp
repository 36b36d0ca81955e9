// Wire bytes of the management-service messages: what the daemon sends and
// expects, byte for byte.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/src/qvml/protos/qvml_rpc.pb.h"
#include "runtime/tests/qvml/Hex.h"
#include "runtime/tests/qvml/ProtobufLog.h"

namespace {

namespace v4 = ::qvml::v4;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using qvml_test::CapturedProtobufLog;
using qvml_test::from_hex;
using qvml_test::to_hex;

// Pins the byte encoding of the protobuf messages in both directions. A table pairs a builder for
// a filled message with the hex it must produce, and one test walks that table: build, encode,
// compare, decode the same hex, compare again, re-encode. The remaining tests cover what such a
// round trip cannot express: input in a form the writer does not produce, fields outside the
// schema, invalid UTF-8, broken records and merging. They share no state, so they can run in any
// order.
struct EncodeCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  const char* hex;
};

// Turns a filler for one concrete message type into a builder that returns the base class, so that
// unrelated types fit in one table. M has to be named at the call, because it cannot be deduced
// from a generic lambda.
template <class M>
std::function<std::unique_ptr<Message>()> msg(std::function<void(M&)> fill) {
  // The filler is captured by value, since the builder outlives this call; a reference to the
  // parameter would dangle. Calling the builder again gives a new message.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// The table is built on the first call and kept for the rest of the process, so the returned
// reference stays valid.
const std::vector<EncodeCase>& encode_cases() {
  static const std::vector<EncodeCase> cases = {
      // Common fields, platform and inventory messages.
      {"request id 1", msg<v4::ResourceQuery>([](auto& m) { m.set_request_id(1); }), "08 01"},
      {"request id 0 is not written", msg<v4::ResourceQuery>([](auto& m) { m.set_request_id(0); }), ""},
      {"platform info", msg<v4::SystemPlatformInfo>([](auto& m) {
         // A tag is the field number times 8 plus the wire type. Field 2 as a varint gives 0x10,
         // and field 3 as length-delimited data gives 0x1a, followed by the length 3 and the
         // letters.
         m.set_request_id(5);
         m.set_platform_name("abc");
       }),
       "10 05 1a 03 61 62 63"},
      {"platform info with an error", msg<v4::SystemPlatformInfo>([](auto& m) {
         // The error list has field number 1 in this message, so its record 0a 01 65 goes ahead of
         // the request id.
         m.add_error_details("e");
         m.set_request_id(5);
         m.set_platform_name("abc");
       }),
       "0a 01 65 10 05 1a 03 61 62 63"},
      {"empty inventory", msg<v4::QvmlNodeData>([](auto&) {}), ""},
      {"set but empty sub-message is written",
       msg<v4::QvmlNodeData>([](auto& m) { m.mutable_host_components(); }), "2a 00"},
      {"packed hep ids", msg<v4::QvmlLvuData>([](auto& m) {
         // The length in a packed record counts bytes, not elements: 1 takes one byte and 300
         // takes two, hence 03. 300 is 2 * 128 + 44, so the low group comes first as 0x2c with the
         // continuation bit, ac, and then 02.
         m.add_hep_id(1);
         m.add_hep_id(300);
       }),
       "72 03 01 ac 02"},
      {"two-byte tag", msg<v4::QvmlLvuData>([](auto& m) { m.set_topology("x"); }), "82 01 01 78"},
      {"bool true", msg<v4::QvmlLvuData>([](auto& m) { m.set_is_perfect_lvu(true); }), "28 01"},
      {"bool false is not written", msg<v4::QvmlLvuData>([](auto& m) { m.set_is_perfect_lvu(false); }), ""},
      {"open enum keeps an unlisted number",
       msg<v4::ComponentInformation>([](auto& m) { m.set_inv_state(static_cast<v4::InventoryState>(7)); }),
       "08 07"},
      {"negative enum is sign-extended",
       msg<v4::ComponentInformation>([](auto& m) { m.set_inv_state(static_cast<v4::InventoryState>(-1)); }),
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"nested inventory", msg<v4::QvmlNodeData>([](auto& m) {
         auto* x = m.add_xlvu();
         x->set_xlvu_id(1);
         // Set before the lvu is added but written after it: info is field 4 (22) and lvu is field
         // 2 (12), and the order on the wire follows field numbers, not setter calls.
         x->mutable_info()->set_inv_state(v4::PRESENT);
         auto* dimm = x->add_lvu()->mutable_memory()->add_ddr_memory()->add_dimm();
         // The size becomes 10 02, and the parents wrap it from the inside out with lengths 2, 4,
         // 6 and 8. The outermost length is 16: 2 bytes of id, 10 of lvu and 4 of info.
         dimm->set_size(2);
       }),
       "1a 10 08 01 12 08 42 06 32 04 12 02 10 02 22 02 08 01"},

      // Version, tile, fault, error and platform-detail messages.
      {"fixed64 timestamp", msg<v4::SystemFault>([](auto& m) { m.set_timestamp(1); }),
       "11 01 00 00 00 00 00 00 00"},
      {"zero fixed64 is not written", msg<v4::SystemFault>([](auto& m) { m.set_timestamp(0); }), ""},
      {"uint64 time bound is a varint", msg<v4::SystemFaultQuery>([](auto& m) { m.set_start_timestamp(1); }),
       "10 01"},
      {"fault error text comes last", msg<v4::SystemFault>([](auto& m) {
         // Here the error list is field 13, tag 13 * 8 + 2 = 0x6a, so it follows the request id,
         // unlike in the platform info above.
         m.set_request_id(1);
         m.add_error_details("e");
       }),
       "08 01 6a 01 65"},
      {"negative zero double is written", msg<v4::SystemPlatformDetails>([](auto& m) {
         // Negative zero compares equal to zero, yet its sign bit is set, so it counts as a value
         // and is written. The bits are little-endian, which puts the 80 last. Field 16 needs a
         // two-byte tag: 16 * 8 + 1 = 129, or 81 01.
         m.set_max_pcie_bandwidth_per_channel(-0.0);
       }),
       "81 01 00 00 00 00 00 00 00 80"},
      {"positive zero double is not written",
       msg<v4::SystemPlatformDetails>([](auto& m) { m.set_max_pcie_bandwidth_per_channel(0.0); }), ""},
      {"negative int32", msg<v4::SystemPlatformDetails>([](auto& m) { m.set_max_xlvu_per_host(-1); }),
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"platform details request id", msg<v4::SystemPlatformDetails>([](auto& m) { m.set_request_id(1); }),
       "a8 02 01"},
      {"platform details error", msg<v4::SystemPlatformDetails>([](auto& m) { m.add_error_details("e"); }),
       "b2 02 01 65"},
      {"platform details packed ids", msg<v4::SystemPlatformDetails>([](auto& m) {
         // Field 32 gives the tag 32 * 8 + 2 = 258, which as a varint is 82 02. The next 02 is the
         // length of the list.
         m.add_inner_d2dp_ids(1);
         m.add_inner_d2dp_ids(2);
       }),
       "82 02 02 01 02"},
      {"runtime version", msg<v4::SystemVersionInfo>([](auto& m) {
         auto* v = m.mutable_runtime_version();
         v->set_major(1);
         v->set_minor(2);
         v->set_patch(3);
       }),
       "72 06 08 01 10 02 18 03"},
      {"semantic version", msg<v4::SemanticVersion>([](auto& m) {
         m.set_major(4);
         m.set_minor(1);
         // Version 4.1.0 ends after the minor number, because a zero patch leaves no bytes; a
         // reader gets the 0 back as the default.
         m.set_patch(0);
       }),
       "08 04 10 01"},
      {"tile read with empty query", msg<v4::TileInfoRead>([](auto& m) {
         // Asking for the mutable sub-message is enough to make it present, so it is written as 0a
         // 00 although nothing in it is set. The zero status below adds nothing, being a plain
         // number.
         m.mutable_query();
         m.set_master_tile_status(0);
       }),
       "0a 00"},

      // Performance counters.
      {"counter query", msg<v4::PerfCounterQuery>([](auto& m) {
         m.set_qtype(v4::EnetCounter);
         // Zero is the default, so this id leaves no trace between the type (08 08) and the lvu id
         // (18 01).
         m.set_xlvu_id(0);
         m.set_lvu_id(1);
         m.set_shim_id(2);
       }),
       "08 08 18 01 20 02"},
      {"counter request keeps an all-zero query", msg<v4::PerfCounterRequest>([](auto& m) {
         m.set_request_id(5);
         auto* q = m.add_queries();
         q->set_qtype(v4::EnetCounter);
         q->set_lvu_id(1);
         q->set_shim_id(2);
         // An element of a repeated field is written even when it is empty, here as 12 00.
         // Dropping it would change the number of queries the reader sees.
         m.add_queries();
       }),
       "08 05 12 06 08 08 18 01 20 02 12 00"},
      {"pshim field 16", msg<v4::PshimCounterRead>([](auto& m) { m.set_pcr_wrb(1); }), "80 01 01"},
      {"pshim field 28", msg<v4::PshimCounterRead>([](auto& m) { m.set_pcr_axis_rs_dbe(1); }), "e0 01 01"},
      {"largest counter", msg<v4::PshimCounterRead>([](auto& m) {
         // Nine varint bytes carry 63 bits, so the top bit of a 64-bit value needs a tenth byte,
         // the final 01.
         m.set_pcr_en(std::numeric_limits<uint64_t>::max());
       }),
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {"dshim packed list", msg<v4::DshimCounterRead>([](auto& m) {
         m.add_pcr_axi_rd(1);
         m.add_pcr_axi_rd(300);
       }),
       "42 03 01 ac 02"},
      {"hshim packed list", msg<v4::HshimCounterRead>([](auto& m) {
         // The same list sits in field 7 here (3a) and in field 8 of the dshim message (42), so
         // the two records are not interchangeable.
         m.add_pcr_axi_rd(1);
         m.add_pcr_axi_rd(300);
       }),
       "3a 03 01 ac 02"},
      {"counter read with empty family", msg<v4::PerfCounterRead>([](auto& m) {
         m.mutable_query();
         m.mutable_pshim_counter();
       }),
       "0a 00 12 00"},
      {"counter response puts the request id first", msg<v4::PerfCounterResponse>([](auto& m) {
         // This message has the request id in field 1 and the errors in field 2, the reverse of
         // the platform info.
         m.set_request_id(7);
         m.add_error_details("x");
       }),
       "08 07 12 01 78"},

      // Power controllers and status registers.
      {"pcmc query", msg<v4::PcmcQuery>([](auto& m) {
         m.set_lvu_id(1);
         m.set_pcmc_id(2);
         m.set_pwmc_id(3);
       }),
       "10 01 18 02 20 03"},
      {"quelis field 16", msg<v4::PcmcStatusRegsQuelis>([](auto& m) { m.set_pwmc_watermark(5); }), "80 01 05"},
      {"quelis field 20", msg<v4::PcmcStatusRegsQuelis>([](auto& m) { m.set_csr_vrm_current(1); }), "a0 01 01"},
      {"last qvm instance", msg<v4::QvmInstancesPerPcmcDomain>([](auto& m) { m.mutable_qvm13_status_regs(); }),
       "42 00"},
      {"first qvm instance", msg<v4::QvmInstancesPerPcmcDomain>([](auto& m) {
         m.mutable_qvm00_status_regs()->set_watermark_max(1);
       }),
       "0a 02 18 01"},
      {"empty quelis block names its layout", msg<v4::PcmcRead>([](auto& m) {
         // The outer 12 02 holds nothing but the inner 12 00. Those two bytes tell the reader
         // which layout was chosen, even with no register set.
         m.mutable_query();
         m.mutable_status_regs()->mutable_pcmc_status_regs_quelis();
       }),
       "0a 00 12 02 12 00"},
      {"pstate entries in order", msg<v4::PcmcPstateTable>([](auto& m) {
         // The empty first entry must stay as 0a 00, or the second one would move to index 0 when
         // read.
         m.add_pstate_settings_vantor();
         m.add_pstate_settings_vantor()->set_pstate_pll_settings(1);
       }),
       "0a 00 0a 02 18 01"},
      {"acm read", msg<v4::AcmRead>([](auto& m) {
         m.mutable_query()->set_lvu_id(1);
         m.mutable_status_regs()->mutable_acm_mf_status_regs()->set_cntr_out(300);
       }),
       "0a 02 10 01 12 05 12 03 08 ac 02"},
      {"pcmc response with an empty read", msg<v4::PcmcResponse>([](auto& m) {
         m.set_request_id(7);
         m.add_read();
       }),
       "08 07 1a 00"},

      // Routes, status, recovery, association and tile variants.
      {"route up", msg<v4::LocalPcieRouteData>([](auto& m) {
         m.set_src_pcie_id(1);
         m.set_dst_pcie_id(2);
         m.set_route_up(true);
       }),
       "08 01 10 02 18 01"},
      {"route down", msg<v4::LocalPcieRouteData>([](auto& m) {
         // A route that is down has no third field at all; the reader sees false because that is
         // the default.
         m.set_src_pcie_id(1);
         m.set_dst_pcie_id(2);
       }),
       "08 01 10 02"},
      {"lvu pair", msg<v4::LvuPairData>([](auto& m) {
         m.set_lvu_src_id(1);
         m.set_lvu_dst_id(2);
         m.set_n_expected_routes(4);
         m.set_n_actual_routes(3);
         // The route carries just its flag, so its ids, left at zero, are missing from the record
         // 3a 02 18 01.
         m.add_routes()->set_route_up(true);
       }),
       "10 01 20 02 28 04 30 03 3a 02 18 01"},
      {"ethernet table", msg<v4::SystemP2PRouteData>([](auto& m) {
         m.set_p2p_type(v4::ENET_TABLE);
         m.mutable_enet_table();
       }),
       "18 01 2a 00"},
      {"pcie table", msg<v4::SystemP2PRouteData>([](auto& m) {
         // PCIE_TABLE is the zero value of its enum, so the type is not written and 22 00 alone
         // marks the table. The ethernet case above does write its type, as 18 01.
         m.set_p2p_type(v4::PCIE_TABLE);
         m.mutable_pcie_table();
       }),
       "22 00"},
      {"ethernet link", msg<v4::EnetP2PRouteData>([](auto& m) {
         m.set_link_status(true);
         m.add_stream_ids(3);
         m.add_stream_ids(4);
       }),
       "40 01 4a 02 03 04"},
      {"hang recovery event", msg<v4::HangRecoveryEvent>([](auto& m) {
         m.set_lvu_id(2);
         // 258 is 0x0102, which shows the byte order of the fixed eight-byte field: 02 01 and then
         // six zeros.
         m.set_timestamp(258);
         m.set_event_type(v4::CHIP_RESET);
         m.set_outcome(v4::FAILED);
         m.set_comp_name("t");
       }),
       "18 02 21 02 01 00 00 00 00 00 00 30 01 38 02 42 01 74"},
      {"hang recovery timestamp only", msg<v4::HangRecoveryEvent>([](auto& m) { m.set_timestamp(1); }),
       "21 01 00 00 00 00 00 00 00"},
      {"unlisted operational state", msg<v4::LVUOperationalStatus>([](auto& m) {
         m.set_lvu_id(3);
         m.set_state(static_cast<v4::LVUOperationalState>(7));
       }),
       "18 03 20 07"},
      {"functional state is not written", msg<v4::LVUOperationalStatus>([](auto& m) {
         m.set_lvu_id(3);
         // The functional state is the zero value, so on the wire it looks the same as a state
         // that was not set.
         m.set_state(v4::LVU_STATE_FUNCTIONAL);
       }),
       "18 03"},
      {"zeros inside a packed list", msg<v4::AssociatedLVUGroup>([](auto& m) {
         // Leaving out zeros applies to single fields. Inside a packed list a zero is an element
         // and takes its byte, which keeps the positions of the others.
         m.add_lvus_list(0);
         m.add_lvus_list(1);
       }),
       "1a 02 00 01"},
      {"tile variant request", msg<v4::TileVariantRequest>([](auto& m) {
         m.set_request_id(1);
         m.add_physical_lvu_list(0);
         m.add_physical_lvu_list(2);
       }),
       "08 01 12 02 00 02"},
      {"tile variants keep repeats", msg<v4::LvuTileVariantInfo>([](auto& m) {
         m.set_phys_lvu_id(2);
         m.add_variants(1);
         m.add_variants(1);
         m.add_variants(3);
       }),
       "08 02 12 03 01 01 03"},
      {"history with one empty event", msg<v4::HangRecoveryHistory>([](auto& m) {
         m.set_lvu_id(1);
         m.add_hang_recovery_log();
       }),
       "18 01 22 00"},
  };
  return cases;
}

// Both directions are checked against the literal hex, so an encoder and a decoder that are wrong
// in the same way cannot cover for each other. A failed ASSERT ends the whole walk, while a failed
// EXPECT lets the next case run.
TEST(QvmlWireFormat, EncodesAndDecodesGoldenBytes) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> built = c.build();
    std::string bytes;
    ASSERT_TRUE(built->SerializeToString(&bytes));
    EXPECT_EQ(to_hex(bytes), c.hex);
    EXPECT_EQ(built->ByteSizeLong(), bytes.size());

    // New() gives an empty message of the same concrete type as the built one and passes its
    // ownership to the caller, so the loop needs no knowledge of the type.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(from_hex(c.hex)));
    EXPECT_TRUE(MessageDifferencer::Equals(*built, *parsed)) << parsed->ShortDebugString();
    EXPECT_EQ(to_hex(parsed->SerializeAsString()), c.hex);
  }
}

TEST(QvmlWireFormat, ReadersAcceptTheUnpackedFormOfPackedLists) {
  v4::QvmlLvuData lvu;
  // 70 is field 14 as a single varint, once per element, where the packed form has one 72 record.
  // Parsers must take both, but writing the message again gives the packed form.
  ASSERT_TRUE(lvu.ParseFromString(from_hex("70 01 70 ac 02")));
  ASSERT_EQ(lvu.hep_id_size(), 2);
  EXPECT_EQ(lvu.hep_id(0), 1u);
  EXPECT_EQ(lvu.hep_id(1), 300u);
  EXPECT_EQ(to_hex(lvu.SerializeAsString()), "72 03 01 ac 02");

  v4::DshimCounterRead dshim;
  ASSERT_TRUE(dshim.ParseFromString(from_hex("40 01 40 ac 02")));
  EXPECT_EQ(to_hex(dshim.SerializeAsString()), "42 03 01 ac 02");
}

TEST(QvmlWireFormat, UnknownFieldsSurviveAndFollowTheKnownOnes) {
  // Field 9 is not in the schema (a newer daemon); it arrives before field 2.
  v4::QvmlNodeData node;
  // 48 is field 9 as a varint and 10 is field 2. The unknown record is kept while parsing and
  // written after the known fields, so the order of the input is not preserved.
  ASSERT_TRUE(node.ParseFromString(from_hex("48 01 10 07")));
  EXPECT_EQ(node.request_id(), 7u);
  EXPECT_EQ(node.GetReflection()->GetUnknownFields(node).field_count(), 1);
  EXPECT_EQ(to_hex(node.SerializeAsString()), "10 07 48 01");

  // Merging carries them along too.
  v4::QvmlNodeData merged;
  // The 3 is there to be replaced: the merge takes the source's request id 7 and adds its unknown
  // record.
  merged.set_request_id(3);
  merged.MergeFrom(node);
  EXPECT_EQ(to_hex(merged.SerializeAsString()), "10 07 48 01");
}

TEST(QvmlWireFormat, AbsentComponentInformationReadsAsAbsent) {
  v4::QvmlDimmData dimm;
  ASSERT_TRUE(dimm.ParseFromString(from_hex("10 05")));
  EXPECT_FALSE(dimm.has_info());
  // Reading an unset sub-message gives a default instance and does not create one. The state reads
  // as ABSENT because that is the enum's zero value.
  EXPECT_EQ(dimm.info().inv_state(), v4::ABSENT);
  EXPECT_EQ(dimm.info().ser_num(), "");
  EXPECT_EQ(dimm.size(), 5u);
}

TEST(QvmlWireFormat, TextFieldsRefuseInvalidUtf8AndBytesFieldsDoNot) {
  CapturedProtobufLog log;
  struct Case {
    const char* what;
    std::unique_ptr<Message> message;
    const char* hex;
    bool parses;
  };
  // ff cannot occur in UTF-8, and c3 opens a two-byte character, so alone it is cut short while c3
  // a9 is complete. String fields are checked for this during parsing; bytes fields take the same
  // data as it is.
  Case cases[] = {
      {"serial number", std::make_unique<v4::ComponentInformation>(), "12 01 ff", false},
      {"platform name", std::make_unique<v4::SystemPlatformInfo>(), "1a 01 ff", false},
      {"service error text", std::make_unique<v4::QvmlNodeData>(), "0a 01 ff", false},
      {"counter error text", std::make_unique<v4::PerfCounterResponse>(), "12 02 61 ff", false},
      {"component name", std::make_unique<v4::LVUOperationalStatus>(), "2a 01 c3", false},
      {"dimm part number is bytes", std::make_unique<v4::QvmlDimmData>(), "22 02 ff c3", true},
      {"fault serial number is bytes", std::make_unique<v4::SystemFault>(), "32 01 ff", true},
      {"valid two-byte UTF-8", std::make_unique<v4::SystemPlatformInfo>(), "1a 02 c3 a9", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message->ParseFromString(from_hex(c.hex)), c.parses);
    if (c.parses) {
      // A refused message may be partly filled, so its bytes are compared only after a successful
      // parse.
      EXPECT_EQ(to_hex(c.message->SerializeAsString()), c.hex);
    }
  }
}

// Writing is more lenient than parsing: the bad byte still goes out and the fault shows up just in
// the log, so the receiver is the one to refuse the message.
TEST(QvmlWireFormat, InvalidUtf8IsWrittenAnywayAndLoggedWithTheFieldName) {
  CapturedProtobufLog log;
  v4::SystemPlatformInfo info;
  info.set_platform_name("\xff");
  EXPECT_EQ(to_hex(info.SerializeAsString()), "1a 01 ff");
  const std::vector<std::string> lines = log.lines();
  // This has to stop the test on failure, since the next line reads the first element.
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("qvml.v4.SystemPlatformInfo.platform_name"), std::string::npos) << line;
  EXPECT_NE(line.find("serializing"), std::string::npos) << line;
}

TEST(QvmlWireFormat, MalformedInputFailsToParse) {
  // The last case uses field 2 with wire type 1, which does not match the request id's varint. The
  // parser still has to step over eight bytes, finds three and fails.
  const char* cases[] = {
      "1a 05 61",                             // length runs past the end
      "08",                                   // tag without its value
      "08 ff ff ff ff ff ff ff ff ff ff 01",  // varint longer than ten bytes
      "11 01 00 00",                          // truncated eight-byte record
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    v4::SystemPlatformInfo info;
    EXPECT_FALSE(info.ParseFromString(from_hex(hex)));
  }
}

TEST(QvmlWireFormat, MergeFollowsProto3Rules) {
  v4::LvuTileVariantInfo target;
  target.set_phys_lvu_id(4);
  target.add_variants(1);
  v4::LvuTileVariantInfo source;
  source.set_phys_lvu_id(0);  // zero does not overwrite
  source.add_variants(1);
  source.add_variants(3);
  // Repeated fields are appended without removing duplicates, so 1 followed by 1, 3 gives 1, 1, 3.
  target.MergeFrom(source);
  EXPECT_EQ(target.phys_lvu_id(), 4u);
  EXPECT_EQ(to_hex(target.SerializeAsString()), "08 04 12 03 01 01 03");

  v4::SystemLocalPcieRouteData routes;
  routes.mutable_port_status()->set_request_id(2);
  v4::SystemLocalPcieRouteData more;
  more.mutable_port_status()->add_error_details("e");
  // Sub-messages are merged field by field rather than replaced, so the request id 2 stays beside
  // the added error.
  routes.MergeFrom(more);
  EXPECT_EQ(routes.port_status().request_id(), 2u);
  EXPECT_EQ(routes.port_status().error_details_size(), 1);
}

}  // namespace

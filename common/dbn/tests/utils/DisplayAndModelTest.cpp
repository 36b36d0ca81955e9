// Display helpers, metadata lookup and the merged segment model.
#include <gtest/gtest.h>

#include <optional>

#include "common/dbn/tests/MergeTestSupport.h"
#include "dbn/MergeUtils"
#include "dbn/MergedSegment"
#include "dbn/dbn_metadata"

namespace dbn_merge {
namespace {

namespace fx = qv::testing::dbn;

// Values 0 to 5 have a name. Others give an empty optional instead of a placeholder text, so a
// caller has to handle an unknown target itself.
TEST(DisplayHelpers, Targets) {
  const std::vector<std::pair<uint16_t, std::optional<std::string>>> cases = {
      {0, "Vo"}, {1, "Qo"}, {2, "Qot"}, {3, "Jy"}, {4, "Jye"}, {5, "Wz"}, {6, std::nullopt}, {0xFFFF, std::nullopt}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(target_to_string(static_cast<dbn2_0_0::DbnTargetDev>(value)), text) << value;
  }
}

TEST(DisplayHelpers, DataTypesEnumsAndMemory) {
  // The two slices cover both edges of the printable range: 0x20 and 0x7E are copied as they are,
  // while 0x09, 0x0A, 0x7F and 0xFF become \x and two upper-case hex digits. 0xFF also catches a
  // byte that is sign-extended before printing.
  const kj::byte bytes[] = {0x41, 0x0A, 0xFF, 0x09, 0x20, 0x7E, 0x7F};
  EXPECT_EQ(data_to_string(kj::arrayPtr(bytes, 3)), "A\\x0A\\xFF");
  EXPECT_EQ(data_to_string(kj::arrayPtr(bytes + 3, 4)), "\\x09 ~\\x7F");
  EXPECT_EQ(data_to_string(nullptr), "");

  // The names are indexed by the enum's numeric value. The last index, 13, lies past ANY_POINTER
  // and must fall back to the same text as 0.
  const char* names[] = {"UNKNOWN", "VOID", "BOOL", "INT",    "UINT",       "FLOAT",       "TEXT",
                         "DATA",    "LIST", "ENUM", "STRUCT", "CAPABILITY", "ANY_POINTER", "UNKNOWN"};
  for (int t = 0; t < 14; ++t) EXPECT_EQ(type_to_string(static_cast<capnp::DynamicValue::Type>(t)), names[t]) << t;

  auto object_type = capnp::Schema::from<dbn2_0_0::DbnArginObjectType>();
  EXPECT_EQ(enum_to_string(capnp::DynamicEnum(object_type, 1)), "uint64");
  // A value without an enumerant keeps its number in the text, so nothing is lost in a dump.
  EXPECT_EQ(enum_to_string(capnp::DynamicEnum(object_type, 9)), "UNKNOWN (Raw: 9)");

  const char* locations[] = {"Host", "DDR", "Remote", "HBM", "UNKNOWN (Raw: 4)"};
  for (uint16_t l = 0; l < 5; ++l) {
    EXPECT_EQ(mem_loc_to_string(static_cast<dbn2_0_0::DbnMemoryLocation>(l)), locations[l]);
  }
  EXPECT_EQ(mem_type_to_string(static_cast<dbn2_0_0::DbnMemoryType>(0)), "Input");
  EXPECT_EQ(mem_type_to_string(static_cast<dbn2_0_0::DbnMemoryType>(7)), "Non-Input");
}

// Lookup takes the first entry whose key matches exactly, so the order of the entries below
// matters: "first" hides "second".
TEST(MetadataLookup, FirstMatchingWellFormedEntry) {
  fx::Program p;
  p.metadata = {
      fx::MetadataEntry{3, 100, std::string("keyshort")},  // lengths overrun the bytes: never matches
      fx::MetadataEntry::KeyValue("key", "first"),
      fx::MetadataEntry::KeyValue("key", "second"),
      fx::MetadataEntry{0, 0, std::nullopt},  // no bytes at all: the empty key
      fx::MetadataEntry::KeyValue("", "empty-key"),
      fx::MetadataEntry::KeyValue("k", ""),
  };
  testing::Inputs inputs{p};
  auto topo = inputs.readers()[0].getTopoInfo()[0];
  EXPECT_EQ(dbn_metadata::lookup(topo, "key"), "first");
  // The entry without bytes counts as an empty key with an empty value. It comes before the one
  // holding "empty-key" and therefore wins.
  EXPECT_EQ(dbn_metadata::lookup(topo, ""), "");
  // A key with an empty value is found and gives "", which differs from the empty optional for a
  // missing key. A mere prefix such as "ke" does not match.
  EXPECT_EQ(dbn_metadata::lookup(topo, "k"), "");
  EXPECT_EQ(dbn_metadata::lookup(topo, "ke"), std::nullopt);
  EXPECT_EQ(dbn_metadata::lookup(topo, "missing"), std::nullopt);

  fx::Program empty;
  testing::Inputs none{empty};
  EXPECT_EQ(dbn_metadata::lookup(none.readers()[0].getTopoInfo()[0], "key"), std::nullopt);
}

// The braces hold location, type and pool, but the pool is compared before the type. That is why
// {1, 1, 0} sorts below {1, 0, 1}: pool 0 comes before pool 1 whatever the type.
TEST(MergedSegmentModel, KeysOrderByLocationPoolThenType) {
  const MergedSegmentKey ddr_input_0{1, 0, 0};
  const MergedSegmentKey ddr_other_0{1, 1, 0};
  const MergedSegmentKey ddr_input_1{1, 0, 1};
  EXPECT_LT(ddr_input_0, ddr_other_0);
  EXPECT_LT(ddr_other_0, ddr_input_1);
  EXPECT_LT(ddr_input_1, (MergedSegmentKey{3, 0, 0}));
  EXPECT_EQ(ddr_input_0.to_string(), "<loc=DDR,type=Input,pool=0>");
  // Type 7 prints as "Non-Input", and pool 255 has to come out as a number, not as a character.
  EXPECT_EQ((MergedSegmentKey{0, 7, 255}).to_string(), "<loc=Host,type=Non-Input,pool=255>");
  MergedSegmentKeyHash hash;
  EXPECT_EQ(hash(ddr_input_0), hash(MergedSegmentKey{1, 0, 0}));
}

TEST(MergedSegmentModel, SegmentsAndPerVsnodeRecords) {
  // The argument sizes the per-source lists. Source sizes and offsets start at 0, but the merged
  // size and address start at all ones, so an unplaced segment cannot pass for one at address 0.
  const MergedSegment segment(3);
  EXPECT_EQ(segment.source_segment_ids, (std::vector<std::optional<uint32_t>>(3)));
  EXPECT_EQ(segment.source_sizes, (std::vector<uint64_t>(3, 0)));
  EXPECT_EQ(segment.source_offsets, (std::vector<uint64_t>(3, 0)));
  EXPECT_EQ(segment.size, ~uint64_t{0});
  EXPECT_EQ(segment.vaddr, ~uint64_t{0});
  EXPECT_EQ(segment.agcu_mask, 0u);
  EXPECT_FALSE(segment.remote_segment_id.has_value());
  EXPECT_FALSE(segment.explicit_key.has_value());

  GlobalState state(2);
  // The first request for vsnode 7 creates its record, with one segment map for each of the 2
  // inputs.
  SegmentData& first = state.segment_data_get(7);
  EXPECT_TRUE(first.local_segments.empty());
  EXPECT_EQ(first.segment_map.size(), 2u);
  first.local_segments.push_back(MergedSegment(2));
  first.segment_map[1][4] = 0;
  // Asking again must return the same object with its contents kept, because callers fill the
  // record through the reference.
  SegmentData& again = state.segment_data_get(7);
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.local_segments.size(), 1u);

  // Alignment rounds up: 0 and exact multiples stay as they are, and 4097 goes to 2 * 4096 = 8192.
  EXPECT_EQ(align(0, 8), 0u);
  EXPECT_EQ(align(1, 8), 8u);
  EXPECT_EQ(align(8, 8), 8u);
  EXPECT_EQ(align(4097, 4096), 8192u);
}

}  // namespace
}  // namespace dbn_merge

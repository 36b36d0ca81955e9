// User-tensor descriptions: the plain-tensor constructor and the printed form
// that validation errors carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kivo/mox_api/MoxTensorMetadata"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api {
namespace {

// An empty span of extents describes a scalar. Shape, names and map stay empty, yet there is still
// one component, because a product over no dimensions is 1.
TEST(MoxTensorMetadataTest, PlainTensorOfRankZeroHasOneComponent) {
  MoxTensorMetadata const scalar("bias", qv::span<uint64_t const>());
  EXPECT_TRUE(scalar.shape.empty());
  EXPECT_TRUE(scalar.dimension_names.empty());
  EXPECT_TRUE(scalar.dimension_map.empty());
  // The single key is the empty index vector, since a plain tensor is not split over components.
  // The extra parentheses keep the macro from splitting its argument at the commas in the template
  // arguments and braces.
  EXPECT_EQ(scalar.components, (std::map<std::vector<uint64_t>, std::string>{{{}, "bias"}}));
  EXPECT_EQ(qv::format("{}", scalar),
            "MoxTensorMetadata {\n"
            "    shape: [],\n"
            "    dimension_names: [],\n"
            "    dimension_map: [],\n"
            "    components: [[]: \"bias\"],\n"
            "}");
}

// For extents {4, 8} the constructor makes up the names dim_0 and dim_1 and maps dimension i to
// component dimension i. The tensor stays whole, so its one component again has the empty key.
TEST(MoxTensorMetadataTest, PlainTensorNamesAndMapsEveryDimension) {
  std::vector<uint64_t> const dims{4, 8};
  MoxTensorMetadata const w("w", dims);
  EXPECT_EQ(qv::format_compact(w),
            "MoxTensorMetadata { shape: [4, 8], dimension_names: [\"dim_0\", \"dim_1\"], dimension_map: "
            "[qv::optional(0), qv::optional(1)], components: [[]: \"w\"] }");
}

TEST(MoxTensorMetadataTest, ExpertStackPrintsEmptyMapEntriesAsNullopt) {
  // The expert dimension maps to nullopt, so it selects a component instead of lying inside one:
  // extent 3 needs the keys {0}, {1} and {2}. Row and col become dimensions 0 and 1 of each
  // component.
  MoxTensorMetadata const stack({3, 64, 32}, {"expert", "row", "col"}, {qv::nullopt, 0, 1},
                                {{{0}, "e0.w"}, {{1}, "e1.w"}, {{2}, "e2.w"}});
  EXPECT_EQ(qv::format("{}", stack),
            "MoxTensorMetadata {\n"
            "    shape: [3, 64, 32],\n"
            "    dimension_names: [\"expert\", \"row\", \"col\"],\n"
            "    dimension_map: [\n"
            "        qv::nullopt,\n"
            "        qv::optional(0),\n"
            "        qv::optional(1),\n"
            "    ],\n"
            "    components: [\n"
            "        [0]: \"e0.w\",\n"
            "        [1]: \"e1.w\",\n"
            "        [2]: \"e2.w\",\n"
            "    ],\n"
            "}");
  // Two component dimensions, one of extent 0: no components at all.
  MoxTensorMetadata const none({2, 0, 5}, {}, {qv::nullopt, qv::nullopt, 0}, {});
  // With extents 2 and 0 selecting the component, 2 * 0 = 0 keys are needed, so the empty map is
  // complete. The names may be left out even at rank 3.
  EXPECT_EQ(qv::format_compact(none),
            "MoxTensorMetadata { shape: [2, 0, 5], dimension_names: [], dimension_map: [qv::nullopt, qv::nullopt, "
            "qv::optional(0)], components: [] }");
}

}  // namespace
}  // namespace kivo::mox_api

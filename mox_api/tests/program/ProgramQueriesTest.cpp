// Program queries: the model signature's missing forms, exact schedule
// names, and the tables the metadata lends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox_api/tests/program/ProgramFixture.h"

namespace kivo::mox_api::test {
namespace {

using Json = nlohmann::json;

// Compared with == against the first message of the error, so the wording must match character for
// character.
constexpr char kNoSignature[] = "DBN is missing model signature, model signature is only added for training DBNs";

// Null (absent), {} and [] are missing; anything else, false and 0 among it,
// is the signature.
TEST(ProgramQueries, ModelSignatureMissingOnlyWhenEmpty) {
  // Lives outside the child body, which captures it by reference to name the program files it
  // writes.
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    const struct {
      std::optional<Json> signature;  // absent: no key
      bool missing;
    } cases[] = {
        {std::nullopt, true},       {Json(nullptr), true}, {Json::object(), true}, {Json::array(), true},
        {Json(false), false},       {Json(0), false},      {Json("sig"), false},  {Json::array({1}), false},
        {Json::object({{"a", 1}}), false},
    };
    // The index names each case's program file, s0.dbn, s1.dbn and so on, and is printed on
    // failure to tell which row broke.
    for (size_t i = 0; i < std::size(cases); ++i) {
      ExpertProgramSpec spec;
      spec.metadata_version = 6;
      // An absent optional writes no key at all, while Json(nullptr) writes the key with an
      // explicit null; both rows must end as missing.
      if (cases[i].signature) spec.metadata_keys["model_signature"] = *cases[i].signature;
      const MLApp app(WriteExpert(dir.File("s" + std::to_string(i) + ".dbn"), spec), false, false);
      // The result refers to Json rather than holding a copy, so it is read while app is still in
      // scope.
      qv::Result<const Json&> signature = app.get_model_signature();
      if (cases[i].missing) {
        ASSERT_FALSE(signature.is_ok()) << i;
        EXPECT_EQ(signature.error()->messages().front(), kNoSignature) << i;
      } else {
        ASSERT_TRUE(signature.is_ok()) << i;
        // Comparing the value, not just success, shows that false and 0 come back as themselves.
        EXPECT_EQ(*signature, *cases[i].signature) << i;
      }
    }
  });
}

TEST(ProgramQueries, ScheduleNamesMatchExactly) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    ExpertProgramSpec spec;
    // Declared with zeta first, yet the expected message below lists alpha first: the names are
    // reported in sorted order, not in graph order.
    spec.graphs = {{"zeta", {"x"}, {"y"}}, {"alpha", {"y"}, {"x"}}};
    const MLApp app(WriteExpert(dir.File("m.dbn"), spec), false, false);
    EXPECT_EQ(app.get_schedules(), (std::set<std::string>{"alpha", "zeta"}));
    EXPECT_TRUE(app.kivo_tensors().empty());
    // Near misses of a real name: a prefix before alpha, a capital letter, and the empty string.
    // None may resolve to alpha.
    for (const std::string name : {"nope", "dbn_0_alpha", "Alpha", ""}) {
      // The message lists what there is to ask for.
      const std::string expected =
          "[mox_api][error]: Unknown schedule: \"" + name + "\"! The program's schedules: \"alpha\", \"zeta\".";
      // A lookup that succeeds yields an empty text here, so it fails the comparison just as a
      // wrong message does.
      EXPECT_EQ(thrown_text([&] { (void)app.get_schedule_input_tensors(name); }), expected);
      EXPECT_EQ(thrown_text([&] { (void)app.get_schedule_output_tensors(name); }), expected);
    }
  });
}

TEST(ProgramQueries, TrainingTablesComeFromTheMetadata) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    ExpertProgramSpec spec;
    spec.metadata_version = 6;
    spec.graphs = {{"fwd", {"x"}, {"y"}}};
    // Three JSON shapes are covered: an array read as a set, objects read as string maps, and an
    // object of arrays read as a map of vectors.
    spec.metadata_keys = {{"grads", Json::array({"g"})},
                          {"output_grads", Json::object({{"y", "gy"}})},
                          {"fp32_mw_map", Json::object({{"w", "w32"}})},
                          {"category_weights_map", Json::object({{"experts", Json::array({"w"})}})}};
    const MLApp app(WriteExpert(dir.File("m.dbn"), spec), false, false);
    EXPECT_EQ(app.get_grad_tensors(), (std::unordered_set<std::string>{"g"}));
    EXPECT_EQ(app.get_output_grad_map(), (std::unordered_map<std::string, std::string>{{"y", "gy"}}));
    EXPECT_EQ(app.get_fp32_mw_map(), (std::unordered_map<std::string, std::string>{{"w", "w32"}}));
    // Here at() throws if the category is absent, and the vector comparison is sensitive to order,
    // unlike the unordered containers above.
    EXPECT_EQ(app.get_category_weights_map().at("experts"), (std::vector<std::string>{"w"}));
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

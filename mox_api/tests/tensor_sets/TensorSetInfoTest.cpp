// The records of a tensor-set category without a session: the DBN names of a
// tensor, the category information and what a program records of all its
// categories, and when two layouts are the same.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSet"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/MetadataBuilder.h"

namespace kivo::mox_api {
namespace {

namespace fx = qv::testing::dbn;
using kivo::mox_fixtures::MetadataBuilder;
using Entries = TensorSetInfo::SymbolEntries;

// Parameters: "p" fills "s" and "s2", "q" fills "s" too, "arg" fills a
// symbol and an argin; "bare", "a", "ab", "b" have no targets.
MetadataBuilder Parameters() {
  MetadataBuilder m(6);
  m.parameter("p", {{"s", "symbol"}, {"s2", "symbol"}});
  m.parameter("q", {{"s", "symbol"}});
  m.parameter("arg", {{"s", "symbol"}, {"lr", "argin"}});
  return m;
}

// Writes the builder to m.dbn in the given directory and opens that file. The file name is fixed,
// so a second call with the same directory would write over the first file. A failed write is only
// recorded by EXPECT_TRUE, and the metadata is still constructed afterwards.
std::shared_ptr<const MoxMetadata> Metadata(const fx::TempDir& dir, const MetadataBuilder& m) {
  const std::string dbn = dir.File("m.dbn");
  EXPECT_TRUE(m.write(dbn));
  return std::make_shared<const MoxMetadata>(dbn);
}

// Takes the first message only, so the error must carry at least one.
std::string Message(const qv::Error& e) { return e.messages().front(); }

TEST(TensorSetInfoTest, DbnNamesArePrefixedTargetsOrTheBareName) {
  fx::TempDir dir;
  const auto metadata = Metadata(dir, Parameters());
  // One name per target, in the order the builder declared them: "s" and "s2" become "dbn_3_s" and
  // "dbn_3_s2".
  EXPECT_EQ(get_dbn_names("p", metadata, "dbn_3_"), (std::vector<std::string>{"dbn_3_s", "dbn_3_s2"}));
  // An argin target is still a name here; only the information refuses it.
  EXPECT_EQ(get_dbn_names("arg", metadata, "dbn_3_"), (std::vector<std::string>{"dbn_3_s", "dbn_3_lr"}));
  // A parameter without targets keeps its own name and gets no prefix, even though one was passed.
  EXPECT_EQ(get_dbn_names("bare", metadata, "dbn_3_"), (std::vector<std::string>{"bare"}));
  EXPECT_EQ(get_dbn_names("p", metadata, ""), (std::vector<std::string>{"s", "s2"}));
}

TEST(TensorSetInfoTest, InformationSortsNamesAndCollectsEachSymbolOnce) {
  fx::TempDir dir;
  const auto metadata = Metadata(dir, Parameters());
  // "s" has two rows to show that a symbol's whole row list is carried over. No case names
  // "unused", so it must not turn up in any result.
  const Entries all = {{"a", {1}}, {"ab", {2}}, {"b", {3}}, {"s", {4, 5}}, {"s2", {6}}, {"unused", {7}}};
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> sorted;
    Entries entries;
  };
  // In the first case "a" is given twice: the sorted names keep both, giving a, a, ab, b, while
  // its rows {1} appear once. In the second, "p" brings s and s2 and "q" brings s again, so two
  // entries remain.
  const Case cases[] = {
      {{"b", "a", "ab", "a"}, {"a", "a", "ab", "b"}, {{"a", {1}}, {"ab", {2}}, {"b", {3}}}},
      // Two tensors that fill "s": it is listed once.
      {{"q", "p"}, {"p", "q"}, {{"s", {4, 5}}, {"s2", {6}}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    auto info = TensorSetInfo::create_tensor_set_info(c.names, all, true, metadata);
    // The error is dereferenced only when the assertion fails, because gtest evaluates the
    // streamed part just then.
    ASSERT_TRUE(info.is_ok()) << qv::format("{}", *info.error());
    EXPECT_EQ((*info)->names, c.sorted);
    EXPECT_EQ((*info)->symbol_entries, c.entries);
    // The flag has no influence on names or entries here; it must come back as it was passed in.
    EXPECT_TRUE((*info)->flag);
  }
}

TEST(TensorSetInfoTest, InformationRefusesArginsAndUnknownSymbols) {
  fx::TempDir dir;
  const auto metadata = Metadata(dir, Parameters());
  // "bare" is left out on purpose, and so is "lr", the argin target of "arg".
  const Entries all = {{"s", {4}}, {"s2", {6}}, {"a", {1}}};
  struct Case {
    std::vector<std::string> names;
    Entries entries;
    std::string message;
  };
  // The cases with two names start with "a", which resolves, so one good name does not save the
  // whole call. In the first case "lr" is also absent from the entries, yet the message is about
  // its kind: the kind of a target is reported ahead of a failed lookup. In the second, "s" is
  // found and only "s2" is named.
  const Case cases[] = {
      {{"a", "arg"}, all, "Only Mox symbol targets are supported in TensorSet"},
      {{"p"}, {{"s", {4}}}, "Target s2 not found when building allocation plan"},
      {{"a", "bare"}, all, "Target bare not found when building allocation plan"},
  };
  for (const Case& c : cases) {
    auto info = TensorSetInfo::create_tensor_set_info(c.names, c.entries, false, metadata);
    // This must be an ASSERT, since the next line dereferences the error.
    ASSERT_FALSE(info.is_ok());
    EXPECT_EQ(Message(*info.error()), c.message);
  }
}

// A program without a session: the record its plan build reads.
struct BareProgram {
  // Declared before the app so that it is destroyed after it; the directory with m.dbn stays in
  // place as long as the app holds the metadata.
  fx::TempDir dir;
  MLAppImpl app;

  // A null value leaves the category map out of the metadata altogether, which is a different
  // input from a map that holds only the default category.
  explicit BareProgram(const nlohmann::json& categories) {
    MetadataBuilder m = Parameters();
    if (!categories.is_null()) m.set("category_weights_map", categories);
    // Writes through dbn_info, so a default-constructed MLAppImpl must already have one.
    app.dbn_info->mox_metadata = Metadata(dir, m);
  }
};

TEST(TensorSetInfoTest, ProgramRecordsNothingWithoutCategoriesBesideTheDefault) {
  for (const nlohmann::json& categories : {nlohmann::json(), nlohmann::json{{"default_category", {"p"}}}}) {
    BareProgram program(categories);
    // These rows cover both targets of "p", so an empty record cannot come from a failed lookup.
    Entries entries = {{"s", {4}}, {"s2", {6}}};
    ASSERT_TRUE(program.app.create_tensor_set_info(entries).is_ok());
    EXPECT_TRUE(program.app.dbn_info->tensor_set_infos.empty());
    EXPECT_TRUE(program.app.dbn_info->tensor_set_entries.empty());
  }
}

TEST(TensorSetInfoTest, ProgramRecordsEveryCategoryAndTheRowsOfAllOnce) {
  // "two" lists "q" before "b" so that the sorting of names also shows through the program's path.
  BareProgram program({{"default_category", {"a"}}, {"one", {"p"}}, {"two", {"q", "b"}}});
  Entries entries = {{"s", {4, 5}}, {"s2", {6}}, {"a", {1}}, {"b", {3}}};
  ASSERT_TRUE(program.app.create_tensor_set_info(entries).is_ok());
  const MLAppImpl::DbnInfo& info = *program.app.dbn_info;
  // Three categories go in and two are recorded, as the default one gets no information of its
  // own.
  ASSERT_EQ(info.tensor_set_infos.size(), 2u);
  EXPECT_EQ(info.tensor_set_infos.at("one")->names, (std::vector<std::string>{"p"}));
  EXPECT_EQ(info.tensor_set_infos.at("two")->names, (std::vector<std::string>{"b", "q"}));
  EXPECT_FALSE(info.tensor_set_infos.at("one")->flag);
  // "s" is in both categories; row 1 ("a") only in the default one.
  EXPECT_EQ(info.tensor_set_entries, (std::unordered_set<uint32_t>{3, 4, 5, 6}));
}

TEST(TensorSetInfoTest, FailedProgramBuildRecordsNothingAndARetrySucceeds) {
  // "one" can be resolved from the first entries and "two" cannot. A build that stored each
  // category as soon as it was ready could leave "one" behind.
  BareProgram program({{"one", {"p"}}, {"two", {"b"}}});
  Entries missing_b = {{"s", {4}}, {"s2", {6}}};
  const qv::Result<void> failed = program.app.create_tensor_set_info(missing_b);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(Message(*failed.error()), "Target b not found when building allocation plan");
  EXPECT_TRUE(program.app.dbn_info->tensor_set_infos.empty());
  EXPECT_TRUE(program.app.dbn_info->tensor_set_entries.empty());

  Entries complete = {{"s", {4}}, {"s2", {6}}, {"b", {3}}};
  ASSERT_TRUE(program.app.create_tensor_set_info(complete).is_ok());
  EXPECT_EQ(program.app.dbn_info->tensor_set_infos.size(), 2u);
  EXPECT_EQ(program.app.dbn_info->tensor_set_entries, (std::unordered_set<uint32_t>{3, 4, 6}));

  // Recorded already: refused, and what is recorded stays as it was.
  const auto before = program.app.dbn_info->tensor_set_infos;
  // Every row number differs from the recorded ones, so replacing or merging the rows would change
  // the set checked below.
  Entries more = {{"s", {40}}, {"s2", {60}}, {"b", {30}}};
  const qv::Result<void> again = program.app.create_tensor_set_info(more);
  ASSERT_FALSE(again.is_ok());
  EXPECT_TRUE(Message(*again.error()).starts_with("Couldn't create tensor set info for "));
  // The maps hold shared pointers, so this compares object identity: information rebuilt with the
  // same contents would not pass.
  EXPECT_EQ(program.app.dbn_info->tensor_set_infos, before);
  EXPECT_EQ(program.app.dbn_info->tensor_set_entries, (std::unordered_set<uint32_t>{3, 4, 6}));
}

// Two targets of one DBN target each, with two components: one in a group,
// one in the DDR co-allocation.
std::shared_ptr<TensorSetLayout> SampleLayout() {
  // Both targets below start as copies of this one, so an edit to one of them leaves the other
  // alone.
  TensorSetLayout::DbnTarget dbn;
  dbn.group_positions = {TensorSetLayout::GroupPosition{0, 1}, qv::nullopt};
  // The flag beside each region says whether it lies in the DDR co-allocation, so the first
  // component is outside it and the second inside.
  dbn.regions = {{{0, 512, 256}, false}, {{1, 0, 128}, true}};
  std::vector<TensorSetLayout::Target> targets = {{"a", {dbn}, true}, {"b", {dbn}, false}};
  // Components are numbered on across targets: "a" has components 0 and 1, so "b" starts at 2.
  targets[1].dbn_targets[0].first_component = 2;
  // Each call makes new co-allocation layouts, so two samples never share those pointers and can
  // only be equal if the comparison ignores them. The group list may stay empty although a
  // position names group 0, because these samples are only compared.
  return std::make_shared<TensorSetLayout>(
      std::move(targets), std::unordered_map<std::string, uint32_t>{{"a", 0}, {"b", 1}},
      std::vector<std::shared_ptr<const runtime::GroupLayout>>{}, std::make_shared<const runtime::CoAllocationLayout>(),
      std::make_shared<const runtime::CoAllocationLayout>());
}

TEST(TensorSetInfoTest, LayoutsCompareByTargetsAndNameIndexOnly) {
  using Edit = void (*)(TensorSetLayout&);
  struct Case {
    const char* what;
    Edit edit;
    bool equal;
  };
  // Each edit changes one aspect of a fresh sample. The first three touch what equality leaves
  // out, and the rest touch the targets or the name index.
  const Case cases[] = {
      {"first component", [](TensorSetLayout& l) { l.targets[1].dbn_targets[0].first_component = 7; }, true},
      {"groups", [](TensorSetLayout& l) { l.groups.push_back(nullptr); }, true},
      {"co-allocation layouts",
       [](TensorSetLayout& l) {
         l.ddr_layout = nullptr;
         l.hbm_layout = nullptr;
       },
       true},
      {"region offset", [](TensorSetLayout& l) { l.targets[0].dbn_targets[0].regions[1].first.offs = 512; }, false},
      {"region flag", [](TensorSetLayout& l) { l.targets[1].dbn_targets[0].regions[0].second = true; }, false},
      {"group index", [](TensorSetLayout& l) { l.targets[0].dbn_targets[0].group_positions[0]->index = 0; }, false},
      {"group presence",
       [](TensorSetLayout& l) {
         // The second component had no group, so this turns an absent position into a present one,
         // where the earlier case only changes an index.
         l.targets[0].dbn_targets[0].group_positions[1] = TensorSetLayout::GroupPosition{0, 0};
       },
       false},
      {"metadata targets", [](TensorSetLayout& l) { l.targets[1].has_metadata_targets = true; }, false},
      {"name", [](TensorSetLayout& l) { l.targets[1].name = "c"; }, false},
      {"name index", [](TensorSetLayout& l) { l.target_index["b"] = 0; }, false},
      {"extra name", [](TensorSetLayout& l) { l.target_index["c"] = 1; }, false},
      {"one layout set",
       [](TensorSetLayout& l) { l.targets[0].dbn_targets[0].layout = std::make_shared<const runtime::TensorLayout>(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto original = SampleLayout();
    const auto edited = SampleLayout();
    c.edit(*edited);
    EXPECT_EQ(*original == *edited, c.equal);
    // Both directions are checked because a one-sided walk could miss a difference. With "extra
    // name" the original has two names, both found in the edited index, and only the reverse order
    // or a size check reveals "c".
    EXPECT_EQ(*edited == *original, c.equal);
  }
}

}  // namespace
}  // namespace kivo::mox_api

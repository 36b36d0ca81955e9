// The checkpoint's validation cache and its tensor views: the metadata file
// wins over a DBN symbol of the same name, a DBN-only name keeps the
// description built for it, views name their checkpoint, and activation
// checks every view before it binds any.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "kivo/dbn_api/Logging"
#include "mox_api/tests/checkpoint/AccessFixture.h"

namespace kivo::mox_api::test {
namespace {

// The checkpoint model with "w_ddr" also described by the metadata file, as
// one component that the DBN does not have.
void DescribeWddrWrongly(CheckpointSession& s) {
  s.program.metadata.user_tensor("w_ddr", {64}, {"d"}, {0}, {{{}, "not_a_symbol"}});
  if (!s.program.metadata.write(s.dbn_path)) throw std::runtime_error("cannot rewrite the metadata");
}

void InViewsCase(const std::function<void(CheckpointSession&, std::shared_ptr<MLAppImpl>&, CheckpointImpl&)>& body) {
  ExpectPassesInChild([&] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    DescribeWddrWrongly(s);
    auto app = MakeCheckpointApp(s, false);
    auto ckpt = InitializedCheckpoint(s, app);
    body(s, app, *ckpt);
  });
}

size_t SymbolDescriptions(const CheckpointImpl& ckpt) { return ckpt.tensor_validation.lock()->symbol_metadata.size(); }

TEST(TensorViewsTest, ValidationCacheFollowsTheMetadataFileThenTheDbn) {
  InViewsCase([](CheckpointSession&, std::shared_ptr<MLAppImpl>&, CheckpointImpl& ckpt) {
    // A DBN-only symbol: validated from a description built for it, once.
    auto first = ckpt.get_tensor_validation_info("w_hbm");
    ASSERT_EQ(Message(first), "ok");
    auto again = ckpt.get_tensor_validation_info("w_hbm");
    ASSERT_EQ(Message(again), "ok");
    EXPECT_EQ(&*first, &*again);
    EXPECT_TRUE(ckpt.is_tensor_validated("w_hbm"));
    EXPECT_EQ(SymbolDescriptions(ckpt), 1u);

    // Listed by the metadata file and a DBN symbol: the file's description
    // is used (and fails), no description is built from the symbol.
    auto listed = ckpt.get_tensor_validation_info("w_ddr");
    ASSERT_FALSE(listed.is_ok());
    EXPECT_EQ(listed.error()->messages().front(), "Failed to validate metadata for MoxTensor \"w_ddr\"!");
    EXPECT_FALSE(ckpt.is_tensor_validated("w_ddr"));
    EXPECT_EQ(SymbolDescriptions(ckpt), 1u);

    // Half of a symbol group fails; its built description stays for the
    // next attempt, which fails the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto half = ckpt.get_tensor_validation_info("g_a");
      ASSERT_FALSE(half.is_ok());
      EXPECT_EQ(half.error()->messages().front(), "Failed to validate metadata for MoxTensor \"g_a\"!");
      EXPECT_FALSE(ckpt.is_tensor_validated("g_a"));
      EXPECT_EQ(SymbolDescriptions(ckpt), 2u);
      EXPECT_TRUE(ckpt.tensor_validation.lock()->symbol_metadata.contains("g_a"));
    }

    EXPECT_EQ(Message(ckpt.get_tensor_validation_info("nope")),
              "MoxTensor \"nope\" was not found in the tensor metadata or DBN symbol table!");

    // Unset forgets the validation only; unsetting an unknown name is harmless.
    ckpt.unset_tensor_validation_info("never");
    ckpt.unset_tensor_validation_info("w_hbm");
    EXPECT_FALSE(ckpt.is_tensor_validated("w_hbm"));
    EXPECT_EQ(SymbolDescriptions(ckpt), 2u);
    EXPECT_EQ(Message(ckpt.get_tensor_validation_info("w_hbm")), "ok");
  });
}

// Where the view's single allocation lies on the device.
uint64_t AddressOf(const MoxTensor& view) { return view.allocations()->allocations.at(0)->address(); }

TEST(TensorViewsTest, ACachedNameLogsOnlyItsNameAndTheHit) {
  InViewsCase([](CheckpointSession&, std::shared_ptr<MLAppImpl>&, CheckpointImpl& ckpt) {
    ASSERT_EQ(Message(ckpt.get_tensor_validation_info("w_hbm")), "ok");
    ::kivo::logging::verbose_level = 2;
    ::testing::internal::CaptureStderr();
    const bool found = ckpt.get_tensor_validation_info("w_hbm").is_ok();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ::kivo::logging::verbose_level = 0;
    EXPECT_TRUE(found);
    EXPECT_EQ(log,
              "[mox_api][debug]: [get_tensor_validation_info] name=w_hbm\n"
              "[mox_api][debug]: [get_tensor_validation_info] found in validated_tensors\n");
  });
}

TEST(TensorViewsTest, ActivationChecksEveryViewBeforeBindingAny) {
  InViewsCase([](CheckpointSession& s, std::shared_ptr<MLAppImpl>& app, CheckpointImpl& ckpt) {
    auto view = ckpt.mox_tensor("w_hbm", nullptr);
    ASSERT_EQ(Message(view), "ok");
    EXPECT_EQ(view->name(), "w_hbm");
    EXPECT_EQ(view->checkpoint(), &ckpt);
    EXPECT_EQ(Message(ckpt.mox_tensor("nope", nullptr)),
              "MoxTensor \"nope\" was not found in the tensor metadata or DBN symbol table!");

    EXPECT_TRUE(ckpt.activate_tensors({}).is_ok());
    EXPECT_EQ(FirstMessage(ckpt.activate_tensors({{"w_ddr", std::cref(*view)}})),
              "Attempting to assign tensor \"w_hbm\" to tensor \"w_ddr\"!");

    auto other = InitializedCheckpoint(s, app);
    auto foreign = other->mox_tensor("x", nullptr);
    ASSERT_EQ(Message(foreign), "ok");
    auto fresh = ckpt.mox_tensor("w_hbm", s.manager);
    ASSERT_EQ(Message(fresh), "ok");
    const uint64_t before = AddressOf(*view);
    // The foreign view comes second in key order: the first is not bound.
    EXPECT_EQ(FirstMessage(ckpt.activate_tensors({{"w_hbm", std::cref(*fresh)}, {"x", std::cref(*foreign)}})),
              "Attempting to assign a tensor to \"x\" from a different checkpoint!");
    auto unchanged = ckpt.mox_tensor("w_hbm", nullptr);
    ASSERT_EQ(Message(unchanged), "ok");
    EXPECT_EQ(AddressOf(*unchanged), before);

    // Fresh memory is bound in both schedules that hold "w_hbm".
    ASSERT_EQ(FirstMessage(ckpt.activate_tensors({{"w_hbm", std::cref(*fresh)}})), "ok");
    auto bound = ckpt.mox_tensor("w_hbm", nullptr);
    ASSERT_EQ(Message(bound), "ok");
    EXPECT_NE(AddressOf(*fresh), before);
    EXPECT_EQ(AddressOf(*bound), AddressOf(*fresh));
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

// Two runtimes exchanging device bytes through the simulated device's
// mailbox; symbol queries; injected hardware errors; what mock mode refuses.
#include "runtime/tests/transfer/TransferFixture.h"

namespace kivo::runtime::test {
namespace {

// These tests run one or two runtimes against the simulated device and check what comes back,
// either as message text through Message or as device memory read with Device. Most start their
// runtime with StartRuntime; the symbol test builds its own program and calls Start itself. For a
// transfer between runtimes, both sides first create a communicator id and register the other's id
// under the other's rank; send and recv then name that rank. Hardware errors are injected through
// sim() and read back through the runtime. In mock mode most of these calls are refused, while
// all_reduce reports success.
class PeersAndErrorsTest : public TransferTest {};

TEST_F(PeersAndErrorsTest, TwoRuntimesExchangeBytesThroughTheMailbox) {
  StartRuntime(/*mock=*/false, true, 2, /*dynamic_rank=*/0);
  KivoTensor source = Tensor({64}, TENSOR_DTYPE_UINT8, {{{64}, {0}}});
  KivoTensor target = Tensor({64}, TENSOR_DTYPE_UINT8, {{{64}, {0}}});

  KivoRuntimeParameters params = Params();
  // The second runtime differs from the fixture's parameters only in its rank. This 1 is the
  // number the first runtime later passes to add_peer and send to reach it.
  params.dynamic_rank = 1;
  auto other = KivoRuntime::initialize_static(Write(program_), profiler_, false, params);
  ASSERT_TRUE(other.is_ok()) << qv::format("{}", *other.error());
  // The first star unwraps the result and the second the pointer it holds, so this reference is
  // valid only while `other` is in scope.
  KivoRuntime& second = **other;

  auto first_id = runtime().create_local_communicator();
  auto again = runtime().create_local_communicator();
  auto second_id = second.create_local_communicator();
  // The ids are dereferenced from here on, so a failed call has to stop the test first.
  ASSERT_TRUE(first_id.is_ok() && again.is_ok() && second_id.is_ok());
  EXPECT_EQ(*first_id, *again);  // one communicator, serialised twice
  ASSERT_EQ(Message(runtime().add_peer(1, *second_id, 0, nullptr)), "ok");
  // This side registers its peer with an event, the other side passed null. The event comes from
  // `second` and must be waited on there before the registration is relied on.
  KivoEventHandle event = second.create_event_handle();
  ASSERT_EQ(Message(second.add_peer(0, *first_id, 0, &event)), "ok");
  second.wait_event(event);
  EXPECT_EQ(sim().zunta_sim_local_rank(second.device_context()), 1);

  std::vector<uint8_t> bytes(64);
  // The bytes run from 200 down to 137. They are all different and none is 0, so a shifted,
  // partial or missing copy cannot match the zero-filled target.
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(200 - i);
  SetDevice(*source.allocations[0], bytes);
  SetDevice(*target.allocations[0], std::vector<uint8_t>(64, 0));
  const std::vector<RegionList> from = {*RegionList::region_list(source.allocations[0])};
  const std::vector<RegionList> to = {*RegionList::region_list(target.allocations[0])};
  // Both calls run on this thread, one after the other, so send has to return before its matching
  // recv has been made.
  ASSERT_EQ(Message(runtime().send(from, 1, 7)), "ok");
  ASSERT_EQ(Message(second.recv(to, 0, 7)), "ok");
  EXPECT_EQ(Device<uint8_t>(*target.allocations[0], 64), bytes);

  // Rank 5 was never added as a peer. The recv two lines below repeats one that worked, so only
  // the removal of peer 0 explains its failure.
  EXPECT_EQ(Message(runtime().send(from, 5, 7)), "Failed to send bytes!");
  EXPECT_EQ(Message(second.remove_peers({0}, 0, nullptr)), "ok");
  EXPECT_EQ(Message(second.recv(to, 0, 7)), "Failed to recv bytes!");
}

TEST_F(PeersAndErrorsTest, PeerOperationsNeedADynamicRankAndADevice) {
  // No dynamic rank is passed here, so both peer calls are refused, each with its own name in the
  // message.
  StartRuntime(/*mock=*/false);
  EXPECT_EQ(Message(runtime().add_peer(1, {1, 2}, 0, nullptr)),
            "You need to set KivoRuntime::Parameters::dynamic_rank with a valid rank ID to use add_peer()");
  EXPECT_EQ(Message(runtime().remove_peers({1}, 0, nullptr)),
            "You need to set KivoRuntime::Parameters::dynamic_rank with a valid rank ID to use remove_peers()");
  const std::vector<RegionList> none;
  {
    const std::vector<tensor_dtype_t> one = {TENSOR_DTYPE_FP32};
    KivoTensor t = Tensor({4}, TENSOR_DTYPE_FP32, {{{4}, {0}}});
    // The same allocation is listed twice because only the counts matter: two region lists against
    // one dtype. The block releases the tensor and these lists before the runtime is reset below.
    const std::vector<RegionList> two = {*RegionList::region_list(t.allocations[0]),
                                         *RegionList::region_list(t.allocations[0])};
    EXPECT_EQ(Message(runtime().all_reduce(two, one, 1.0f, qv::nullopt, 0, nullptr)),
              "all_reduce must be called with the same number of region_lists (was given 2) and dtypes (was given "
              "1)!");
  }
  started_.reset();

  // A rank is given this time, so the refusals below come from mock mode and not from the missing
  // rank tested above.
  StartRuntime(/*mock=*/true, true, 2, /*dynamic_rank=*/0);
  auto id = runtime().create_local_communicator();
  EXPECT_FALSE(id.is_ok());
  EXPECT_EQ(Message(runtime().add_peer(1, {1, 2}, 0, nullptr)),
            "add_peer is not available in mock mode: there is no device session!");
  // The list is empty and send still fails, so an empty transfer does not get round the mock mode
  // refusal.
  EXPECT_EQ(Message(runtime().send(none, 1, 0)), "send is not available in mock mode: there is no device session!");
  EXPECT_EQ(Message(runtime().recv(none, 1, 0)), "recv is not available in mock mode: there is no device session!");
  EXPECT_FALSE(runtime().set_diag_log_level_attr("debug").is_ok());
  EXPECT_FALSE(runtime().set_diag_corr_attr("a", "b", true).is_ok());
  // Unlike send and recv, all_reduce succeeds in mock mode. The list and dtype counts agree here,
  // as both are 0.
  EXPECT_EQ(Message(runtime().all_reduce(none, {}, 2.0f, 7u, 0, nullptr)), "ok");
  // Having no hardware error is itself reported as a failed result, so callers must look at the
  // message to tell it from other failures.
  auto error = runtime().get_first_hw_error(false);
  EXPECT_EQ(error.error()->messages().front(), "No hardware errors found (mock mode)");
  // The made-up address 0x1 is never dereferenced. It shows that a false return leaves the output
  // pointer as it was, so callers must set it to null themselves.
  zunta_hw_error_map_s* map = reinterpret_cast<zunta_hw_error_map_s*>(0x1);
  EXPECT_FALSE(runtime().get_hw_error_map(false, &map));
  EXPECT_EQ(map, reinterpret_cast<zunta_hw_error_map_s*>(0x1));
  // Nothing is checked here except that both calls return in mock mode.
  runtime().zunta_start_profile();
  runtime().zunta_end_profile();
}

TEST_F(PeersAndErrorsTest, AllReduceSumsOnTheDevice) {
  StartRuntime(/*mock=*/false);
  KivoTensor a = Tensor({4}, TENSOR_DTYPE_FP32, {{{4}, {0}}});
  KivoTensor b = Tensor({4}, TENSOR_DTYPE_FP32, {{{4}, {0}}});
  SetDevice(*a.allocations[0], std::vector<float>{1, 2, 3, 4});
  SetDevice(*b.allocations[0], std::vector<float>{10, 20, 30, 40});
  const std::vector<RegionList> lists = {*RegionList::region_list(a.allocations[0]),
                                         *RegionList::region_list(b.allocations[0])};
  const std::vector<tensor_dtype_t> types = {TENSOR_DTYPE_FP32, TENSOR_DTYPE_FP32};
  // Elements are summed across the lists and then scaled: (1 + 10) * 0.5 = 5.5 and (3 + 30) * 0.5
  // = 16.5. Both allocations receive the result in place, and these values are exact in fp32, so
  // plain equality works.
  ASSERT_EQ(Message(runtime().all_reduce(lists, types, 0.5f, 7u, 0, nullptr)), "ok");
  EXPECT_EQ(Device<float>(*a.allocations[0], 4), (std::vector<float>{5.5f, 11, 16.5f, 22}));
  EXPECT_EQ(Device<float>(*b.allocations[0], 4), (std::vector<float>{5.5f, 11, 16.5f, 22}));
}

TEST_F(PeersAndErrorsTest, InjectedHardwareErrorsGiveTheFirstRecord) {
  StartRuntime(/*mock=*/false);
  zunta_context_t ctx = runtime().device_context();
  EXPECT_EQ(runtime().get_first_hw_error(false).error()->messages().front(), "No hardware errors found");
  const std::string long_text(400, 'x');
  // Record 9 is injected before record 3, yet 3 is expected back. "First" therefore means the
  // lowest record number, not the earliest injection.
  ASSERT_EQ(sim().zunta_sim_set_hw_error(ctx, 9, 99, "late", "later", 2), ZUNTA_SUCCESS);
  ASSERT_EQ(sim().zunta_sim_set_hw_error(ctx, 3, 42, long_text.c_str(), "details", 7), ZUNTA_SUCCESS);
  auto first = runtime().get_first_hw_error(false);
  ASSERT_TRUE(first.is_ok());
  EXPECT_EQ(first->code, 42u);
  // Only the first 254 of the 400 characters come back, so long texts are cut rather than refused.
  EXPECT_EQ(first->text, std::string(254, 'x'));
  EXPECT_EQ(first->details, "details");
  EXPECT_EQ(first->value, 7u);

  zunta_hw_error_map_s* map = nullptr;
  ASSERT_TRUE(runtime().get_hw_error_map(false, &map));
  ASSERT_NE(map, nullptr);
  // Each injected record sets the bit of its own number: 8 + 512 = 520.
  EXPECT_EQ(map->mask, (1u << 3) | (1u << 9));
  // The map came from the runtime and goes back to it, after its last use. Freeing null is
  // accepted, so callers need no check of their own.
  runtime().free_hw_error_map(map);
  runtime().free_hw_error_map(nullptr);

  // Only bit 15: no record holds an error. The flag clears the records.
  sim().zunta_sim_set_hw_error_mask(ctx, 1u << 15);
  EXPECT_EQ(runtime().get_first_hw_error(true).error()->messages().front(), "No hardware errors found");
}

TEST_F(PeersAndErrorsTest, DiagnosticsReachTheDevice) {
  StartRuntime(/*mock=*/false);
  ASSERT_EQ(Message(runtime().set_diag_log_level_attr("debug")), "ok");
  ASSERT_EQ(Message(runtime().set_diag_corr_attr("run", "42", true)), "ok");
  // The buffers start zeroed and their sizes are passed along, so the values read back can be
  // compared as C strings.
  char level[16] = {}, first[16] = {}, second[16] = {};
  bool flag = false;
  uint64_t configured = 0;
  ASSERT_EQ(sim().zunta_sim_diag(runtime().device_context(), level, sizeof(level), first, sizeof(first), second,
                                 sizeof(second), &flag, &configured),
            ZUNTA_SUCCESS);
  EXPECT_STREQ(level, "debug");
  EXPECT_STREQ(first, "run");
  EXPECT_STREQ(second, "42");
  EXPECT_TRUE(flag);
  // The count is 2 after the two diagnostic calls above.
  EXPECT_EQ(configured, 2u);
  runtime().zunta_start_profile();
  EXPECT_TRUE(sim().zunta_sim_profiling());
  runtime().zunta_end_profile();
  EXPECT_FALSE(sim().zunta_sim_profiling());
}

TEST_F(PeersAndErrorsTest, SymbolQueriesAnswerFromTheDbn) {
  // The name "x" is declared twice on purpose, at positions 0 and 2, so that one name has to
  // resolve to several ids. The test uses this program instead of the fixture's.
  ProgramBuilder b;
  b.Symbol("x", {2, 3}, 0);
  b.Symbol("y", {4}, 64);
  b.Symbol("x", {2, 3}, 128);
  std::optional<KivoRuntime::Started> started;
  started.emplace(Start(b.p, /*mock=*/true, Params()));
  KivoRuntime& rt = *started->second;
  EXPECT_EQ(rt.symbol_id_to_name({1}), "y");
  auto ids = rt.symbol_name_to_ids("x");
  ASSERT_TRUE(ids.is_ok());
  EXPECT_EQ(*ids, (std::vector<physical_tensor_id_t>{{0}, {2}}));
  // Names match exactly: neither a different case nor a trailing blank finds "x".
  EXPECT_EQ(rt.symbol_name_to_ids("X").error()->messages().front(), "No symbol with name X");
  EXPECT_EQ(rt.symbol_name_to_ids("x ").error()->messages().front(), "No symbol with name x ");
  std::shared_ptr<const ContiguousTensorLayout> layout = rt.symbol_id_to_ctl({0});
  // The reset also ends the runtime behind `rt`, so that reference must not be used after this
  // line.
  started.reset();  // the layout owns its shape
  EXPECT_EQ(std::vector<uint64_t>(layout->shape.begin(), layout->shape.end()), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(layout->dtype, TENSOR_DTYPE_FP32);
}

}  // namespace
}  // namespace kivo::runtime::test

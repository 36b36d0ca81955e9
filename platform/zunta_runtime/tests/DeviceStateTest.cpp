// FIFOs, counters, hardware errors, diagnostics, session properties, peers,
// all-reduce and the test controls of the simulated device.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/zunta_runtime/tests/SimFixture.h"

namespace zunta_sim_test {
namespace {

using DeviceState = SimTest;

// Setting up a block through its FIFO 0 makes FIFO 3 of the same block reachable too, so the first
// lookup fails only because setup has not yet run. Everything after that depends on this one setup
// call, which gives the base address 0x9000.
TEST_F(DeviceState, FifosLiveInTheirAgcuControlBlock) {
  const zunta_fifo_loc_t loc{1, 4, 2, 3};
  uint64_t address = 0;
  volatile uint64_t* signal = nullptr;
  EXPECT_EQ(zunta_get_fifo_address(ctx_, loc, &address, &signal, false, 0, nullptr), ZUNTA_ERROR_NOT_FOUND);
  ASSERT_EQ(zunta_setup_fifo(ctx_, zunta_fifo_loc_t{1, 4, 2, 0}, 0x9000, false, 0, nullptr), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_get_fifo_address(ctx_, loc, &address, &signal, false, 0, nullptr), ZUNTA_SUCCESS);
  // FIFOs lie 16 bytes apart from the base, so FIFO 3 is at 0x9000 + 48 = 0x9030.
  EXPECT_EQ(address, 0x9000u + 3 * 16);
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(*signal, 0u);
  // The signal pointer fetched earlier is not fetched again: the new value must show through it,
  // which is why it is a pointer to volatile.
  ASSERT_EQ(zunta_sim_fifo_set_signal(ctx_, loc, 1), ZUNTA_SUCCESS);
  EXPECT_EQ(*signal, 1u);

  // Tail updates are increments and not positions: 2 and then 1 leave the tail at 3, where an
  // overwrite would leave 1.
  ASSERT_EQ(zunta_update_fifo_tail(ctx_, loc, 2, false, 0, nullptr), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_update_fifo_tail(ctx_, loc, 1, false, 0, nullptr), ZUNTA_SUCCESS);
  uint64_t tail = 0;
  ASSERT_EQ(zunta_sim_fifo_tail(ctx_, loc, &tail), ZUNTA_SUCCESS);
  EXPECT_EQ(tail, 3u);

  // The counter starts two below its 32-bit wrap and moves by 1 per read. A read returns the value
  // before the step, so three reads give 0xFFFFFFFE, 0xFFFFFFFF and 0.
  zunta_sim_set_instruction_counter(ctx_, 0xFFFFFFFE, 1);
  zunta_instruction_t counter = 0;
  ASSERT_EQ(zunta_fifo_get_instr_ctr(ctx_, loc, &counter, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(counter, 0xFFFFFFFEu);
  ASSERT_EQ(zunta_fifo_get_instr_ctr(ctx_, loc, &counter, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(counter, 0xFFFFFFFFu);
  ASSERT_EQ(zunta_fifo_get_instr_ctr(ctx_, loc, &counter, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(counter, 0u);  // wraps

  // Only the last field differs from the FIFO used above. The setup covers index 3 but not 4, so
  // both calls must report not found and not reach into a neighbouring block.
  const zunta_fifo_loc_t other{1, 4, 2, 4};
  EXPECT_EQ(zunta_update_fifo_tail(ctx_, other, 1, false, 0, nullptr), ZUNTA_ERROR_NOT_FOUND);
  EXPECT_EQ(zunta_fifo_get_instr_ctr(ctx_, other, &counter, false, 0, nullptr), ZUNTA_ERROR_NOT_FOUND);
}

TEST_F(DeviceState, CountersReadWhatWasSet) {
  // Only the first unit gets a value. The second stays unset to show that such a counter reads as
  // 0 and does not fail the call.
  const zunta_hw_unit_s units[] = {{ZUNTA_HW_UNIT_PMU, 0, 2, 5, 3}, {ZUNTA_HW_UNIT_PCU, 1, 0, 0, 0}};
  zunta_sim_set_counter(ctx_, &units[0], 1, 1234);
  const uint32_t csr[] = {1, 16};
  // The results start at 9 so that the expected 0 can only come from the call having written it.
  uint64_t values[2] = {9, 9};
  ASSERT_EQ(zunta_get_counters(ctx_, units, 2, csr, values), ZUNTA_SUCCESS);
  EXPECT_EQ(values[0], 1234u);
  EXPECT_EQ(values[1], 0u);
  // A unit kind of 7 is refused outright, unlike a valid unit without a value, which reads as 0.
  const zunta_hw_unit_s bad{7, 0, 0, 0, 0};
  EXPECT_EQ(zunta_get_counters(ctx_, &bad, 1, csr, values), ZUNTA_ERROR_INVALID_ARGUMENT);
}

TEST_F(DeviceState, HardwareErrorMapsReportInjectedRecords) {
  ASSERT_EQ(zunta_sim_set_hw_error(ctx_, 3, 17, "ecc", "bank 2", 99), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_sim_set_hw_error(ctx_, 9, 18, std::string(400, 'x').c_str(), "", 1), ZUNTA_SUCCESS);
  // Index 15 takes no error record, although bit 15 of the mask can still be set directly, as the
  // end of this test does.
  EXPECT_EQ(zunta_sim_set_hw_error(ctx_, 15, 1, "", "", 0), ZUNTA_ERROR_INVALID_ARGUMENT);
  zunta_hw_error_map_s* map = nullptr;
  ASSERT_EQ(zunta_get_hw_error_map(ctx_, false, &map), ZUNTA_SUCCESS);
  // Each record sets the bit of its own index: 3 and 9 give 0x8 + 0x200 = 0x208. The refused index
  // 15 leaves no trace.
  EXPECT_EQ(map->mask, (1u << 3) | (1u << 9));
  EXPECT_EQ(map->errors[3].code, 17u);
  EXPECT_STREQ(map->errors[3].text, "ecc");
  EXPECT_STREQ(map->errors[3].details, "bank 2");
  EXPECT_EQ(map->errors[3].value, 99u);
  EXPECT_EQ(std::strlen(map->errors[9].text), 254u);  // cut inside its field
  // Each map handed out needs its own free. A second free of the same pointer is recognised and
  // answered with an error, so the map must not be read after the first.
  EXPECT_EQ(zunta_free_hw_error_map(map), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_free_hw_error_map(map), ZUNTA_ERROR_INVALID_HANDLE);

  // The flag clears the errors after reporting them.
  ASSERT_EQ(zunta_get_hw_error_map(ctx_, true, &map), ZUNTA_SUCCESS);
  // The clearing call still returns the old errors in its own map; only the next call sees an
  // empty mask.
  EXPECT_NE(map->mask, 0);
  zunta_free_hw_error_map(map);
  ASSERT_EQ(zunta_get_hw_error_map(ctx_, false, &map), ZUNTA_SUCCESS);
  EXPECT_EQ(map->mask, 0);
  zunta_free_hw_error_map(map);

  // This sets the raw mask without any record behind it, so a reader of the map can meet a set bit
  // for which no text was injected.
  zunta_sim_set_hw_error_mask(ctx_, 1u << 15);
  ASSERT_EQ(zunta_get_hw_error_map(ctx_, false, &map), ZUNTA_SUCCESS);
  EXPECT_EQ(map->mask, 1u << 15);
  zunta_free_hw_error_map(map);
}

TEST_F(DeviceState, DiagnosticsTakeEffectWhenConfigured) {
  zunta_diag_attr_t attr = nullptr;
  ASSERT_EQ(zunta_create_diag_attr(&attr), ZUNTA_SUCCESS);
  // The string is on the heap because the attribute takes it over, so the test does not free it.
  // Six bytes hold the five letters of "debug" and the terminator.
  char* level = static_cast<char*>(std::malloc(6));
  std::strcpy(level, "debug");
  ASSERT_EQ(zunta_set_diag_log_level_attr(attr, level), ZUNTA_SUCCESS);  // takes ownership
  ASSERT_EQ(zunta_diag_corr_attr(attr, "job", "step", true), ZUNTA_SUCCESS);
  char got_level[16], first[16], second[16];
  bool flag = false;
  uint64_t configured = 0;
  // Filling the attribute must not touch the session: the count of configurations is still 0 here
  // and becomes 1 only after zunta_configure_diag.
  ASSERT_EQ(zunta_sim_diag(ctx_, got_level, 16, first, 16, second, 16, &flag, &configured), ZUNTA_SUCCESS);
  EXPECT_EQ(configured, 0u);
  ASSERT_EQ(zunta_configure_diag(ctx_, attr), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_sim_diag(ctx_, got_level, 16, first, 16, second, 16, &flag, &configured), ZUNTA_SUCCESS);
  EXPECT_STREQ(got_level, "debug");
  EXPECT_STREQ(first, "job");
  EXPECT_STREQ(second, "step");
  EXPECT_TRUE(flag);
  EXPECT_EQ(configured, 1u);
  EXPECT_EQ(zunta_destroy_diag_attr(attr), ZUNTA_SUCCESS);
}

// The dictionary is destroyed while the session lives, and the properties are read back
// afterwards, so the session must hold its own copy of them.
TEST(DeviceSession, KeepsTheTensorPropertiesItWasCreatedWith) {
  ASSERT_EQ(zunta_sim_reset(), ZUNTA_SUCCESS);
  zunta_tensor_prop_dict_t dict = nullptr;
  ASSERT_EQ(zunta_tensor_prop_create_dict(2, &dict), ZUNTA_SUCCESS);
  zunta_tensor_prop_s prop{};
  prop.element_size = 2;
  // The count matches the shape: 2 x 3 = 6 elements.
  prop.element_count = 6;
  prop.rank = 2;
  prop.dims[0] = 2;
  prop.dims[1] = 3;
  prop.dtype = TENSOR_DTYPE_BF16;
  ASSERT_EQ(zunta_tensor_prop_fill_dict(dict, "weights", 1, &prop), ZUNTA_SUCCESS);
  // The dictionary was created with two slots, so index 2 is one past the end.
  EXPECT_EQ(zunta_tensor_prop_fill_dict(dict, "x", 2, &prop), ZUNTA_ERROR_INVALID_ARGUMENT);
  // A rank of 21 is refused even though slot 0 is free, so this failure comes from the rank and
  // not from the index.
  prop.rank = 21;
  EXPECT_EQ(zunta_tensor_prop_fill_dict(dict, "x", 0, &prop), ZUNTA_ERROR_INVALID_ARGUMENT);
  zunta_context_t ctx = zunta_create("p.dbn", dict, nullptr, 7, 3, 8);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(zunta_tensor_prop_destroy_dict(dict), ZUNTA_SUCCESS);
  // Only the filled slot counts: the dictionary has room for two, but slot 0 stayed empty because
  // its fill was refused.
  EXPECT_EQ(zunta_sim_tensor_prop_count(ctx), 1u);
  zunta_tensor_prop_s got{};
  ASSERT_EQ(zunta_sim_tensor_prop(ctx, "weights", &got), ZUNTA_SUCCESS);
  EXPECT_EQ(got.element_count, 6u);
  EXPECT_EQ(got.dims[1], 3u);
  uint32_t arg = 0;
  uint64_t queues = 0;
  ASSERT_EQ(zunta_sim_session(ctx, &arg, &queues, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(arg, 7u);
  EXPECT_EQ(queues, 3u);
  EXPECT_EQ(zunta_destroy(ctx), ZUNTA_SUCCESS);
  // A session with zero queues is refused, so a null result here needs no zunta_destroy.
  EXPECT_EQ(zunta_create("p.dbn", nullptr, nullptr, 0, 0, 8), nullptr);
}

// The one live session is found; with none or two alive there is no
// answer to give.
TEST(DeviceSession, TheLiveSessionIsFoundWhileItIsTheOnlyOne) {
  ASSERT_EQ(zunta_sim_reset(), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_sim_live_session(), nullptr);
  zunta_context_t a = zunta_create("p.dbn", nullptr, nullptr, 0, 1, 8);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(zunta_sim_live_session(), a);
  zunta_context_t b = zunta_create("p.dbn", nullptr, nullptr, 0, 1, 8);
  ASSERT_NE(b, nullptr);
  // The answer is null and not the newest session, so a caller cannot pick up the wrong one. Once
  // the first is destroyed, the second is found again.
  EXPECT_EQ(zunta_sim_live_session(), nullptr);
  EXPECT_EQ(zunta_destroy(a), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_sim_live_session(), b);
  EXPECT_EQ(zunta_destroy(b), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_sim_live_session(), nullptr);
}

// The device reads the DBN a session names: content it cannot read refuses
// the session; a name it cannot open leaves it without block kernels.
TEST(DeviceSession, RefusesADbnItCannotRead) {
  ASSERT_EQ(zunta_sim_reset(), ZUNTA_SUCCESS);
  // mkstemp writes the real name over the X's, so the path must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/zunta_sim_bad_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char garbage[] = "not a DBN, only some bytes";
  ASSERT_EQ(write(fd, garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
  close(fd);
  EXPECT_EQ(zunta_create(path, nullptr, nullptr, 0, 1, 8), nullptr);
  // The file may go only after zunta_create has tried it. Removed earlier, the name could not be
  // opened, and the session would be accepted as in the case below.
  unlink(path);
  zunta_context_t ctx = zunta_create("/nonexistent/p.dbn", nullptr, nullptr, 0, 1, 8);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(zunta_destroy(ctx), ZUNTA_SUCCESS);
}

// Each session owns one node and learns of the other through its serialized communicator id. Both
// run on one thread, so the send must return before the matching receive is made, with the bytes
// kept in between.
TEST(DevicePeers, TwoSessionsExchangeBytesThroughTheMailbox) {
  ASSERT_EQ(zunta_sim_reset(), ZUNTA_SUCCESS);
  const uint32_t node0[] = {0}, node1[] = {1};
  zunta_context_t a = zunta_create_dist("p.dbn", nullptr, nullptr, 0, 2, 8, 1, node0);
  zunta_context_t b = zunta_create_dist("p.dbn", nullptr, nullptr, 0, 2, 8, 1, node1);
  zunta_comm_id_t id_a = nullptr, id_b = nullptr;
  ASSERT_EQ(zunta_create_comm_id(&id_a), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_create_comm_id(&id_b), ZUNTA_SUCCESS);
  void* buf_a = nullptr;
  void* buf_b = nullptr;
  uint64_t size_a = 0, size_b = 0;
  ASSERT_EQ(zunta_serialize_comm_id(id_a, &buf_a, &size_a), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_serialize_comm_id(id_b, &buf_b, &size_b), ZUNTA_SUCCESS);

  const int32_t rank1 = 1, rank0 = 0;
  // The lists only point at the rank, buffer and size, so those variables must stay alive through
  // the calls. They are crossed on purpose: the first session is given the second one's id, and
  // the other way round.
  zunta_peer_list_s peer_b{1, &rank1, &buf_b, &size_b}, peer_a{1, &rank0, &buf_a, &size_a};
  ASSERT_EQ(zunta_comm_add_peer(a, 0, &peer_b, false, 0, nullptr), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_comm_add_peer(b, 1, &peer_a, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_sim_local_rank(a), 0);
  EXPECT_EQ(zunta_sim_peer_count(b), 1u);

  const char text[] = "hello, peer";
  ASSERT_EQ(zunta_sim_write_memory(0, 0x500, text, sizeof(text)), ZUNTA_SUCCESS);
  // Source and target differ in both node and address, so the text can reach node 1 at 0x800 only
  // by the transfer. The size includes the terminator, which the string comparison needs.
  zunta_raw_data_t out{0, 0, 0x500, sizeof(text), nullptr}, in{1, 0, 0x800, sizeof(text), nullptr};
  zunta_raw_data_t* out_list[] = {&out};
  zunta_raw_data_t* in_list[] = {&in};
  const int32_t tag = 5;
  uint64_t zeros[1] = {0};
  // The two calls pair up by rank and tag: the sender names rank 1, the receiver names rank 0, and
  // both use tag 5.
  ASSERT_EQ(zunta_send_raw_data(a, out_list, 1, &rank1, &tag, 0, 0, zeros), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_recv_raw_data(b, in_list, 1, &rank0, &tag, 0, 0, zeros), ZUNTA_SUCCESS);
  char got[sizeof(text)] = {};
  ASSERT_EQ(zunta_sim_read_memory(1, 0x800, got, sizeof(got)), ZUNTA_SUCCESS);
  EXPECT_STREQ(got, text);

  const int32_t stranger = 9;
  EXPECT_EQ(zunta_send_raw_data(a, out_list, 1, &stranger, &tag, 0, 0, zeros), ZUNTA_ERROR_NOT_FOUND);
  EXPECT_EQ(zunta_comm_remove_peer(a, 1, &rank1, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_comm_remove_peer(a, 1, &rank1, false, 0, nullptr), ZUNTA_ERROR_NOT_FOUND);
  // The buffer itself is intact and rank 1 has just been removed, so the refusal comes from the
  // length of 3 alone.
  uint64_t bad_size = 3;
  zunta_peer_list_s garbage{1, &rank1, &buf_b, &bad_size};
  EXPECT_EQ(zunta_comm_add_peer(a, 0, &garbage, false, 0, nullptr), ZUNTA_ERROR_INVALID_ARGUMENT);

  // Serializing allocates the buffers with malloc and leaves them to the caller.
  std::free(buf_a);
  std::free(buf_b);
  EXPECT_EQ(zunta_destroy_comm_id(id_a), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_destroy_comm_id(id_b), ZUNTA_SUCCESS);
  zunta_destroy(a);
  zunta_destroy(b);
}

// The regions are summed element by element, scaled, and the result replaces the input in both: (1
// + 10) x 0.5 = 5.5, (2 + 20) x 0.5 = 11, (3 + 30) x 0.5 = 16.5.
TEST_F(DeviceState, AllReduceSumsScaledIntoEveryRegion) {
  const float x[] = {1, 2, 3}, y[] = {10, 20, 30};
  ASSERT_EQ(zunta_sim_write_memory(0, 0x100, x, sizeof(x)), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_sim_write_memory(1, 0x100, y, sizeof(y)), ZUNTA_SUCCESS);
  zunta_reduce_data_t regions[] = {{0, 0, 0x100, sizeof(x), TENSOR_DTYPE_FP32, {}},
                                   {1, 0, 0x100, sizeof(y), TENSOR_DTYPE_FP32, {}}};
  const float half = 0.5f;
  uint32_t scale;
  // The scale travels as the raw bits of a float. A plain conversion to an integer would turn 0.5
  // into 0, so the bits are copied.
  std::memcpy(&scale, &half, 4);
  const uint32_t seed = 7;
  ASSERT_EQ(zunta_allreduce_raw_data(ctx_, regions, 2, scale, false, 0, nullptr, &seed), ZUNTA_SUCCESS);
  float r0[3], r1[3];
  zunta_sim_read_memory(0, 0x100, r0, sizeof(r0));
  zunta_sim_read_memory(1, 0x100, r1, sizeof(r1));
  EXPECT_EQ(std::vector<float>(r0, r0 + 3), (std::vector<float>{5.5f, 11, 16.5f}));
  EXPECT_EQ(std::vector<float>(r1, r1 + 3), (std::vector<float>{5.5f, 11, 16.5f}));

  // All regions of one call must share a type; here the first stays FP32 while the second becomes
  // BF16.
  regions[1].dtype = TENSOR_DTYPE_BF16;
  EXPECT_EQ(zunta_allreduce_raw_data(ctx_, regions, 2, scale, false, 0, nullptr, nullptr),
            ZUNTA_ERROR_INVALID_ARGUMENT);
}

// These entry points share one function type that is called without arguments, which lets a single
// loop check them.
TEST_F(DeviceState, ReservedEntryPointsRefuseEveryCall) {
  for (zunta_reserved_fn_t* fn : {zunta_configure_schedule, zunta_set_tensors, zunta_get_tensors, zunta_run,
                                  zunta_comm_size, zunta_comm_rank, zunta_mem_get_hi, zunta_get_inst_ctr}) {
    EXPECT_EQ(fn(), ZUNTA_ERROR_NOT_SUPPORTED);
  }
}

TEST_F(DeviceState, InjectedCallFailuresAndTheCallLog) {
  zunta_sim_enable_call_log(true);
  // The injected failure is used up after one call: the first create fails and leaves the list
  // null, and the same call then succeeds.
  zunta_sim_fail_calls("zunta_argument_create_list", 1, ZUNTA_ERROR_OUT_OF_MEMORY);
  zunta_argument_list_t list = nullptr;
  EXPECT_EQ(zunta_argument_create_list(2, &list), ZUNTA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(zunta_argument_create_list(2, &list), ZUNTA_SUCCESS);
  zunta_argument_destroy_list(&list);
  ASSERT_EQ(zunta_start_profile(), ZUNTA_SUCCESS);
  EXPECT_TRUE(zunta_sim_profiling());
  ASSERT_EQ(zunta_end_profile(), ZUNTA_SUCCESS);
  EXPECT_FALSE(zunta_sim_profiling());
  zunta_sim_fail_calls("zunta_create", 1, ZUNTA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(zunta_create("p.dbn", nullptr, nullptr, 0, 1, 8), nullptr);

  // The first call, without a buffer, only asks for the length. That length leaves out a
  // terminator, or the string would not equal the literal below.
  std::string log(zunta_sim_call_log(nullptr, 0), '\0');
  zunta_sim_call_log(log.data(), log.size());
  // Calls that were made to fail are logged like the others, hence two lines for creating the list
  // and one for the refused session. The zunta_sim_ controls do not appear.
  EXPECT_EQ(log,
            "zunta_argument_create_list(2)\n"
            "zunta_argument_create_list(2)\n"
            "zunta_argument_destroy_list\n"
            "zunta_start_profile\n"
            "zunta_end_profile\n"
            "zunta_create(p.dbn, queues=1)\n");
  zunta_sim_enable_call_log(false);
}

}  // namespace
}  // namespace zunta_sim_test

// Tensor writes and reads through the simulated device: sharded, converted,
// transposed, in every mode.
#include <atomic>
#include <future>

#include "runtime/tests/transfer/TransferFixture.h"

namespace kivo::runtime::test {
namespace {

enum class Mode { kSync, kAsync, kLimited };

class TensorTransferTest : public TransferTest {
 protected:
  // Writes and then reads `requests` in `mode`.
  qv::Result<void> Run(bool write, qv::span<const KivoRuntime::Transfer> requests, Mode mode) {
    KivoEventHandle event = runtime().create_event_handle();
    utils::ExtraSetTensorOptions options;
    options.allocator = budget_.get();
    KivoEventHandle* handle = mode == Mode::kAsync ? &event : nullptr;
    utils::ExtraSetTensorOptions* extra = mode == Mode::kLimited ? &options : nullptr;
    qv::Result<void> r = write ? runtime().set_tensors(requests, 0, handle, extra)
                               : runtime().get_tensors(requests, 0, handle, extra);
    if (r.is_ok() && mode == Mode::kAsync) runtime().wait_event(event);
    return r;
  }

  std::shared_ptr<utils::LimitedMemoryAllocator> budget_ = std::make_shared<utils::LimitedMemoryAllocator>(1 << 20);
};

// [4, 6] FP32: rows 0-1 whole, rows 2-3 split into two column halves.
const std::vector<ShardDef> kMixedShards = {{{2, 6}, {0, 0}}, {{2, 3}, {2, 0}}, {{2, 3}, {2, 3}}};

TEST_F(TensorTransferTest, ShardedRoundTripsInEveryMode) {
  StartRuntime(/*mock=*/false);
  for (Mode mode : {Mode::kSync, Mode::kAsync, Mode::kLimited}) {
    SCOPED_TRACE(static_cast<int>(mode));
    KivoTensor tensor = Tensor({4, 6}, TENSOR_DTYPE_FP32, kMixedShards);
    std::vector<float> host = Iota(24, 100 * static_cast<float>(mode));
    const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "w", false, nullptr};
    ASSERT_EQ(Message(Run(true, {&write, 1}, mode)), "ok");
    const float base = host[0];
    EXPECT_EQ(Device<float>(*tensor.allocations[0], 12), Iota(12, base));
    EXPECT_EQ(Device<float>(*tensor.allocations[1], 6),
              (std::vector<float>{base + 12, base + 13, base + 14, base + 18, base + 19, base + 20}));
    EXPECT_EQ(Device<float>(*tensor.allocations[2], 6),
              (std::vector<float>{base + 15, base + 16, base + 17, base + 21, base + 22, base + 23}));

    std::vector<float> back(24, -1);
    const KivoRuntime::Transfer read{reinterpret_cast<std::byte*>(back.data()), tensor, "w", false, nullptr};
    ASSERT_EQ(Message(Run(false, {&read, 1}, mode)), "ok");
    EXPECT_EQ(back, host);
  }
  EXPECT_EQ(budget_->allocated(), 0u);
  EXPECT_GT(budget_->peak(), 0u);
}

// A host callback that holds its queue until the test opens it.
struct QueueGate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  static bool hold(void* arg) {
    static_cast<QueueGate*>(arg)->opened.wait();
    return true;
  }
};

// A shared host array holding `values` that counts its release in `released`.
std::shared_ptr<std::byte[]> CountedCopy(const std::vector<float>& values, std::atomic<int>& released) {
  std::shared_ptr<std::byte[]> data(new std::byte[sizeof(float) * values.size()], [&released](std::byte* bytes) {
    delete[] bytes;
    ++released;
  });
  std::memcpy(data.get(), values.data(), sizeof(float) * values.size());
  return data;
}

// What a host callback saw of the device's copy of a [4, 6] kMixedShards tensor.
struct DeviceSnapshot {
  std::vector<const memory_management::MemoryAllocation*> shards;
  std::vector<float> seen;
  static bool take(void* arg) {
    auto* snapshot = static_cast<DeviceSnapshot*>(arg);
    for (const memory_management::MemoryAllocation* shard : snapshot->shards) {
      std::vector<float> part(shard == snapshot->shards.front() ? 12 : 6);
      sim().zunta_sim_read_memory(shard->pool().vsnode_id, shard->address(), part.data(), part.size() * 4);
      snapshot->seen.insert(snapshot->seen.end(), part.begin(), part.end());
    }
    return true;
  }
};

// An asynchronous write from a shared array that the caller lets go of
// before any of the write has run: the runtime's own references keep the
// array alive until every shard is on the device, work queued after the
// write on the caller's queue sees every shard, and the array is let go of
// exactly once (off the callback thread, by the runtime's end at the latest).
TEST_F(TensorTransferTest, AsyncWriteHoldsItsHostArrayAndOrdersTheCallersQueue) {
  StartRuntime(/*mock=*/false);
  std::atomic<int> released{0};
  {
    KivoTensor tensor = Tensor({4, 6}, TENSOR_DTYPE_FP32, kMixedShards);
    QueueGate gate;
    runtime().enqueue_cpu_func(QueueGate::hold, 0, nullptr, &gate);
    std::shared_ptr<std::byte[]> data = CountedCopy(Iota(24, 40), released);
    KivoEventHandle written = runtime().create_event_handle();
    sim().zunta_sim_clear_call_log();
    sim().zunta_sim_enable_call_log(true);
    {
      const KivoRuntime::Transfer write{std::move(data), tensor, "w", false, nullptr};
      ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, &written, nullptr)), "ok");
    }
    sim().zunta_sim_enable_call_log(false);
    // The caller's queue waits for the last write (the snapshot below sees
    // that only when the copy is slow enough to lose the race).
    const std::string log = call_log();
    EXPECT_LT(log.rfind("zunta_set_raw_data("), log.find("zunta_queue_wait_events(queue=0,")) << log;
    DeviceSnapshot after{{tensor.allocations[0].get(), tensor.allocations[1].get(), tensor.allocations[2].get()}, {}};
    KivoEventHandle seen = runtime().create_event_handle();
    runtime().enqueue_cpu_func(DeviceSnapshot::take, 0, &seen, &after);
    gate.open.set_value();
    runtime().wait_event(seen);
    runtime().wait_event(written);
    const std::vector<float> expected = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
                                         52, 53, 54, 58, 59, 60, 55, 56, 57, 61, 62, 63};
    EXPECT_EQ(after.seen, expected);
  }
  started_.reset();
  EXPECT_EQ(released.load(), 1);
}

// A caller that waits on the host: its queue does not wait for the writes
// on the auxiliary queue, and the event still completes only once every
// shard is on the device, the host array let go of once, after the writes.
TEST_F(TensorTransferTest, AsyncWriteForAHostWaiterLeavesTheCallersQueueFree) {
  StartRuntime(/*mock=*/false);
  std::atomic<int> released{0};
  {
    KivoTensor tensor = Tensor({4, 6}, TENSOR_DTYPE_FP32, kMixedShards);
    std::shared_ptr<std::byte[]> data = CountedCopy(Iota(24, 40), released);
    KivoEventHandle written = runtime().create_event_handle();
    utils::ExtraSetTensorOptions options;
    options.caller_waits_on_host = true;
    sim().zunta_sim_clear_call_log();
    sim().zunta_sim_enable_call_log(true);
    {
      const KivoRuntime::Transfer write{std::move(data), tensor, "w", false, nullptr};
      ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, &written, &options)), "ok");
    }
    runtime().wait_event(written);
    sim().zunta_sim_enable_call_log(false);
    const std::string log = call_log();
    EXPECT_EQ(log.find("zunta_queue_wait_events(queue=0,"), std::string::npos) << log;
    EXPECT_NE(log.find("zunta_set_raw_data("), std::string::npos) << log;
    EXPECT_EQ(Device<float>(*tensor.allocations[0], 12), Iota(12, 40));
    EXPECT_EQ(Device<float>(*tensor.allocations[1], 6), (std::vector<float>{52, 53, 54, 58, 59, 60}));
    EXPECT_EQ(Device<float>(*tensor.allocations[2], 6), (std::vector<float>{55, 56, 57, 61, 62, 63}));
  }
  started_.reset();
  EXPECT_EQ(released.load(), 1);
}

TEST_F(TensorTransferTest, Fp32HostConvertsToBf16DeviceAndBack) {
  StartRuntime(/*mock=*/false);
  for (Mode mode : {Mode::kSync, Mode::kAsync, Mode::kLimited}) {
    SCOPED_TRACE(static_cast<int>(mode));
    KivoTensor tensor = Tensor({4, 6}, TENSOR_DTYPE_BF16, kMixedShards);
    std::vector<float> host = Iota(24, -7);
    auto fp32 = ContiguousTensorLayout::owned(std::vector<uint64_t>{4, 6}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
    const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "", false, fp32};
    ASSERT_EQ(Message(Run(true, {&write, 1}, mode)), "ok");
    std::vector<uint16_t> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(Bf16(host[i]));
    EXPECT_EQ(Device<uint16_t>(*tensor.allocations[0], 12), expected);
    EXPECT_EQ(Device<uint16_t>(*tensor.allocations[2], 6),
              (std::vector<uint16_t>{Bf16(host[15]), Bf16(host[16]), Bf16(host[17]), Bf16(host[21]), Bf16(host[22]),
                                     Bf16(host[23])}));
    std::vector<float> back(24, 0.5f);
    const KivoRuntime::Transfer read{reinterpret_cast<std::byte*>(back.data()), tensor, "", false, fp32};
    ASSERT_EQ(Message(Run(false, {&read, 1}, mode)), "ok");
    EXPECT_EQ(back, host);
  }
}

TEST_F(TensorTransferTest, TransposedHostDataIsGatheredByLogicalIndex) {
  StartRuntime(/*mock=*/false);
  KivoTensor tensor = Tensor({4, 6}, TENSOR_DTYPE_FP32, kMixedShards);
  // Host [6, 4]: host[j][i] holds logical element (i, j) = i * 6 + j.
  std::vector<float> host(24);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 6; ++j) host[j * 4 + i] = static_cast<float>(i * 6 + j);
  }
  auto layout = ContiguousTensorLayout::owned(std::vector<uint64_t>{6, 4}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "t", true, layout};
  ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(Device<float>(*tensor.allocations[0], 12), Iota(12));
  EXPECT_EQ(Device<float>(*tensor.allocations[2], 6), (std::vector<float>{15, 16, 17, 21, 22, 23}));
  std::vector<float> back(24, -1);
  const KivoRuntime::Transfer read{reinterpret_cast<std::byte*>(back.data()), tensor, "t", true, layout};
  ASSERT_EQ(Message(runtime().get_tensors({&read, 1}, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(back, host);

  // Without the flag the [6, 4] buffer does not fit a [4, 6] tensor.
  const KivoRuntime::Transfer flat{reinterpret_cast<std::byte*>(host.data()), tensor, "t", false, layout};
  EXPECT_EQ(Message(runtime().set_tensors({&flat, 1}, 0, nullptr, nullptr)),
            "Cannot assign \"t\" which has shape [4, 6] from a buffer of shape [6, 4]!");
}

// The flag describes a host layout's storage; without a host layout the host
// data has the tensor's own row-major layout in every mode.
TEST_F(TensorTransferTest, TransposedFlagWithoutHostLayoutChangesNothing) {
  StartRuntime(/*mock=*/false);
  for (Mode mode : {Mode::kSync, Mode::kAsync, Mode::kLimited}) {
    SCOPED_TRACE(static_cast<int>(mode));
    KivoTensor tensor = Tensor({4, 6}, TENSOR_DTYPE_FP32, kMixedShards);
    std::vector<float> host = Iota(24, 1);
    const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "t", true, nullptr};
    ASSERT_EQ(Message(Run(true, {&write, 1}, mode)), "ok");
    EXPECT_EQ(Device<float>(*tensor.allocations[0], 12), Iota(12, 1));
    EXPECT_EQ(Device<float>(*tensor.allocations[2], 6), (std::vector<float>{16, 17, 18, 22, 23, 24}));
    std::vector<float> back(24, -1);
    const KivoRuntime::Transfer read{reinterpret_cast<std::byte*>(back.data()), tensor, "t", true, nullptr};
    ASSERT_EQ(Message(Run(false, {&read, 1}, mode)), "ok");
    EXPECT_EQ(back, host);
  }
}

TEST_F(TensorTransferTest, HostShapesMayDifferOnlyByOnes) {
  StartRuntime(/*mock=*/false, /*conversion=*/false);
  KivoTensor tensor = Tensor({8}, TENSOR_DTYPE_FP32, {{{8}, {0}}});
  std::vector<float> host = Iota(8);
  auto with_ones = ContiguousTensorLayout::owned(std::vector<uint64_t>{1, 8, 1}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  const KivoRuntime::Transfer ok{reinterpret_cast<std::byte*>(host.data()), tensor, "", false, with_ones};
  EXPECT_EQ(Message(runtime().set_tensors({&ok, 1}, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(Device<float>(*tensor.allocations[0], 8), host);

  auto split = ContiguousTensorLayout::owned(std::vector<uint64_t>{2, 4}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  const KivoRuntime::Transfer bad{reinterpret_cast<std::byte*>(host.data()), tensor, "", false, split};
  EXPECT_EQ(Message(runtime().set_tensors({&bad, 1}, 0, nullptr, nullptr)),
            "Cannot assign tensor which has shape [8] from a buffer of shape [2, 4]!");

  // Element types differ and conversions are off.
  auto bf16 = ContiguousTensorLayout::owned(std::vector<uint64_t>{8}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM);
  const KivoRuntime::Transfer typed{reinterpret_cast<std::byte*>(host.data()), tensor, "x", false, bf16};
  EXPECT_EQ(Message(runtime().get_tensors({&typed, 1}, 0, nullptr, nullptr)),
            "Datatype conversions are disabled, so transfer between \"x\" with TENSOR_DTYPE_FP32 and buffer of dtype "
            "TENSOR_DTYPE_BF16 is not allowed! Make sure your datatypes match the dbn or enable runtime dtype "
            "conversions.");
}

// In a memory order that pads rows to whole vectors, extents of 1 change
// the byte size: [3] holds 64 bytes, [3, 1] 192. The host buffer is the one
// its own shape describes, so the tensor's shape cannot stand in for it.
TEST_F(TensorTransferTest, HostShapesDifferingByOnesInAPaddedOrderAreRefused) {
  StartRuntime(/*mock=*/false);
  KivoTensor tensor = Tensor({3, 1}, TENSOR_DTYPE_FP32, {{{3, 1}, {0, 0}}});
  auto padded = ContiguousTensorLayout::owned(std::vector<uint64_t>{3}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RMVA);
  ASSERT_EQ(padded->byte_size(), 64u);
  for (Mode mode : {Mode::kSync, Mode::kAsync, Mode::kLimited}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The 64 bytes the host layout describes, then bytes no one may touch.
    std::vector<float> host(16 + 64, -1.0f);
    for (int i = 0; i < 3; ++i) host[i] = static_cast<float>(i + 1);
    const KivoRuntime::Transfer request{reinterpret_cast<std::byte*>(host.data()), tensor, "p", false, padded};
    const std::string refused = "Cannot assign \"p\" which has shape [3, 1] from a buffer of shape [3]!";
    EXPECT_EQ(Message(Run(/*write=*/true, {&request, 1}, mode)), refused);
    EXPECT_EQ(Message(Run(/*write=*/false, {&request, 1}, mode)), refused);
    EXPECT_EQ(std::vector<float>(host.begin() + 16, host.end()), std::vector<float>(64, -1.0f));
  }
}

TEST_F(TensorTransferTest, ReplicaShardsAreWrittenAllAndReadOnce) {
  StartRuntime(/*mock=*/false);
  // Two copies of one whole [2, 3] shard.
  KivoTensor tensor = Tensor({2, 3}, TENSOR_DTYPE_FP32, {{{2, 3}, {0, 0}}, {{2, 3}, {0, 0}}});
  std::vector<float> host = Iota(6, 1);
  KivoRuntime::TensorPair pair{tensor, host.data()};
  ASSERT_EQ(Message(runtime().set_tensors({&pair, 1}, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(Device<float>(*tensor.allocations[0], 6), host);
  EXPECT_EQ(Device<float>(*tensor.allocations[1], 6), host);

  SetDevice(*tensor.allocations[1], std::vector<float>(6, -5));
  std::vector<float> back(6, 0);
  KivoRuntime::TensorPair read{tensor, back.data()};
  sim().zunta_sim_clear_call_log();
  sim().zunta_sim_enable_call_log(true);
  ASSERT_EQ(Message(runtime().get_tensors({&read, 1}, 0, nullptr, nullptr)), "ok");
  sim().zunta_sim_enable_call_log(false);
  EXPECT_EQ(back, host);  // from the first copy only
  EXPECT_EQ(call_log(), "zunta_get_raw_data(entries=1, async=0, queue=0)\n");
}

// A tensor with an extent of 0 has no bytes: in every mode its writes and
// reads succeed with a null host buffer and reach the device with no
// record, converted or not, beside a tensor whose bytes do move. A host
// buffer of another shape is still refused.
TEST_F(TensorTransferTest, TensorsOfNoElementsMoveNothing) {
  StartRuntime(/*mock=*/false);
  const std::vector<std::pair<std::vector<uint64_t>, tensor_dtype_t>> empties = {
      {{0, 3}, TENSOR_DTYPE_FP32}, {{3, 0}, TENSOR_DTYPE_BF16}, {{0}, TENSOR_DTYPE_FP32}, {{2, 0, 4}, TENSOR_DTYPE_BF16}};
  for (Mode mode : {Mode::kSync, Mode::kAsync, Mode::kLimited}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::vector<KivoTensor> tensors;
    std::vector<std::shared_ptr<const ContiguousTensorLayout>> hosts;
    std::vector<KivoRuntime::Transfer> requests;
    for (const auto& [shape, dtype] : empties) {
      tensors.push_back(Tensor(shape, dtype, {{shape, std::vector<uint64_t>(shape.size(), 0)}}));
      hosts.push_back(ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM));
    }
    KivoTensor full = Tensor({4, 6}, TENSOR_DTYPE_FP32, kMixedShards);
    std::vector<float> host = Iota(24, 3);
    for (size_t i = 0; i < tensors.size(); ++i) {
      requests.push_back({static_cast<std::byte*>(nullptr), tensors[i], "e", false, hosts[i]});
    }
    requests.push_back({reinterpret_cast<std::byte*>(host.data()), full, "w", false, nullptr});
    sim().zunta_sim_clear_call_log();
    sim().zunta_sim_enable_call_log(true);
    ASSERT_EQ(Message(Run(true, requests, mode)), "ok");
    std::vector<float> back(24, -1);
    requests.back().data = reinterpret_cast<std::byte*>(back.data());
    ASSERT_EQ(Message(Run(false, requests, mode)), "ok");
    sim().zunta_sim_enable_call_log(false);
    EXPECT_EQ(back, host);
    // Only the three shards of the full tensor reach the device, each way.
    const std::string log = call_log();
    size_t records = 0;
    for (size_t at = log.find("entries="); at != std::string::npos; at = log.find("entries=", at + 1)) {
      records += std::stoul(log.substr(at + 8));
    }
    EXPECT_EQ(records, 6u) << log;

    std::vector<float> three(3);
    const KivoRuntime::Transfer misfit{reinterpret_cast<std::byte*>(three.data()), tensors[0], "e", false,
                                       ContiguousTensorLayout::owned(std::vector<uint64_t>{3}, TENSOR_DTYPE_FP32,
                                                                     TENSOR_MORDER_RM)};
    for (bool write : {true, false}) {
      EXPECT_EQ(Message(Run(write, {&misfit, 1}, mode)),
                "Cannot assign \"e\" which has shape [0, 3] from a buffer of shape [3]!");
    }
  }
}

TEST_F(TensorTransferTest, MockModeDoesHostWorkOnly) {
  StartRuntime(/*mock=*/true);
  for (Mode mode : {Mode::kSync, Mode::kAsync, Mode::kLimited}) {
    KivoTensor tensor = Tensor({4, 6}, TENSOR_DTYPE_BF16, kMixedShards);
    std::vector<float> host = Iota(24);
    auto fp32 = ContiguousTensorLayout::owned(std::vector<uint64_t>{4, 6}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
    const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "m", false, fp32};
    EXPECT_EQ(Message(Run(true, {&write, 1}, mode)), "ok");
    std::vector<float> back(24, 3);
    const KivoRuntime::Transfer read{reinterpret_cast<std::byte*>(back.data()), tensor, "m", false, fp32};
    EXPECT_EQ(Message(Run(false, {&read, 1}, mode)), "ok");
    EXPECT_EQ(back, std::vector<float>(24, 3));  // no device, no data: never stale heap bytes
    // Errors of the host side still come back.
    auto wrong = ContiguousTensorLayout::owned(std::vector<uint64_t>{5}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
    const KivoRuntime::Transfer bad{reinterpret_cast<std::byte*>(host.data()), tensor, "m", false, wrong};
    EXPECT_EQ(Message(Run(true, {&bad, 1}, mode)), "Cannot assign \"m\" which has shape [4, 6] from a buffer of shape [5]!");
  }
}

TEST_F(TensorTransferTest, ConversionOfMoreThanTwentyDimensionsIsRefused) {
  StartRuntime(/*mock=*/true);
  std::vector<uint64_t> shape(21, 1);
  shape[0] = 2;
  KivoTensor tensor = Tensor(shape, TENSOR_DTYPE_BF16, {{shape, std::vector<uint64_t>(21, 0)}});
  std::vector<float> host(2);
  auto fp32 = ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "deep", false, fp32};
  EXPECT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr)),
            "Cannot convert shard 0 of \"deep\": it has 21 dimensions, but conversions support at most 20!");
  // Without conversion the rank is no matter.
  const KivoRuntime::Transfer same{reinterpret_cast<std::byte*>(host.data()), tensor, "deep", false, nullptr};
  EXPECT_EQ(Message(runtime().set_tensors({&same, 1}, 0, nullptr, nullptr)), "ok");
}

TEST_F(TensorTransferTest, FailedConversionsFailTheCallOrItsEvent) {
  StartRuntime(/*mock=*/false);
  KivoTensor tensor = Tensor({4, 6}, TENSOR_DTYPE_BF16, kMixedShards);
  std::vector<float> host = Iota(24);
  auto fp32 = ContiguousTensorLayout::owned(std::vector<uint64_t>{4, 6}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "c", false, fp32};
  // A conversion library that refuses every descriptor.
  utils::CompatibleZuntaRuntime& table = *runtime().zunta_runtime();
  const auto input = table.input_conv_function, output = table.output_conv_function;
  table.input_conv_function = [](tensor_s*, uint64_t) { return 5; };
  table.output_conv_function = [](tensor_s*, uint64_t) { return 5; };
  const std::string message = Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr));
  EXPECT_EQ(message.rfind("Failed input conversion: tensor_t", 0), 0u) << message;
  EXPECT_EQ(Message(runtime().get_tensors({&write, 1}, 0, nullptr, nullptr)).rfind("Failed output conversion:", 0), 0u);
  // Asynchronously the failure cannot be returned: it fails the event.
  for (bool writing : {true, false}) {
    ExpectEnds(
        [&] {
          KivoEventHandle event = runtime().create_event_handle();
          auto queued = writing ? runtime().set_tensors({&write, 1}, 0, &event, nullptr)
                                : runtime().get_tensors({&write, 1}, 0, &event, nullptr);
          queued.check_ok();
          runtime().wait_event(event);
        },
        "[kivo_runtime] [error]: Failed to wait on event!\n", /*tail_only=*/true);
  }
  table.input_conv_function = input;
  table.output_conv_function = output;
}

}  // namespace
}  // namespace kivo::runtime::test

// The staging budget, the shard buffer arena and the conversion cache, and
// what a failed synchronous write leaves behind.
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "runtime/src/lib/transfer/ShardBufferArena"
#include "runtime/src/lib/transfer/TestHooks"
#include "runtime/tests/transfer/TransferFixture.h"

namespace kivo::runtime::test {
namespace {

using utils::LimitedMemoryAllocator;

TEST(LimitedMemoryAllocatorTest, AdmitsWhatFitsOrWhatTheCallerHoldsAll) {
  auto budget = std::make_shared<LimitedMemoryAllocator>(1000);
  {
    // Nothing allocated: even an oversized request goes ahead.
    auto big = budget->allocate_buffer(4000, true, 0);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(budget->allocated(), 4000u);
    EXPECT_EQ(budget->peak(), 4000u);
  }
  EXPECT_EQ(budget->allocated(), 0u);

  auto other = budget->allocate_buffer(600, true, 0);
  EXPECT_EQ(budget->allocate_buffer(500, false, 0), nullptr);
  auto small = budget->allocate_buffer(400, false, 0);
  EXPECT_NE(small, nullptr);
  small.reset();
  // Every byte in use is the caller's own: no waiting for itself.
  auto own = budget->allocate_buffer(500, false, 600);
  EXPECT_NE(own, nullptr);
  own.reset();

  // A blocking request waits until the other holder lets go.
  std::shared_ptr<std::byte[]> waited;
  std::thread waiter([&] { waited = budget->allocate_buffer(500, true, 0); });
  other.reset();
  waiter.join();
  EXPECT_NE(waited, nullptr);
  EXPECT_EQ(budget->allocated(), 500u);

  // A buffer may outlive its allocator.
  budget.reset();
  waited.reset();
}

TEST(ShardBufferArenaTest, GrowsAndServesUpTo64MiB) {
  EXPECT_EQ(transfer::grown_arena_capacity(10000, 12000), 20480u);
  EXPECT_EQ(transfer::grown_arena_capacity(0, 12000), 12288u);
  EXPECT_EQ(transfer::grown_arena_capacity(4096, 100000), 102400u);

  transfer::ShardBufferArena arena;
  transfer::prepare_arena(arena, 67108864);
  EXPECT_TRUE(arena.active);
  EXPECT_EQ(arena.capacity, 67108864u);
  transfer::prepare_arena(arena, 67108865);
  EXPECT_FALSE(arena.active);
  transfer::prepare_arena(arena, 0);
  EXPECT_FALSE(arena.active);
  // A buffer still held by an earlier call's slices is replaced, not reused.
  auto slice = arena.buffer;
  transfer::prepare_arena(arena, 100);
  EXPECT_TRUE(arena.active);
  EXPECT_NE(arena.buffer, slice);
  EXPECT_EQ(arena.capacity, 134217728u);
  EXPECT_EQ(arena.offset.load(), 0u);
}

class TransferStateTest : public TransferTest {};

// A named write of a shared FP32 array into a BF16 tensor.
KivoRuntime::Transfer Named(std::shared_ptr<std::byte[]> data, const KivoTensor& tensor, std::string_view name) {
  auto fp32 = ContiguousTensorLayout::owned(tensor.layout->logical_layout.shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  return KivoRuntime::Transfer{std::move(data), tensor, name, false, fp32};
}

std::shared_ptr<std::byte[]> Floats(const std::vector<float>& values) {
  std::shared_ptr<std::byte[]> data(new std::byte[values.size() * 4]);
  std::memcpy(data.get(), values.data(), values.size() * 4);
  return data;
}

TEST_F(TransferStateTest, CacheHitsSkipTheConversionOfTheSameArray) {
  StartRuntime(/*mock=*/false);
  KivoTensor tensor = Tensor({2, 4}, TENSOR_DTYPE_BF16, {{{1, 4}, {0, 0}}, {{1, 4}, {1, 0}}});
  auto data = Floats(Iota(8, 1));
  const KivoRuntime::Transfer write = Named(data, tensor, "weights");
  ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr)), "ok");
  const std::vector<uint16_t> first = Device<uint16_t>(*tensor.allocations[1], 4);
  EXPECT_EQ(first, (std::vector<uint16_t>{Bf16(5), Bf16(6), Bf16(7), Bf16(8)}));

  // Same name, array and allocations: the cached device bytes are written,
  // so a change of the array in place does not show.
  reinterpret_cast<float*>(data.get())[4] = 50;
  SetDevice(*tensor.allocations[1], std::vector<uint16_t>(4, 0));
  ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(Device<uint16_t>(*tensor.allocations[1], 4), first);

  // Another array under the same name converts again.
  auto fresh = Floats(Iota(8, 11));
  const KivoRuntime::Transfer other = Named(fresh, tensor, "weights");
  ASSERT_EQ(Message(runtime().set_tensors({&other, 1}, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(Device<uint16_t>(*tensor.allocations[1], 4),
            (std::vector<uint16_t>{Bf16(15), Bf16(16), Bf16(17), Bf16(18)}));
}

TEST_F(TransferStateTest, CachedBytesLiveUntilWrittenWhenTheEntryIsErased) {
  StartRuntime(/*mock=*/false, /*conversion=*/true, /*workers=*/4);
  KivoTensor tensor = Tensor({1, 4}, TENSOR_DTYPE_BF16, {{{1, 4}, {0, 0}}});
  KivoTensor twin = Tensor({1, 4}, TENSOR_DTYPE_BF16, {{{1, 4}, {0, 0}}});
  auto data = Floats(Iota(4, 1));
  const KivoRuntime::Transfer first = Named(data, tensor, "w");
  ASSERT_EQ(Message(runtime().set_tensors({&first, 1}, 0, nullptr, nullptr)), "ok");
  // One call: a cache hit for `tensor`, and a write of the same name into
  // another allocation, which erases the entry the hit uses.
  for (int round = 0; round < 20; ++round) {
    SetDevice(*tensor.allocations[0], std::vector<uint16_t>(4, 0));
    std::vector<KivoRuntime::Transfer> both = {first, Named(Floats(Iota(4, 9)), twin, "w")};
    ASSERT_EQ(Message(runtime().set_tensors(both, 0, nullptr, nullptr)), "ok");
    EXPECT_EQ(Device<uint16_t>(*tensor.allocations[0], 4),
              (std::vector<uint16_t>{Bf16(1), Bf16(2), Bf16(3), Bf16(4)}));
    // Put the entry back for the next round.
    ASSERT_EQ(Message(runtime().set_tensors({&first, 1}, 0, nullptr, nullptr)), "ok");
  }
}

// An entry stands for one allocation seen through one layout. Neither an
// allocation made where a freed one was, nor the same allocation seen
// through another layout, may be handed the bytes converted for it.
TEST_F(TransferStateTest, CacheEntriesStandForTheirAllocationAndLayoutsOnly) {
  StartRuntime(/*mock=*/false);
  auto data = Floats(Iota(4, 1));
  const std::vector<uint16_t> bf16_bytes = {Bf16(1), Bf16(2), Bf16(3), Bf16(4)};
  {
    KivoTensor bf16 = Tensor({1, 4}, TENSOR_DTYPE_BF16, {{{1, 4}, {0, 0}}});
    const KivoRuntime::Transfer write = Named(data, bf16, "w");
    ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr)), "ok");
    ASSERT_EQ(Device<uint16_t>(*bf16.allocations[0], 4), bf16_bytes);

    // The same allocation as one FP64 element.
    auto fp64_layout = Layout({1, 1}, TENSOR_DTYPE_FP64, {{{1, 1}, {0, 0}}});
    auto fp64 = KivoTensor::make_tensor(fp64_layout, bf16.allocations);
    ASSERT_TRUE(fp64.is_ok());
    const KivoRuntime::Transfer other = Named(data, *fp64, "w");
    ASSERT_EQ(Message(runtime().set_tensors({&other, 1}, 0, nullptr, nullptr)), "ok");
    EXPECT_EQ(Device<double>(*fp64->allocations[0], 1), (std::vector<double>{1}));

    // Back to the first layout: converted again, not taken from the entry.
    ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr)), "ok");
    EXPECT_EQ(Device<uint16_t>(*bf16.allocations[0], 4), bf16_bytes);
  }
  // The allocation is freed; the next one of its kind usually takes its
  // place in host memory.
  auto layout = Layout({1, 4}, TENSOR_DTYPE_FP64, {{{1, 4}, {0, 0}}});
  auto fp64 = allocator().allocate_tensor(layout);
  ASSERT_TRUE(fp64.is_ok());
  const KivoRuntime::Transfer write = Named(data, *fp64, "w");
  ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(Device<double>(*fp64->allocations[0], 4), (std::vector<double>{1, 2, 3, 4}));
}

// A cache entry outlives the write that made it: it must not hold bytes of
// the write's staging budget, or every later write under that budget finds
// them taken (and waits forever once they and its own need pass the limit).
TEST_F(TransferStateTest, CacheEntriesHoldNoBytesOfTheStagingBudget) {
  // Over 64 MiB of shard buffers: the write does without the arena.
  const uint64_t elements = (uint64_t{32} << 20) + 1024;
  StartRuntime(/*mock=*/false, /*conversion=*/true, /*workers=*/2, /*dynamic_rank=*/-1, /*ddr_bytes=*/96 << 20);
  KivoTensor tensor = Tensor({elements}, TENSOR_DTYPE_BF16, {{{elements}, {0}}});
  std::shared_ptr<std::byte[]> data(new std::byte[elements * 4]());
  reinterpret_cast<float*>(data.get())[elements - 1] = 3;
  auto budget = std::make_shared<LimitedMemoryAllocator>(uint64_t{1} << 30);
  utils::ExtraSetTensorOptions options;
  options.allocator = budget.get();
  const KivoRuntime::Transfer write = Named(data, tensor, "big");
  ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, &options)), "ok");
  EXPECT_EQ(budget->allocated(), 0u);
  // The entry still serves the next write.
  SetDevice(*tensor.allocations[0], std::vector<uint16_t>(elements, 0));
  ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, &options)), "ok");
  EXPECT_EQ(options.staged_bytes.load(), 2 * elements * 2);
  EXPECT_EQ(Device<uint16_t>(*tensor.allocations[0], elements).back(), Bf16(3));
  EXPECT_EQ(budget->allocated(), 0u);
}

// Synchronous writes of every kind, back to back: records that own buffers
// (gathered staging slices of the arena, converted bytes, a shared array
// the call holds last) are destroyed on the pool, records that own none by
// the caller. Whichever came before, each write lands whole, and a shared
// array is let go of by the time the next write has started.
TEST_F(TransferStateTest, WritesWhoseRecordsOwnBuffersOrNoneFollowOneAnother) {
  StartRuntime(/*mock=*/false, /*conversion=*/true, /*workers=*/2);
  enum class Kind { kWhole, kGathered, kConverted, kSharedLast };
  const std::vector<Kind> order = {Kind::kWhole,      Kind::kGathered,  Kind::kWhole,    Kind::kConverted,
                                   Kind::kSharedLast, Kind::kWhole,     Kind::kGathered, Kind::kSharedLast,
                                   Kind::kGathered,   Kind::kConverted, Kind::kWhole,    Kind::kWhole};
  KivoTensor whole = Tensor({4, 6}, TENSOR_DTYPE_FP32, {{{4, 6}, {0, 0}}});
  KivoTensor columns = Tensor({4, 6}, TENSOR_DTYPE_FP32, {{{4, 3}, {0, 0}}, {{4, 3}, {0, 3}}});
  KivoTensor bf16 = Tensor({4, 6}, TENSOR_DTYPE_BF16, {{{4, 6}, {0, 0}}});
  auto fp32 = ContiguousTensorLayout::owned(std::vector<uint64_t>{4, 6}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  std::weak_ptr<std::byte[]> released;
  for (size_t round = 0; round < order.size(); ++round) {
    SCOPED_TRACE(round);
    const float start = 100 * static_cast<float>(round);
    std::vector<float> host = Iota(24, start);
    const Kind kind = order[round];
    const KivoTensor& target = kind == Kind::kGathered ? columns : kind == Kind::kConverted ? bf16 : whole;
    std::optional<KivoRuntime::Transfer> write;
    if (kind == Kind::kSharedLast) {
      std::shared_ptr<std::byte[]> shared = Floats(host);
      released = shared;
      write.emplace(KivoRuntime::Transfer{std::move(shared), target, "", false, nullptr});
    } else {
      write.emplace(KivoRuntime::Transfer{reinterpret_cast<std::byte*>(host.data()), target, "", false,
                                          kind == Kind::kConverted ? fp32 : nullptr});
    }
    ASSERT_EQ(Message(runtime().set_tensors({&*write, 1}, 0, nullptr, nullptr)), "ok");
    write.reset();
    if (round > 0 && order[round - 1] == Kind::kSharedLast) {
      EXPECT_TRUE(released.expired());
    }
    switch (kind) {
      case Kind::kWhole:
      case Kind::kSharedLast:
        EXPECT_EQ(Device<float>(*whole.allocations[0], 24), host);
        break;
      case Kind::kGathered:
        EXPECT_EQ(Device<float>(*columns.allocations[1], 12),
                  (std::vector<float>{start + 3, start + 4, start + 5, start + 9, start + 10, start + 11, start + 15,
                                      start + 16, start + 17, start + 21, start + 22, start + 23}));
        break;
      case Kind::kConverted:
        EXPECT_EQ(Device<uint16_t>(*bf16.allocations[0], 2), (std::vector<uint16_t>{Bf16(start), Bf16(start + 1)}));
        break;
    }
  }
}

TEST_F(TransferStateTest, FailedSynchronousWriteLeavesNoTaskRunning) {
  StartRuntime(/*mock=*/false, /*conversion=*/true, /*workers=*/4);
  auto budget = std::make_shared<LimitedMemoryAllocator>(uint64_t{1} << 30);
  utils::ExtraSetTensorOptions options;
  options.allocator = budget.get();
  std::vector<ShardDef> columns;
  for (uint64_t c = 0; c < 64; ++c) columns.push_back({{64, 1}, {0, c}});
  KivoTensor good = Tensor({64, 64}, TENSOR_DTYPE_BF16, columns);
  KivoTensor small = Tensor({4}, TENSOR_DTYPE_BF16, {{{4}, {0}}});
  std::vector<float> host = Iota(64 * 64);
  auto fp32 = ContiguousTensorLayout::owned(std::vector<uint64_t>{64, 64}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  auto wrong = ContiguousTensorLayout::owned(std::vector<uint64_t>{3}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  for (int round = 0; round < 10; ++round) {
    std::vector<KivoRuntime::Transfer> requests = {
        {reinterpret_cast<std::byte*>(host.data()), small, "s", false, wrong},
        {reinterpret_cast<std::byte*>(host.data()), good, "g", false, fp32}};
    EXPECT_EQ(Message(runtime().set_tensors(requests, 0, nullptr, &options)),
              "Cannot assign \"s\" which has shape [4] from a buffer of shape [3]!");
    // Every shard task has finished and given its buffers back.
    EXPECT_EQ(budget->allocated(), 0u);
  }
}

// Buffers the armed hook lets through before every further one fails.
std::atomic<int> g_buffers_before_failure{0};
void FailAfterSomeBuffers(uint64_t) {
  if (g_buffers_before_failure.fetch_sub(1) <= 0) throw std::bad_alloc();
}

TEST_F(TransferStateTest, FailedStagingAllocationFailsTheCallAfterEveryTask) {
  StartRuntime(/*mock=*/false, /*conversion=*/true, /*workers=*/2);
  auto budget = std::make_shared<LimitedMemoryAllocator>(uint64_t{1} << 30);
  std::vector<ShardDef> columns;
  for (uint64_t c = 0; c < 32; ++c) columns.push_back({{64, 1}, {0, c}});
  KivoTensor tensor = Tensor({64, 32}, TENSOR_DTYPE_FP32, columns);
  for (int round = 0; round < 20; ++round) {
    utils::ExtraSetTensorOptions options;
    options.allocator = budget.get();
    // Host data and requests die with the call: a task still running after
    // it would read freed memory.
    auto host = std::make_unique<std::vector<float>>(Iota(64 * 32));
    auto requests = std::make_unique<std::vector<KivoRuntime::Transfer>>(std::vector<KivoRuntime::Transfer>{
        {reinterpret_cast<std::byte*>(host->data()), tensor, "cols", false, nullptr}});
    g_buffers_before_failure = 2 + round % 5;
    transfer::set_buffer_hook_for_testing(FailAfterSomeBuffers);
    const qv::Result<void> r = runtime().set_tensors(*requests, 0, nullptr, round % 2 == 0 ? nullptr : &options);
    transfer::set_buffer_hook_for_testing(nullptr);
    requests.reset();
    host.reset();
    const std::string message = Message(r);
    EXPECT_EQ(message.rfind("Cannot prepare shard ", 0), 0u) << message;
    EXPECT_NE(message.find(" of \"cols\": std::bad_alloc"), std::string::npos) << message;
    EXPECT_EQ(budget->allocated(), 0u);
  }
  // The runtime goes on.
  std::vector<float> host = Iota(64 * 32);
  const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "cols", false, nullptr};
  ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, nullptr)), "ok");
  EXPECT_EQ(Device<float>(*tensor.allocations[5], 2), (std::vector<float>{5, 37}));
}

TEST_F(TransferStateTest, StagingAllocatorOwnedByNoSharedPointerEndsTheProcess) {
  ExpectEnds(
      [&] {
        StartRuntime(/*mock=*/false, /*conversion=*/true, /*workers=*/2);
        KivoTensor tensor = Tensor({4, 2}, TENSOR_DTYPE_FP32, {{{4, 1}, {0, 0}}, {{4, 1}, {0, 1}}});
        LimitedMemoryAllocator unowned(1 << 20);
        utils::ExtraSetTensorOptions options;
        options.allocator = &unowned;
        std::vector<float> host(8);
        const KivoRuntime::Transfer read{reinterpret_cast<std::byte*>(host.data()), tensor, "", false, nullptr};
        (void)runtime().get_tensors({&read, 1}, 0, nullptr, &options);
      },
      Assertion("runtime/src/lib/transfer/ShardTransfer.cpp", "!options_->allocator->weak_from_this().expired()",
                "The staging allocator of a tensor transfer must be owned by a std::shared_ptr!"),
      /*tail_only=*/true);
}

TEST_F(TransferStateTest, TightBudgetDoesNotDeadlockParallelShards) {
  StartRuntime(/*mock=*/false, /*conversion=*/true, /*workers=*/4);
  // Column shards need staging (4 * 64 bytes) and conversion (2 * 64 bytes).
  // Two shards' staging buffers plus one conversion buffer do not fit.
  const uint64_t staging = 64 * 4, converted = 64 * 2;
  auto budget = std::make_shared<LimitedMemoryAllocator>(2 * staging + converted - 1);
  utils::ExtraSetTensorOptions options;
  options.allocator = budget.get();
  std::vector<ShardDef> columns;
  for (uint64_t c = 0; c < 16; ++c) columns.push_back({{64, 1}, {0, c}});
  KivoTensor tensor = Tensor({64, 16}, TENSOR_DTYPE_BF16, columns);
  std::vector<float> host = Iota(64 * 16);
  auto fp32 = ContiguousTensorLayout::owned(std::vector<uint64_t>{64, 16}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  for (int round = 0; round < 20; ++round) {
    const KivoRuntime::Transfer write{reinterpret_cast<std::byte*>(host.data()), tensor, "", false, fp32};
    options.staged_bytes = 0;
    ASSERT_EQ(Message(runtime().set_tensors({&write, 1}, 0, nullptr, &options)), "ok");
    EXPECT_EQ(options.staged_bytes.load(), 16 * (staging + converted));
  }
  EXPECT_LE(budget->peak(), 2 * staging + converted - 1);
  EXPECT_EQ(Device<uint16_t>(*tensor.allocations[3], 2), (std::vector<uint16_t>{Bf16(3), Bf16(19)}));
}

}  // namespace
}  // namespace kivo::runtime::test

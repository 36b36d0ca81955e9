// Tensors in device memory objects: written from and read into the host
// buffer as the tensor's logical layout, without conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::runtime::test {
namespace {

using dbn_api::MemoryLocation;
using dbn_api::MemoryPool;

std::string Message(const qv::Result<void>& r) { return r.is_ok() ? std::string("ok") : r.error()->messages().front(); }

class ZuntaMemTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { qv::spec::ArchSpec::set_arch(qv::spec::versions::v4_0_0); }

  // One shard covering the whole tensor, in the device memory object's pool.
  static std::shared_ptr<const TensorLayout> WholeShard(const std::vector<uint64_t>& shape, tensor_dtype_t dtype,
                                                        tensor_dtype_t shard_dtype, tensor_morder_t shard_order) {
    const std::vector<TensorLayout::ShardSpec> shards = {{shape, shard_dtype, shard_order}};
    const std::vector<uint64_t> zeros(shape.size(), 0);
    const std::vector<qv::span<const uint64_t>> offsets = {zeros};
    const std::vector<MemoryPool> pools = {kPool};
    return *TensorLayout::sharded_layout(shape, dtype, TENSOR_MORDER_RM, shards, offsets, pools);
  }

  static constexpr MemoryPool kPool{3, MemoryLocation::kDDR, 255};
};

// A shard whose device bytes differ from the host's bytes of it (rows padded
// to whole vectors, another element type) cannot move unconverted: its
// bytes would run past the end of the caller's buffer or of the staging
// buffer.
TEST_F(ZuntaMemTransferTest, ShardsStoredUnlikeTheHostDataAreRefused) {
  KivoAllocator allocator(std::vector<int>{3}, 1 << 20);
  struct Case {
    const char* what;
    tensor_dtype_t shard_dtype;
    tensor_morder_t shard_order;
    std::string refused;  // after the operation's name; empty: the bytes move
  };
  const std::vector<Case> cases = {
      {"same bytes on both sides", TENSOR_DTYPE_BF16, TENSOR_MORDER_RM, ""},
      {"rows padded to whole vectors", TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA,
       ": shard 0 is stored in 128 bytes on the device as ContiguousTensorLayout { shape: [2, 3], dtype: "
       "TENSOR_DTYPE_BF16, layout: TENSOR_MORDER_RMVA, size_in_bytes: 128 }, but in 12 bytes in the host buffer; "
       "transfers of device memory objects do not convert!"},
      {"another element type", TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM,
       ": shard 0 is stored in 6 bytes on the device as ContiguousTensorLayout { shape: [2, 3], dtype: "
       "TENSOR_DTYPE_UINT8, layout: TENSOR_MORDER_RM, size_in_bytes: 6 }, but in 12 bytes in the host buffer; "
       "transfers of device memory objects do not convert!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tensor = allocator.allocate_tensor(WholeShard({2, 3}, TENSOR_DTYPE_BF16, c.shard_dtype, c.shard_order));
    ASSERT_TRUE(tensor.is_ok()) << qv::format("{}", *tensor.error());
    // The tensor's 12 bytes, then bytes that are not the caller's to touch.
    constexpr size_t kHostBytes = 12, kGuardBytes = 256;
    std::vector<std::byte> host(kHostBytes + kGuardBytes, std::byte{0x5A});
    for (size_t i = 0; i < kHostBytes; ++i) host[i] = static_cast<std::byte>(i + 1);
    const std::vector<KivoRuntime::TensorPair> pairs = {{std::ref(*tensor), host.data()}};
    const qv::Result<void> written = KivoRuntime::set_tensors_zunta_mem(pairs);
    // Another guard for the read, so that bytes the write took from the
    // first one and the read brought back show.
    std::memset(host.data(), 0, kHostBytes);
    std::memset(host.data() + kHostBytes, 0xA5, kGuardBytes);
    const qv::Result<void> read = KivoRuntime::get_tensors_zunta_mem(pairs);
    EXPECT_EQ(std::vector<std::byte>(host.begin() + kHostBytes, host.end()),
              std::vector<std::byte>(kGuardBytes, std::byte{0xA5}));
    if (c.refused.empty()) {
      ASSERT_EQ(Message(written), "ok");
      ASSERT_EQ(Message(read), "ok");
      for (size_t i = 0; i < kHostBytes; ++i) EXPECT_EQ(host[i], static_cast<std::byte>(i + 1)) << i;
    } else {
      EXPECT_EQ(Message(written), "set_tensors_zunta_mem" + c.refused);
      EXPECT_EQ(Message(read), "get_tensors_zunta_mem" + c.refused);
    }
  }
}

}  // namespace
}  // namespace kivo::runtime::test

// A runtime on the simulated device (or in mock mode) with sharded tensors
// allocated from its DDR segment, and readers of the device's bytes.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/tests/kivo_runtime/RuntimeFixture.h"

namespace kivo::runtime::test {

// Both vectors have one entry per tensor dimension: {{4, 3}, {0, 3}} is rows 0 to 3 and columns 3
// to 5 of a 4 by 6 tensor.
struct ShardDef {
  std::vector<uint64_t> shape, offsets;
};

inline std::string Message(const qv::Result<void>& r) {
  return r.is_ok() ? std::string("ok") : r.error()->messages().front();
}

class TransferTest : public RuntimeTest {
 protected:
  // One DDR symbol so that the program has a pool; tensors come from the
  // runtime's allocator.
  // `ddr_bytes`: the size of the DDR segment, when not the builder's.
  void StartRuntime(bool mock, bool conversion = true, uint32_t workers = 2, int32_t dynamic_rank = -1,
                    uint64_t ddr_bytes = 0) {
    ProgramBuilder b;
    // The resize has to come before b.p is copied into program_, which is what Start() gets.
    if (ddr_bytes != 0) b.p.vsnodes[0].segments[0].size = ddr_bytes;
    b.Symbol("anchor", {16}, 0);
    program_ = b.p;
    KivoRuntimeParameters params = Params();
    params.runtime_dtype_conversion = conversion;
    params.num_worker_threads = workers;
    params.dynamic_rank = dynamic_rank;
    started_.emplace(Start(program_, mock, params));
    // Layout() puts every shard into this pool, so StartRuntime() must run before a Layout() or
    // Tensor() call.
    pool_ = runtime().dbn_properties().device_symbols[0].second.memory_pool;
  }

  KivoRuntime& runtime() { return *started_->second; }
  KivoAllocator& allocator() { return *started_->first; }

  std::shared_ptr<const TensorLayout> Layout(const std::vector<uint64_t>& shape, tensor_dtype_t dtype,
                                             const std::vector<ShardDef>& shards) {
    std::vector<TensorLayout::ShardSpec> specs;
    // These spans only view the caller's vectors, so `shards` must stay alive until
    // sharded_layout() has returned.
    std::vector<qv::span<const uint64_t>> offsets;
    std::vector<dbn_api::MemoryPool> pools;
    for (const ShardDef& s : shards) {
      specs.emplace_back(qv::span<const uint64_t>(s.shape), dtype, TENSOR_MORDER_RM);
      offsets.emplace_back(s.offsets);
      pools.push_back(pool_);
    }
    auto layout = TensorLayout::sharded_layout(shape, dtype, TENSOR_MORDER_RM, specs, offsets, pools);
    if (!layout.is_ok()) ADD_FAILURE() << qv::format("{}", *layout.error());
    return *layout;
  }

  KivoTensor Tensor(const std::vector<uint64_t>& shape, tensor_dtype_t dtype, const std::vector<ShardDef>& shards) {
    auto tensor = allocator().allocate_tensor(Layout(shape, dtype, shards));
    if (!tensor.is_ok()) ADD_FAILURE() << qv::format("{}", *tensor.error());
    return *tensor;
  }

  // Reads through the simulator and not through get_tensors(), so a check of a write does not lean
  // on the runtime's read path. The read starts at the allocation's first byte, and `count` may be
  // less than the shard holds.
  template <typename T>
  std::vector<T> Device(const memory_management::MemoryAllocation& allocation, size_t count) {
    std::vector<T> out(count);
    EXPECT_EQ(sim().zunta_sim_read_memory(allocation.pool().vsnode_id, allocation.address(), out.data(),
                                          count * sizeof(T)),
              ZUNTA_SUCCESS);
    return out;
  }

  // Lets a test wipe the device bytes, so that a later write of the same values can be told from
  // no write at all.
  template <typename T>
  void SetDevice(const memory_management::MemoryAllocation& allocation, const std::vector<T>& values) {
    EXPECT_EQ(sim().zunta_sim_write_memory(allocation.pool().vsnode_id, allocation.address(), values.data(),
                                           values.size() * sizeof(T)),
              ZUNTA_SUCCESS);
  }

  fx::Program program_;
  std::optional<KivoRuntime::Started> started_;
  dbn_api::MemoryPool pool_;
};

inline std::vector<float> Iota(size_t n, float start = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// The BF16 encoding of a float that BF16 holds exactly.
inline uint16_t Bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // Keeps the sign, the exponent and the top 7 mantissa bits and cuts the rest without rounding:
  // 1.0f is 0x3F800000 and gives 0x3F80. Whole numbers up to 256 survive; 257 would come out as
  // 256.
  return static_cast<uint16_t>(bits >> 16);
}

}  // namespace kivo::runtime::test

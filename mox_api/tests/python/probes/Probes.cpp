// lvu_engine_probes: a test-only Python module that reaches the module's
// pure pieces that no Python name shows by itself: the slices an index key
// turns into, tensor layouts built to order (handed to Python as the
// module's own TensorLayout objects, so import lvu_engine first), and host
// buffer caches of a chosen bound (blocks as (address, capacity) pairs).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "kivo/dbn_api/MemoryPool"
#include "mox_api/src/lib/py_mox_api/HostBufferCache"
#include "mox_api/src/lib/py_mox_api/SliceParsing"
#include "runtime/src/lib/layout/TensorLayout"

namespace py = pybind11;

namespace {

using SliceTuple = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, bool>;
// (shape, offsets, (vsnode_id, location, hbm_pool_id)) of one shard.
using ShardTuple = std::tuple<std::vector<uint64_t>, std::vector<uint64_t>, std::tuple<uint32_t, uint8_t, uint8_t>>;

std::vector<SliceTuple> slices_of(const py::object& key, const std::vector<uint64_t>& shape) {
  std::vector<SliceTuple> out;
  for (const kivo::Slice& s : kivo::mox_api::python::to_slices(key, shape)) {
    out.emplace_back(s.start, s.stop, s.step, s.size, s.squeeze);
  }
  return out;
}

// The layout's own storage holds everything; sizes are computed on request
// only, so that a layout can show the uncomputed cache.
std::shared_ptr<kivo::runtime::TensorLayout> layout_of(const std::vector<uint64_t>& shape, uint8_t dtype,
                                                       const std::vector<ShardTuple>& shards, bool compute_sizes) {
  using kivo::runtime::TensorLayout;
  const auto type = static_cast<tensor_dtype_t>(dtype);
  std::vector<TensorLayout::ShardSpec> specs;
  std::vector<qv::span<const uint64_t>> offsets;
  std::vector<kivo::dbn_api::MemoryPool> pools;
  for (const auto& [shard_shape, shard_offsets, pool] : shards) {
    specs.emplace_back(shard_shape, type, TENSOR_MORDER_RM);
    offsets.emplace_back(shard_offsets);
    const auto& [vsnode, location, hbm_pool] = pool;
    pools.push_back({vsnode, static_cast<kivo::dbn_api::MemoryLocation>(location), hbm_pool});
  }
  qv::Result<std::shared_ptr<TensorLayout>> made =
      TensorLayout::sharded_layout(shape, type, TENSOR_MORDER_RM, specs, offsets, pools);
  if (!made.is_ok()) throw std::runtime_error(qv::format("{}", *made.error()));
  std::shared_ptr<TensorLayout> layout = std::move(*made);
  if (compute_sizes) {
    layout->logical_layout.byte_size();
    for (const auto& shard : layout->shard_layouts) shard.byte_size();
  }
  return layout;
}

using kivo::mox_api::python::HostBlock;
using kivo::mox_api::python::HostBufferCache;
using BlockTuple = std::tuple<uintptr_t, size_t>;

BlockTuple take_block(HostBufferCache& cache, size_t bytes) {
  const HostBlock block = cache.take(bytes);
  return {reinterpret_cast<uintptr_t>(block.data), block.capacity};
}

void give_back_block(HostBufferCache& cache, const BlockTuple& block) {
  cache.give_back({reinterpret_cast<std::byte*>(std::get<0>(block)), std::get<1>(block)});
}

}  // namespace

PYBIND11_MODULE(lvu_engine_probes, m) {
  m.def("to_slices", &slices_of);
  m.def("tensor_layout", &layout_of);
  py::class_<HostBufferCache>(m, "HostBufferCache")
      .def(py::init<size_t>(), py::arg("idle_limit"))
      .def("take", &take_block)
      .def("give_back", &give_back_block)
      .def("idle_bytes", &HostBufferCache::idle_bytes)
      .def("idle_blocks", &HostBufferCache::idle_blocks);
  m.def("host_block_capacity", &kivo::mox_api::python::host_block_capacity);
}

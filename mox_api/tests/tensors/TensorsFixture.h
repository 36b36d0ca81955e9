// Views built straight over runtime tensors: a session on the simulated
// device (the checkpoint test model), component tensors allocated from the
// session's allocator and a checkpoint of an empty program that the views only
// name. Session state is process-wide: call these only inside a child.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxTensor"
#include "mox_api/tests/checkpoint/CheckpointFixture.h"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::mox_api::test {

// Components are row-major. A column-major view is one of a written
// program's weights, whose logical layout stays row-major over column-major
// shards (ColumnMajorWeightTest); no program makes a column-major logical
// layout.
struct ComponentSpec {
  tensor_dtype_t dtype = TENSOR_DTYPE_FP32;
};

struct ViewFixture {
  MLAppImpl app;
  qv::indirect<CheckpointImpl> checkpoint{app.construct_checkpoint("")};
  MoxTensorMetadata metadata;

  explicit ViewFixture(MoxTensorMetadata m) : metadata(std::move(m)) {}

  // One component tensor of the component shape (the mapped dimensions) per
  // component of the description, in DDR of node 0.
  MoxTensor View(const std::vector<ComponentSpec>& specs) {
    std::vector<uint64_t> shape;
    for (size_t i = 0; i < metadata.shape.size(); ++i) {
      if (metadata.dimension_map[i].has_value()) shape.push_back(metadata.shape[i]);
    }
    dbn_api::MemoryPool ddr;
    ddr.vsnode_id = 0;
    ddr.location = dbn_api::MemoryLocation::kDDR;
    auto allocations = std::make_shared<MoxTensor::Allocations>();
    MoxTensor::ComponentTensors tensors;
    size_t i = 0;
    for (const auto& [index, name] : metadata.components) {
      const ComponentSpec& spec = specs.at(i++);
      auto layout = runtime::TensorLayout::contiguous_layout(shape, spec.dtype, TENSOR_MORDER_RM, ddr);
      auto tensor = global_session.allocator().allocate_tensor(layout);
      if (!tensor.is_ok()) throw std::runtime_error(qv::format("{}", *tensor.error()));
      allocations->allocations.push_back(tensor->allocations.at(0));
      tensors.emplace(index, *tensor);
    }
    return MoxTensor("t", *checkpoint, metadata, std::make_shared<AllocationPlan const>(), allocations,
                     std::move(tensors), TENSOR_MORDER_RM);
  }
};

inline MoxTensorMetadata Stack(uint64_t n, uint64_t rows, uint64_t cols) {
  std::map<std::vector<uint64_t>, std::string> components;
  for (uint64_t i = 0; i < n; ++i) components[{i}] = "e" + std::to_string(i);
  return MoxTensorMetadata({n, rows, cols}, {"expert", "row", "col"}, {qv::nullopt, 0, 1}, components);
}

// The bytes of one component tensor, straight from its allocation.
inline std::vector<std::byte> ReadComponent(const runtime::KivoTensor& tensor) {
  return global_session->get_bytes(*tensor.allocations.at(0), 0, nullptr);
}

// A session on the checkpoint test model on the simulated device; writes
// "merged.dbn" into `dir`.
inline void StartDevice(const fx::TempDir& dir) { (void)StartCheckpointSession(dir, Options(/*mock=*/false)); }

inline std::string Message(const qv::Error& e) { return e.messages().front(); }

}  // namespace kivo::mox_api::test

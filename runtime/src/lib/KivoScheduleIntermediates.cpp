// The intermediate tensors of a schedule: those that live in its scratch
// memory, looked up by symbol id or name; other keys fall back to the
// schedule's own tensors.
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::runtime {

// Resolves an intermediate by symbol id or name to a layout or a tensor, holding no state of its
// own: each function is static and reads the tables of the schedule passed in. As a nested type it
// may reach the schedule's private members, and the forwarding members below pass *this. A layout
// needs just the stored layout_index, while a tensor also needs scratch memory for each component,
// which scratch_memory finds by pool and symbol id.
struct KivoSchedule::Intermediates {
  // One component symbol of an intermediate tensor as memory in scratch.
  static qv::Result<std::shared_ptr<memory_management::MemoryAllocation>> scratch_memory(
      const KivoSchedule& s, physical_tensor_id_t id, const dbn_api::MemoryPool& pool, uint64_t size) {
    // Scratch offsets are kept per pool, so an offset means something only together with the pool
    // it was looked up in.
    auto table = s.scratch_allocations_.find(pool);
    if (table == s.scratch_allocations_.end()) {
      return qv::Error("Schedule \"{}\" has no scratch table for the pool of intermediate symbol {}", s.name_, id);
    }
    auto offset = table->second.get_offset(s.name_, id);
    if (!offset.is_ok()) return std::move(offset).take_error();
    return s.make_scratch_suballocation(pool, *offset, size);
  }

  static std::shared_ptr<const TensorLayout> layout(const KivoSchedule& s, physical_tensor_id_t id) {
    auto found = s.intermediate_symbols_.find(id);
    if (found == s.intermediate_symbols_.end()) return s.tensor_layout(id);
    // For a symbol, layout_index selects the one-shard layout of that component; the name overload
    // selects the layout of the whole logical tensor.
    return s.tensor_layout_owned(found->second.layout_index);
  }

  static std::shared_ptr<const TensorLayout> layout(const KivoSchedule& s, const std::string& name) {
    auto found = s.intermediate_tensors_.find(name);
    if (found == s.intermediate_tensors_.end()) return s.tensor_layout(name);
    return s.tensor_layout_owned(found->second.layout_index);
  }

  static qv::Result<KivoTensor> tensor(const KivoSchedule& s, physical_tensor_id_t id) {
    auto found = s.intermediate_symbols_.find(id);
    if (found == s.intermediate_symbols_.end()) return s.tensor(id);
    std::shared_ptr<const TensorLayout> layout = s.tensor_layout_owned(found->second.layout_index);
    // Must come before shard_layouts[0] is read on the next line, which needs at least one shard.
    if (layout->shard_count() == 0) return qv::Error("Intermediate symbol {} has a layout without shards", id);
    auto memory = scratch_memory(s, id, found->second.pool, layout->shard_layouts[0].byte_size());
    if (!memory.is_ok()) return std::move(memory).take_error();
    // The layout is moved only now because its byte size was still needed to cut the scratch
    // memory.
    return KivoTensor::make_tensor(std::move(layout), {std::move(*memory)});
  }

  static qv::Result<KivoTensor> tensor(const KivoSchedule& s, const std::string& name) {
    auto found = s.intermediate_tensors_.find(name);
    if (found == s.intermediate_tensors_.end()) return s.tensor(name);
    std::shared_ptr<const TensorLayout> layout = s.tensor_layout_owned(found->second.layout_index);
    const std::vector<physical_tensor_id_t>& components = found->second.components;
    // Component i takes its size from shard_layouts[i], so more components than shards would index
    // past the end: 3 components with 2 shards stop here. Fewer components than shards pass this
    // check.
    if (components.size() > layout->shard_count()) {
      return qv::Error("Intermediate tensor \"{}\" has {} components but {} shards", name, components.size(),
                       layout->shard_count());
    }
    std::vector<std::shared_ptr<memory_management::MemoryAllocation>> allocations;
    allocations.reserve(components.size());
    for (size_t i = 0; i < components.size(); ++i) {
      // The pool is stored per symbol, so components of one tensor may lie in different pools;
      // each is looked up on its own.
      auto symbol = s.intermediate_symbols_.find(components[i]);
      if (symbol == s.intermediate_symbols_.end()) {
        return qv::Error("Component {} of intermediate tensor \"{}\" is not an intermediate symbol", components[i],
                         name);
      }
      auto memory = scratch_memory(s, components[i], symbol->second.pool, layout->shard_layouts[i].byte_size());
      // The first failing component ends the lookup, and the allocations gathered so far are
      // released with the vector.
      if (!memory.is_ok()) return std::move(memory).take_error();
      allocations.push_back(std::move(*memory));
    }
    return KivoTensor::make_tensor(std::move(layout), std::move(allocations));
  }
};

// --- The members, forwarded ----------------------------------------------------

std::shared_ptr<const TensorLayout> KivoSchedule::intermediate_tensor_layout(physical_tensor_id_t id) const {
  return Intermediates::layout(*this, id);
}

std::shared_ptr<const TensorLayout> KivoSchedule::intermediate_tensor_layout(const std::string& name) const {
  return Intermediates::layout(*this, name);
}

qv::Result<KivoTensor> KivoSchedule::intermediate_tensor(physical_tensor_id_t id) const {
  return Intermediates::tensor(*this, id);
}

qv::Result<KivoTensor> KivoSchedule::intermediate_tensor(const std::string& name) const {
  return Intermediates::tensor(*this, name);
}

}  // namespace kivo::runtime

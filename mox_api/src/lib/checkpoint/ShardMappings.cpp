/*
 * Routes shard opens through the arena of the innermost live ShardMappings on the calling thread.
 * Construction makes its arena current and destruction restores the previous one, so nested
 * objects must end in reverse order, on the thread that made them.
 */
#include "mox_api/src/lib/checkpoint/internal/ShardMappings"

#include "mox_api/src/lib/files/internal/SafetensorsReader"

namespace kivo::mox_api::checkpoint_internal {
namespace {

// A load runs on its caller's thread from start to end.
thread_local safetensors_internal::MappingArena* current_arena = nullptr;

}  // namespace

ShardMappings::ShardMappings() : outer_(current_arena) { current_arena = &arena_; }

ShardMappings::~ShardMappings() { current_arena = outer_; }

SafetensorsFile open_shard_file(const std::string& path) {
  if (current_arena == nullptr) return load_safetensors_file(path, false);
  return safetensors_internal::load_safetensors_file_in(path, *current_arena);
}

SafetensorsFile open_unpopulated_shard_file(const std::string& path) {
  return safetensors_internal::load_unpopulated_file_in(path, current_arena);
}

}  // namespace kivo::mox_api::checkpoint_internal

// Entry points of sessions, events, host callbacks, diagnostics, hardware
// errors, counters and profiling.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/zunta_runtime/src/Sim.h"

using namespace zunta_sim;

namespace {

// Inclusive bound on the queues of one session: 4096 is accepted, while 4097 and 0 are refused.
constexpr uint64_t kMaxQueues = 4096;
// 16777216 entries. Checked before the dictionary's vectors are resized, so an absurd count comes
// back as an invalid argument instead of a huge allocation.
constexpr uint64_t kMaxDictEntries = uint64_t{1} << 24;

// Shared body of zunta_create and zunta_create_dist. Each refusal returns nullptr, since a pointer
// return has no room for an error code. The plain variant passes zero vsnodes, which leaves the
// resident set empty.
zunta_context_t create_session(const char* dbn_path, zunta_tensor_prop_dict_t props, uint32_t session_arg,
                               uint64_t num_queues, uint64_t num_vsnodes, const uint32_t* vsnodes) {
  if (dbn_path == nullptr || num_queues == 0 || num_queues > kMaxQueues) return nullptr;
  if (props != nullptr && !is_handle(props, Kind::kPropDict)) return nullptr;
  if (num_vsnodes != 0 && vsnodes == nullptr) return nullptr;
  // A DBN the device cannot read refuses the session; one it cannot open
  // (a name only) leaves the device without block kernels.
  BlockProgramResult program = read_block_program_file(dbn_path);
  if (!program.error.empty()) return nullptr;
  // The last refusal lies above this line, so no early return has a half-built context to free.
  auto* ctx = new zunta_context_s();
  ctx->dbn_path = dbn_path;
  ctx->block_program = std::move(program.program);
  ctx->session_arg = session_arg;
  for (uint64_t i = 0; i < num_vsnodes; ++i) ctx->resident.insert(vsnodes[i]);
  if (props != nullptr) {
    // Only filled slots are taken over, in index order, so positions can shift: with three slots
    // of which 0 and 2 are filled, slot 2 becomes tensor_props[1]. The entries are copied, and the
    // dictionary still belongs to the caller, who destroys it separately.
    for (size_t i = 0; i < props->entries.size(); ++i) {
      if (props->filled[i]) ctx->tensor_props.push_back(props->entries[i]);
    }
  }
  for (uint64_t i = 0; i < num_queues; ++i) ctx->queues.push_back(std::make_unique<WorkQueue>());
  // Registered last, so that is_handle does not accept a context whose queues are still being
  // built.
  register_handle(ctx, Kind::kContext);
  return ctx;
}

}  // namespace

extern "C" {

zunta_context_t zunta_create(const char* dbn_path, zunta_tensor_prop_dict_t props, void* reserved,
                             uint32_t session_arg, uint64_t num_queues, uint32_t queue_depth) {
  // A true result from enter_f ends the call before any argument is checked. A null path is
  // swapped for text because %s must not receive a null pointer.
  if (enter_f("zunta_create", "%s, queues=%llu", dbn_path ? dbn_path : "(null)",
              static_cast<unsigned long long>(num_queues))) {
    return nullptr;
  }
  return create_session(dbn_path, props, session_arg, num_queues, 0, nullptr);
}

zunta_context_t zunta_create_dist(const char* dbn_path, zunta_tensor_prop_dict_t props, void* reserved,
                                  uint32_t session_arg, uint64_t num_queues, uint32_t queue_depth,
                                  uint64_t num_vsnodes, const uint32_t* vsnodes) {
  if (enter_f("zunta_create_dist", "%s, queues=%llu, vsnodes=%llu", dbn_path ? dbn_path : "(null)",
              static_cast<unsigned long long>(num_queues), static_cast<unsigned long long>(num_vsnodes))) {
    return nullptr;
  }
  return create_session(dbn_path, props, session_arg, num_queues, num_vsnodes, vsnodes);
}

zunta_errno_t zunta_destroy(zunta_context_t ctx) {
  ZS_ENTER("zunta_destroy");
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  // The order matters. Unregistering first makes later calls with this handle fail their is_handle
  // check; draining comes before the delete because queued work, such as the lambda in
  // zunta_enqueue_cpu_func, holds ctx as a raw pointer.
  unregister_handle(ctx);
  for (auto& queue : ctx->queues) queue->drain();
  delete ctx;
  return ZUNTA_SUCCESS;
}

// Creates count empty slots, each marked unfilled until zunta_tensor_prop_fill_dict writes it. The
// caller owns the result and gives it back through zunta_tensor_prop_destroy_dict.
zunta_errno_t zunta_tensor_prop_create_dict(uint64_t count, zunta_tensor_prop_dict_t* dict) {
  ZS_ENTER_F("zunta_tensor_prop_create_dict", "%llu", static_cast<unsigned long long>(count));
  if (dict == nullptr || count > kMaxDictEntries) return ZUNTA_ERROR_INVALID_ARGUMENT;
  auto* d = new zunta_tensor_prop_dict_s();
  d->entries.resize(count);
  d->filled.resize(count, false);
  register_handle(d, Kind::kPropDict);
  *dict = d;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_tensor_prop_fill_dict(zunta_tensor_prop_dict_t dict, const char* name, uint64_t index,
                                          const zunta_tensor_prop_s* prop) {
  ZS_ENTER_F("zunta_tensor_prop_fill_dict", "%s, %llu", name ? name : "(null)",
             static_cast<unsigned long long>(index));
  if (!is_handle(dict, Kind::kPropDict)) return ZUNTA_ERROR_INVALID_HANDLE;
  // A rank equal to ZUNTA_MAX_TENSOR_RANK is allowed, but dtype and morder must lie below their
  // MAX_NUM values, which are counts. A dictionary created with count 0 refuses every index.
  if (name == nullptr || prop == nullptr || index >= dict->entries.size() || prop->rank > ZUNTA_MAX_TENSOR_RANK ||
      prop->dtype >= TENSOR_DTYPE_MAX_NUM || prop->morder >= TENSOR_MORDER_MAX_NUM) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  // Filling the same index again replaces the earlier entry.
  dict->entries[index] = {name, *prop};
  dict->filled[index] = true;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_tensor_prop_destroy_dict(zunta_tensor_prop_dict_t dict) {
  ZS_ENTER("zunta_tensor_prop_destroy_dict");
  if (!is_handle(dict, Kind::kPropDict)) return ZUNTA_ERROR_INVALID_HANDLE;
  unregister_handle(dict);
  delete dict;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_enqueue_cpu_func(zunta_context_t ctx, zunta_cpu_func_t fn, uint64_t queue_id,
                                     event_handle_t* event, void* arg) {
  ZS_ENTER_F("zunta_enqueue_cpu_func", "queue=%llu, event=%d", static_cast<unsigned long long>(queue_id),
             event != nullptr);
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (fn == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // The lambda keeps arg as a bare pointer, so whatever it points to must stay valid until fn has
  // run, which may be after this call returns.
  return run_or_queue(ctx, /*async=*/true, queue_id, event, [ctx, fn, arg] {
    // An empty optional means the call gave no result from fn and is reported as out of memory.
    // Otherwise only zero counts as success: 7 and -1 both become ZUNTA_ERROR_CALLBACK_FAILED, and
    // the number itself is not passed on.
    const std::optional<int> result = ctx->callbacks.call([fn, arg] { return fn(arg); });
    if (!result.has_value()) return ZUNTA_ERROR_OUT_OF_MEMORY;
    return *result == 0 ? ZUNTA_SUCCESS : ZUNTA_ERROR_CALLBACK_FAILED;
  });
}

zunta_errno_t zunta_event_wait(zunta_context_t ctx, event_handle_t event) {
  ZS_ENTER("zunta_event_wait");
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  return wait_event(event.state);
}

zunta_errno_t zunta_queue_wait_events(zunta_context_t ctx, uint64_t queue_id,
                                      const zunta_event_handle_list_s* events) {
  ZS_ENTER_F("zunta_queue_wait_events", "queue=%llu, events=%llu", static_cast<unsigned long long>(queue_id),
             static_cast<unsigned long long>(events ? events->count : 0));
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (events == nullptr || (events->count != 0 && events->events == nullptr)) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Checked before any wait point is taken, so a bad queue number leaves nothing to release.
  if (queue_id >= ctx->queues.size()) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Shared ownership keeps the list alive for the queued lambda after this function has returned.
  auto points = std::make_shared<std::vector<EventWaitPoint>>();
  for (uint64_t i = 0; i < events->count; ++i) {
    EventWaitPoint point;
    // Points are taken here, during the call, rather than when the queue reaches the work. If the
    // third of three events is refused, the two points already taken are released and nothing is
    // queued.
    if (zunta_errno_t s = take_wait_point(events->events[i].state, &point); s != ZUNTA_SUCCESS) {
      for (const EventWaitPoint& taken : *points) release_wait_point(taken);
      return s;
    }
    points->push_back(point);
  }
  // The queue goes on whether the awaited work succeeded or failed.
  return run_or_queue(ctx, /*async=*/true, queue_id, nullptr, [points] {
    for (const EventWaitPoint& point : *points) wait_and_release(point);
    return ZUNTA_SUCCESS;
  });
}

// Takes no handle: it reaches the queues of all contexts that live_contexts returns, not just
// those of one session.
zunta_errno_t zunta_cancel_all(void) {
  ZS_ENTER("zunta_cancel_all");
  for (zunta_context_t ctx : live_contexts()) {
    for (auto& queue : ctx->queues) queue->cancel_pending();
  }
  return ZUNTA_SUCCESS;
}

// Takes no context, so profiling is not switched per session; zunta_end_profile turns it off
// again.
zunta_errno_t zunta_start_profile(void) {
  ZS_ENTER("zunta_start_profile");
  set_profiling(true);
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_end_profile(void) {
  ZS_ENTER("zunta_end_profile");
  set_profiling(false);
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_create_diag_attr(zunta_diag_attr_t* attr) {
  ZS_ENTER("zunta_create_diag_attr");
  if (attr == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  auto* a = new zunta_diag_attr_s();
  register_handle(a, Kind::kDiagAttr);
  *attr = a;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_destroy_diag_attr(zunta_diag_attr_t attr) {
  ZS_ENTER("zunta_destroy_diag_attr");
  if (!is_handle(attr, Kind::kDiagAttr)) return ZUNTA_ERROR_INVALID_HANDLE;
  unregister_handle(attr);
  // The attribute owns its level string, handed over in zunta_set_diag_log_level_attr. Freeing
  // null does nothing, which covers an attribute whose level was never set.
  std::free(attr->level);
  delete attr;
  return ZUNTA_SUCCESS;
}

// On success the attribute takes ownership of level and later releases it with std::free, so the
// string must come from malloc or a relative, and the caller must not free it. After an error
// return it still belongs to the caller.
zunta_errno_t zunta_set_diag_log_level_attr(zunta_diag_attr_t attr, char* level) {
  ZS_ENTER_F("zunta_set_diag_log_level_attr", "%s", level ? level : "(null)");
  if (!is_handle(attr, Kind::kDiagAttr)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (level == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  std::free(attr->level);
  attr->level = level;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_diag_corr_attr(zunta_diag_attr_t attr, const char* first, const char* second, bool flag) {
  ZS_ENTER_F("zunta_diag_corr_attr", "%s, %s, %d", first ? first : "(null)", second ? second : "(null)", flag);
  if (!is_handle(attr, Kind::kDiagAttr)) return ZUNTA_ERROR_INVALID_HANDLE;
  // Both strings are checked before either is stored, so a refused call leaves the previous pair
  // and flag as they were.
  if (first == nullptr || second == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  attr->corr_first = first;
  attr->corr_second = second;
  attr->corr_flag = flag;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_configure_diag(zunta_context_t ctx, zunta_diag_attr_t attr) {
  ZS_ENTER("zunta_configure_diag");
  if (!is_handle(ctx, Kind::kContext) || !is_handle(attr, Kind::kDiagAttr)) return ZUNTA_ERROR_INVALID_HANDLE;
  // The settings change together under the session's lock, so another holder of ctx->mu does not
  // see a new level beside old correlation values.
  std::lock_guard lock(ctx->mu);
  ctx->diag_level = attr->level ? attr->level : "";
  ctx->diag_corr_first = attr->corr_first;
  ctx->diag_corr_second = attr->corr_second;
  ctx->diag_corr_flag = attr->corr_flag;
  // Counts each successful call, even one that repeats the same settings.
  ++ctx->diag_configure_count;
  return ZUNTA_SUCCESS;
}

// Hands out a snapshot of the session's errors, which the caller returns through
// zunta_free_hw_error_map. With flag set, reading also clears the session's record.
zunta_errno_t zunta_get_hw_error_map(zunta_context_t ctx, bool flag, zunta_hw_error_map_s** map) {
  ZS_ENTER_F("zunta_get_hw_error_map", "%d", flag);
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (map == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  auto* m = new zunta_hw_error_map_s();
  std::lock_guard lock(ctx->mu);
  std::memcpy(m->errors, ctx->hw_errors, sizeof(m->errors));
  m->mask = ctx->hw_error_mask;
  // Copy and clear happen under one hold of the lock, so an error recorded under ctx->mu cannot
  // fall between them and be lost. Errors and mask are reset together to keep them in agreement.
  if (flag) {
    std::memset(ctx->hw_errors, 0, sizeof(ctx->hw_errors));
    ctx->hw_error_mask = 0;
  }
  register_handle(m, Kind::kErrorMap);
  *map = m;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_free_hw_error_map(zunta_hw_error_map_s* map) {
  ZS_ENTER("zunta_free_hw_error_map");
  if (!is_handle(map, Kind::kErrorMap)) return ZUNTA_ERROR_INVALID_HANDLE;
  unregister_handle(map);
  delete map;
  return ZUNTA_SUCCESS;
}

// Reads one counter per index: units[i] and csr_offsets[i] form the key, and values[i] receives
// the result. A count of 0 succeeds even with null arrays.
zunta_errno_t zunta_get_counters(zunta_context_t ctx, const zunta_hw_unit_s* units, uint32_t count,
                                 const uint32_t* csr_offsets, uint64_t* values) {
  ZS_ENTER_F("zunta_get_counters", "%u", count);
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (count != 0 && (units == nullptr || csr_offsets == nullptr || values == nullptr)) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  std::lock_guard lock(ctx->mu);
  for (uint32_t i = 0; i < count; ++i) {
    const zunta_hw_unit_s& u = units[i];
    // Entries are checked as the loop reaches them, so a refusal at index 2 leaves values[0] and
    // values[1] already written.
    if (u.kind > ZUNTA_HW_UNIT_PCU) return ZUNTA_ERROR_INVALID_ARGUMENT;
    if (!resident(*ctx, u.vsnode_id)) return ZUNTA_ERROR_NOT_RESIDENT;
    // Looked up with find so that reading adds no entry. A counter with no entry reads as 0, which
    // the caller cannot tell from one that holds 0.
    auto it = ctx->counters.find({u.kind, u.vsnode_id, u.tile_id, u.row, u.col, csr_offsets[i]});
    values[i] = it == ctx->counters.end() ? 0 : it->second;
  }
  return ZUNTA_SUCCESS;
}

}  // extern "C"

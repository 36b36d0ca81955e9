/*
 * Holds the process-wide state behind the simulated device in two singletons, each with its own
 * mutex: a registry from handle addresses to kinds, and the test controls. An entry point calls
 * enter() or enter_f(), which logs the call when the log is on and then spends one injected
 * failure if any is left for that name. Device work goes through run_or_queue(), which runs it on
 * the calling thread or passes it to one of the session's queues.
 */
#include "platform/zunta_runtime/src/Sim.h"

#include "platform/zunta_runtime/src/Memory.h"

#include <atomic>
#include <cstdio>
#include <unordered_map>

namespace zunta_sim {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<const void*, Kind> handles;
};

Registry& registry() {
  // Allocated once and never deleted, so it can still be used while static objects are being
  // destroyed at exit.
  static Registry* r = new Registry();
  return *r;
}

struct Controls {
  std::mutex mu;
  std::atomic<bool> log_on{false};
  std::vector<std::string> log;
  std::atomic<bool> any_injection{false};
  std::map<std::string, std::pair<uint32_t, zunta_errno_t>> injections;
  SectionHook hook;
  std::atomic<bool> profiling{false};
  uint64_t next_mem_address = 0;
};

Controls& controls() {
  static Controls* c = new Controls();
  return *c;
}

// Memory objects live above every address a DBN segment is expected to use,
// each on its own 2 MiB boundary with a free 2 MiB gap after it.
constexpr uint64_t kMemAlignment = 2ull << 20;

std::optional<zunta_errno_t> take_injection(const char* function) {
  Controls& c = controls();
  // Lets calls skip the mutex while nothing is injected. The flag stays set after the counts run
  // out, until reset_controls().
  if (!c.any_injection.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(c.mu);
  auto it = c.injections.find(function);
  if (it == c.injections.end() || it->second.first == 0) return std::nullopt;
  // With a count of 2, two calls get the status and the third finds 0 and passes; the used-up
  // entry stays in the map.
  --it->second.first;
  return it->second.second;
}

void append_log(std::string line) {
  Controls& c = controls();
  std::lock_guard lock(c.mu);
  c.log.push_back(std::move(line));
}

}  // namespace

bool list_intact(const ArgumentList& list) {
  // The guards sit one past the room: with room 4 they are ids[4] and values[4], so each array
  // needs five elements.
  return list.pub.count <= list.room && list.pub.ids[list.room] == kIdGuard &&
         list.pub.values[list.room] == kValueGuard;
}

bool list_intact(const InstructionList& list) { return list.pub.count <= list.room; }

bool Injections::take(const std::string& name) {
  auto it = by_name.find(name);
  // A failure meant for this name is spent before the general count. With one of each, the first
  // two takes of the name succeed and the third fails.
  if (it != by_name.end() && it->second > 0) {
    --it->second;
    return true;
  }
  if (any > 0) {
    --any;
    return true;
  }
  return false;
}

void register_handle(const void* handle, Kind kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.handles[handle] = kind;
}

void unregister_handle(const void* handle) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.handles.erase(handle);
}

std::unique_lock<std::mutex> lock_registry() { return std::unique_lock(registry().mu); }

bool is_handle_locked(const void* handle, Kind kind) {
  if (handle == nullptr) return false;
  const Registry& r = registry();
  // The address is only looked up, never dereferenced, so a stale or foreign pointer can be asked
  // about.
  auto it = r.handles.find(handle);
  return it != r.handles.end() && it->second == kind;
}

bool is_handle(const void* handle, Kind kind) {
  if (handle == nullptr) return false;
  // The mutex is not recursive: a caller that already holds lock_registry() must use
  // is_handle_locked() instead.
  const auto lock = lock_registry();
  return is_handle_locked(handle, kind);
}

std::vector<zunta_context_t> live_contexts() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<zunta_context_t> out;
  for (const auto& [handle, kind] : r.handles) {
    if (kind == Kind::kContext) out.push_back(static_cast<zunta_context_t>(const_cast<void*>(handle)));
  }
  return out;
}

std::optional<zunta_errno_t> enter(const char* function) {
  if (controls().log_on.load(std::memory_order_relaxed)) append_log(function);
  return take_injection(function);
}

std::optional<zunta_errno_t> enter_f(const char* function, const char* format, ...) {
  if (controls().log_on.load(std::memory_order_relaxed)) {
    char details[512];
    va_list args;
    va_start(args, format);
    // Details longer than 511 characters are cut to fit the buffer with its terminator.
    std::vsnprintf(details, sizeof(details), format, args);
    va_end(args);
    append_log(std::string(function) + "(" + details + ")");
  }
  return take_injection(function);
}

zunta_errno_t run_or_queue(zunta_context_t ctx, bool async, uint64_t queue_id, event_handle_t* event,
                           WorkQueue::Work work) {
  // Checked before the event is recorded, so a bad queue number leaves the event untouched.
  if (queue_id >= ctx->queues.size()) return ZUNTA_ERROR_INVALID_ARGUMENT;
  EventTicket ticket;
  if (zunta_errno_t s = record_event(event ? event->state : nullptr, &ticket); s != ZUNTA_SUCCESS) return s;
  if (!async) {
    // Runs now, beside whatever the queue holds; the event (if one was given
    // against the convention) completes with it.
    const zunta_errno_t status = work();
    complete_event(ticket, status);
    return status;
  }
  return ctx->queues[queue_id]->push(std::move(work), ticket);
}

SectionHook section_hook() {
  Controls& c = controls();
  std::lock_guard lock(c.mu);
  // Returned as a copy taken under the mutex, so the function and its user pointer belong
  // together, and the hook runs without the mutex.
  return c.hook;
}

void set_section_hook(SectionHook hook) {
  Controls& c = controls();
  std::lock_guard lock(c.mu);
  c.hook = hook;
}

void set_profiling(bool on) { controls().profiling = on; }
bool profiling() { return controls().profiling; }

void set_call_log(bool on) { controls().log_on = on; }

void clear_call_log() {
  Controls& c = controls();
  std::lock_guard lock(c.mu);
  c.log.clear();
}

std::string call_log() {
  Controls& c = controls();
  std::lock_guard lock(c.mu);
  std::string out;
  for (const std::string& line : c.log) out += line + "\n";
  return out;
}

void inject_call_failures(const std::string& function, uint32_t count, zunta_errno_t status) {
  Controls& c = controls();
  std::lock_guard lock(c.mu);
  // Replaces what was left for this name rather than adding to it; a count of 0 ends the
  // injection.
  c.injections[function] = {count, status};
  c.any_injection = true;
}

void reset_controls() {
  Controls& c = controls();
  std::lock_guard lock(c.mu);
  c.log_on = false;
  c.log.clear();
  c.injections.clear();
  c.any_injection = false;
  c.hook = SectionHook{};
  c.profiling = false;
  c.next_mem_address = 0;
}

uint64_t allocate_mem_range(uint64_t size) {
  Controls& c = controls();
  std::lock_guard lock(c.mu);
  const uint64_t base = kMemObjectBase + c.next_mem_address;
  // Rounds up to whole 2 MiB steps. A size of 1 takes 2 MiB and moves the next base on by 4 MiB,
  // gap included; a size of 0 still moves it by the 2 MiB gap, so bases differ.
  const uint64_t rounded = (size + kMemAlignment - 1) / kMemAlignment * kMemAlignment;
  c.next_mem_address += rounded + kMemAlignment;
  return base;
}

bool resident(const zunta_context_s& ctx, uint32_t vsnode) {
  return ctx.resident.empty() || ctx.resident.count(vsnode) != 0;
}

void copy_text(char* dst, uint64_t capacity, const std::string& text) {
  if (dst == nullptr || capacity == 0) return;
  // Leaves room for the terminator: "abcdef" into a capacity of 4 becomes "abc" and a zero.
  const uint64_t n = std::min<uint64_t>(text.size(), capacity - 1);
  text.copy(dst, n);
  dst[n] = '\0';
}

}  // namespace zunta_sim

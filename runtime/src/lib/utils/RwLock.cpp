#include "runtime/src/lib/utils/RwLock"

#include "runtime/src/lib/utils/Profiler"

namespace kivo::runtime::rwlock_internal {
namespace {

void check(int status, const char* what) {
  if (status != 0) throw std::system_error(status, std::generic_category(), what);
}

template <typename Try, typename Block>
void acquire(utils::Profiler* profiler, const char* kind, std::string_view name, Try try_lock, Block lock) {
  int status = try_lock();
  if (status == 0) return;
  if (status != EBUSY) check(status, kind);
  const bool report = profiler != nullptr && profiler->is_profiling();
  const std::string event = report ? std::string(kind).append(" ").append(name) : std::string();
  if (report) profiler->start_event(event);
  check(lock(), kind);
  if (report) profiler->end_event(event);
}

}  // namespace

void acquire_read(pthread_rwlock_t* lock, utils::Profiler* profiler, std::string_view name) {
  // The system may have no room for another reader for a moment: retry.
  auto try_read = [lock] {
    int status;
    while ((status = pthread_rwlock_tryrdlock(lock)) == EAGAIN) {
    }
    return status;
  };
  auto read = [lock] {
    int status;
    while ((status = pthread_rwlock_rdlock(lock)) == EAGAIN) {
    }
    return status;
  };
  acquire(profiler, "read_lock", name, try_read, read);
}

void acquire_write(pthread_rwlock_t* lock, utils::Profiler* profiler, std::string_view name) {
  acquire(
      profiler, "write_lock", name, [lock] { return pthread_rwlock_trywrlock(lock); },
      [lock] { return pthread_rwlock_wrlock(lock); });
}

}  // namespace kivo::runtime::rwlock_internal

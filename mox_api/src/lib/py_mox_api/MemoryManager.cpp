#include "mox_api/src/lib/py_mox_api/MemoryManager"

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>

#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Locks"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// Published with release once filled; never freed, since device callbacks
// and worker threads may still use the manager while the process ends.
std::atomic<ManagerLock*> kMM{nullptr};
std::mutex kMMInitializerLock;

}  // namespace

ManagerLock& get_mm() {
  if (ManagerLock* ready = kMM.load(std::memory_order_acquire)) return *ready;
  std::lock_guard<std::mutex> creating(kMMInitializerLock);
  if (ManagerLock* ready = kMM.load(std::memory_order_acquire)) return *ready;
  ManagerLock* made = new ManagerLock(unwrap(initialize()));
  kMM.store(made, std::memory_order_release);
  return *made;
}

runtime::ReadGuard<MoxMemoryManager> read_mm() { return read_locked(get_mm(), kManagerLockName); }

runtime::WriteGuard<MoxMemoryManager> write_mm() { return write_locked(get_mm(), kManagerLockName); }

}  // namespace kivo::mox_api::python

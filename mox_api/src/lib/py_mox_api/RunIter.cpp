// DBN.run_iter and RunIter. The two sides share the ring without locks or
// condition variables: each waits for the other's counter, spinning briefly
// and then sleeping on the signal the other side raises after each advance,
// and reads what the other wrote only after an acquire of the counter (or
// the stop flag) that the writer released after writing it.
#include "mox_api/src/lib/py_mox_api/RunIter"

#include <pthread.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/MoxApiConfig"
#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Locks"
#include "mox_api/src/lib/py_mox_api/MemoryManager"
#include "mox_api/src/lib/py_mox_api/TorchInterop"
#include "mox_api/src/lib/py_mox_api/UnboundCategories"
#include "qvbase/strings/Strings"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

constexpr const char* kNonEmptyInputs = "'inputs' parameter for run_iter() must be an empty dictionary!";
constexpr const char* kConcurrentNext = "RunIter.__next__ is already running in another thread";

// A short spin of pause hints, then the thread sleeps until the other side
// raises the signal. A thread that kept spinning or yielding would keep its
// core from the thread it waits for on a machine with fewer free cores than
// runnable threads, and would not be picked again promptly once that thread
// is done; a sleeper is woken at once.
class SpinWait {
 public:
  explicit SpinWait(const RunIter::Signal& signal) : signal_(signal) {}

  // `seen` is the signal's value read before the condition was checked.
  void pause(uint32_t seen) {
    if (spins_ < kSpinLimit) {
      ++spins_;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      return;
    }
    signal_.wait(seen);
  }

 private:
  static constexpr int kSpinLimit = 256;
  const RunIter::Signal& signal_;
  int spins_ = 0;
};

constexpr std::chrono::microseconds kLongestBackoff{2000};

constexpr const char* kInputsTaken =
    "The checkpoint's input memory was taken over by another checkpoint while the run iterator waited for a "
    "result to be taken: its runs would read that checkpoint's data. Write the inputs again and start a new "
    "iterator.";

// The iterator never writes inputs: its runs read what the checkpoint's IO
// memory holds. Once another checkpoint has taken that memory over and this
// one has not taken it back (a run of it in between writes its inputs
// anew), what lies there is the other checkpoint's.
bool inputs_taken(const Checkpoint& checkpoint) {
  checkpoint.settle_follower_takeovers();
  return !checkpoint.implementation().holds_io_memory();
}

// Clears a flag when the scope ends, however it ends.
class ClearedOnExit {
 public:
  explicit ClearedOnExit(bool& flag) : flag_(flag) {}
  ClearedOnExit(const ClearedOnExit&) = delete;
  ClearedOnExit& operator=(const ClearedOnExit&) = delete;
  ~ClearedOnExit() { flag_ = false; }

 private:
  bool& flag_;
};

}  // namespace

// The producer --------------------------------------------------------------

// Stored before stop is published, so a reader that sees stop sees it.
void RunIter::fail(qv::Result<void> failure) {
  error_ = std::move(failure);
  stop_.store(true, std::memory_order_release);
  to_python_.raise();
}

// The checkpoint's write lock is only tried, the manager's lock given up
// between tries: another iterator over this checkpoint may hold its read lock
// until its ring is full, and blocking on it with the manager's lock held
// would stop every other checkpoint's runs meanwhile. Answers the
// checkpoint's read lock once the HBM copy is made, nothing when it failed or
// stop was set. Called again (`resumed`) whenever the producer takes up the
// lock anew: meanwhile another checkpoint may have taken this one's memory or
// evicted its schedules.
std::optional<runtime::ReadGuard<Checkpoint>> RunIter::set_up(ManagerLock& manager, bool resumed) {
  std::chrono::microseconds backoff{10};
  for (;;) {
    {
      runtime::WriteGuard<MoxMemoryManager> mm = write_unlocked(manager, kManagerLockName);
      if (std::optional<runtime::WriteGuard<Checkpoint>> checkpoint = checkpoint_->try_write()) {
        if (resumed && inputs_taken(**checkpoint)) {
          fail(qv::Error(kInputsTaken));
          return std::nullopt;
        }
        return copy_to_hbm(*mm, std::move(*checkpoint));
      }
    }
    if (stop_.load(std::memory_order_acquire)) return std::nullopt;
    // Long enough for a thread blocked on the manager's lock to take it.
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
}

// Called with both write locks held; the manager's stays held until the
// caller is done, so no writer of the checkpoint (each takes the manager's
// lock first) comes between its write lock and the read lock taken here.
std::optional<runtime::ReadGuard<Checkpoint>> RunIter::copy_to_hbm(MoxMemoryManager& mm,
                                                                  runtime::WriteGuard<Checkpoint> checkpoint) {
  qv::Result<void> copied = with_unbound_categories(*checkpoint, checkpoint->ensure_hbm_copy(mm, false), nullptr);
  if (!copied.is_ok()) {
    fail(std::move(copied));
    return std::nullopt;
  }
  if (config().bitfile_strategy == BitfileStrategy::kLru) checkpoint->ensure_activated(mm);
  { runtime::WriteGuard<Checkpoint> released = std::move(checkpoint); }
  return read_unlocked(*checkpoint_, kCheckpointName);
}

// False when stop was set while waiting.
bool RunIter::wait_for_slot(uint64_t run) {
  SpinWait wait(to_producer_);
  for (;;) {
    const uint32_t seen = to_producer_.observe();
    if (prepared_.load(std::memory_order_acquire) > run) return true;
    if (stop_.load(std::memory_order_acquire)) return false;
    wait.pause(seen);
  }
}

// Reads the outputs of run `result` into its slot unless the other side has
// claimed them already; with `async_io` a result's outputs stay on the device
// until one side claims them. False when the read failed (the result is then
// left to be claimed again).
bool RunIter::claim_and_read(const Checkpoint& checkpoint, uint64_t result, qv::Result<void>& read) {
  std::atomic<ReadState>& state = read_states_[result & 3];
  ReadState expected = ReadState::kOnDevice;
  if (!state.compare_exchange_strong(expected, ReadState::kReading, std::memory_order_acquire)) return true;
  read = const_cast<Checkpoint&>(checkpoint).get_tensors(buffer_slots_[result & 3]);
  state.store(read.is_ok() ? ReadState::kRead : ReadState::kOnDevice, std::memory_order_release);
  state.notify_all();
  return read.is_ok();
}

// Runs under the checkpoint's read lock while the ring has free slots, so
// that no writer of the checkpoint comes between runs that Python has room
// for. False when the producer is to end (stop set, or a failure stored).
bool RunIter::run_while_slots_free(const runtime::ReadGuard<Checkpoint>& held, uint64_t& run) {
  Checkpoint& checkpoint = const_cast<Checkpoint&>(*held);
  while (prepared_.load(std::memory_order_acquire) > run) {
    auto ran = with_unbound_categories(checkpoint, checkpoint.run({}, {}, schedule_), nullptr);
    if (!ran.is_ok()) {
      fail(std::move(ran).take_error());
      return false;
    }
    read_states_[run & 3].store(ReadState::kOnDevice, std::memory_order_relaxed);
    if (!async_io_) {
      qv::Result<void> read;
      if (!claim_and_read(checkpoint, run, read)) {
        fail(std::move(read));
        return false;
      }
    }
    produced_.store(run + 1, std::memory_order_release);
    to_python_.raise();
    ++run;
    if (stop_.load(std::memory_order_acquire)) return false;
  }
  return true;
}

// The ring is full: before the checkpoint's lock is given up, the results
// Python has not taken yet must not depend on device memory that a writer
// may then take over or rewrite, so each one still there is read now.
bool RunIter::read_waiting_results(const runtime::ReadGuard<Checkpoint>& held, uint64_t produced) {
  if (!async_io_) return true;
  for (uint64_t result = consumed_.load(std::memory_order_acquire); result < produced; ++result) {
    qv::Result<void> read;
    if (!claim_and_read(*held, result, read)) {
      fail(std::move(read));
      return false;
    }
  }
  return true;
}

// The producer holds the checkpoint's read lock only while it has room to
// run: while it waits for Python to take a result it holds no lock at all,
// so a writer of the checkpoint (a run of it, another checkpoint's HBM copy
// that displaces it, an eviction) started from the thread that keeps the
// iterator alive does not wait for ever. The next run takes the locks anew.
void RunIter::produce(ManagerLock& manager) {
  uint64_t run = 0;
  for (;;) {
    {
      std::optional<runtime::ReadGuard<Checkpoint>> held = set_up(manager, run > 0);
      if (!held || stop_.load(std::memory_order_acquire)) return;
      if (!run_while_slots_free(*held, run)) return;
      if (!read_waiting_results(*held, run)) return;
    }
    if (!wait_for_slot(run)) return;
  }
}

// Python's side -----------------------------------------------------------

void RunIter::start(ManagerLock& manager) {
  producer_ = std::thread([this, &manager] {
    // Named so that a debugger's or a test's thread list shows it.
    pthread_setname_np(pthread_self(), "run_iter");
    // A service that throws instead of answering an error stops the
    // iterator like a failed run; nothing may leave the thread.
    try {
      produce(manager);
    } catch (const std::exception& thrown) {
      fail(qv::Error("{}", thrown.what()));
    }
  });
  try {
    import_torch();
    runtime::ReadGuard<Checkpoint> checkpoint = read_locked(*checkpoint_, kCheckpointName);
    layouts_.reserve(outputs_.size());
    for (const std::string& name : outputs_) {
      std::shared_ptr<const runtime::TensorLayout> layout = checkpoint->kivo_tensor_layout(name);
      if (!layout) throw py::value_error(qv::format("Unknown tensor \"{}\"!", qv::nul_escaped(name)));
      layouts_.push_back(std::move(layout));
    }
    for (size_t i = 0; i < kSlots; ++i) prepare_buffer();
  } catch (...) {
    stop_and_join();
    throw;
  }
}

// A name listed twice gets the first position's tensor again: the read
// fills one buffer per name. Each slot takes fresh tensors while four more
// results live, so their memory must be memory the C library hands back
// from results Python dropped: fresh pages cost their first writer, the
// producer, more than its run and read together.
void RunIter::prepare_buffer() {
  import_torch();
  const uint64_t p = prepared_.load(std::memory_order_relaxed);
  std::vector<py::object> tensors;
  CheckpointImpl::UserTensors buffers;
  tensors.reserve(outputs_.size());
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const auto first = std::find(outputs_.begin(), outputs_.begin() + static_cast<ptrdiff_t>(i), outputs_[i]);
    if (first != outputs_.begin() + static_cast<ptrdiff_t>(i)) {
      tensors.push_back(tensors[static_cast<size_t>(first - outputs_.begin())]);
      continue;
    }
    std::shared_ptr<const runtime::ContiguousTensorLayout> destination = row_major(layouts_[i]);
    py::object tensor = layout_to_recyclable_tensor(*destination);
    buffers.emplace(outputs_[i], UserTensor{std::move(destination), torch_data_pointer(tensor)});
    tensors.push_back(std::move(tensor));
  }
  output_slots_[p & 3] = std::move(tensors);
  buffer_slots_[p & 3] = std::move(buffers);
  prepared_.store(p + 1, std::memory_order_release);
  to_producer_.raise();
}

// False when the producer has stopped, whether or not results are waiting.
bool RunIter::wait_for_result(uint64_t result) {
  SpinWait wait(to_python_);
  for (;;) {
    const uint32_t seen = to_python_.observe();
    if (stop_.load(std::memory_order_acquire)) return false;
    if (produced_.load(std::memory_order_acquire) > result) return true;
    wait.pause(seen);
  }
}

// With `async_io`: the result's outputs into its slot, unless the producer
// read them before it gave up the checkpoint's lock (or is reading them).
void RunIter::read_result(uint64_t result) {
  std::atomic<ReadState>& state = read_states_[result & 3];
  for (;;) {
    const ReadState seen = state.load(std::memory_order_acquire);
    if (seen == ReadState::kRead) return;
    if (seen == ReadState::kReading) {
      state.wait(seen, std::memory_order_acquire);
      continue;
    }
    runtime::ReadGuard<Checkpoint> checkpoint = read_unlocked(*checkpoint_, kCheckpointName);
    qv::Result<void> read;
    if (!claim_and_read(*checkpoint, result, read)) unwrap(std::move(read));
  }
}

// The stored error stays, so every later call raises it again.
void RunIter::raise_stopped() {
  qv::Result<void> stored = error_;
  if (!stored.is_ok()) unwrap(std::move(stored));
  throw py::stop_iteration("");
}

// A second caller while one waits would take the same result and then
// refill a slot the producer is still writing into.
py::list RunIter::next() {
  if (consuming_) throw_module_error(kConcurrentNext);
  consuming_ = true;
  const ClearedOnExit busy(consuming_);  // the interpreter lock is held again by then
  const uint64_t n = consumed_.load(std::memory_order_relaxed);
  bool ready = false;
  {
    py::gil_scoped_release waiting;
    ready = wait_for_result(n);
    if (ready && async_io_) read_result(n);
  }
  if (!ready) raise_stopped();
  std::vector<py::object> result = std::exchange(output_slots_[n & 3], {});
  try {
    prepare_buffer();
  } catch (...) {
    // The slot's buffers still point into these tensors: they go back, and
    // the next call hands them over.
    output_slots_[n & 3] = std::move(result);
    throw;
  }
  consumed_.store(n + 1, std::memory_order_release);
  py::list list(result.size());
  for (size_t i = 0; i < result.size(); ++i) list[i] = std::move(result[i]);
  return list;
}

// The producer notices stop at its next wait, or after its current run and
// read; it never needs the interpreter lock, which is given up meanwhile.
void RunIter::stop_and_join() {
  if (!producer_.joinable()) return;
  py::gil_scoped_release joining;
  stop_.store(true, std::memory_order_release);
  to_producer_.raise();
  producer_.join();
}

RunIter::~RunIter() { stop_and_join(); }

namespace {

std::shared_ptr<RunIter> run_iter(std::shared_ptr<MLApp> app, std::shared_ptr<CheckpointLock> checkpoint,
                                  const std::unordered_map<std::string, py::object>& inputs, std::string schedule,
                                  std::vector<std::string> outputs, bool async_io) {
  // pybind11 passes None for a shared holder as a null one, which the
  // producer thread would run.
  if (!checkpoint) throw py::type_error("checkpoint must be a lvu_engine.Checkpoint, but is NoneType");
  if (!inputs.empty()) throw_module_error(kNonEmptyInputs);
  ManagerLock& manager = get_mm();
  auto iterator = std::make_shared<RunIter>(std::move(app), std::move(checkpoint), std::move(schedule),
                                            std::move(outputs), async_io);
  iterator->start(manager);
  return iterator;
}

}  // namespace

void define_run_iter(RunIterClass& cls) {
  cls.def("__iter__", [](std::shared_ptr<RunIter> self) { return self; });
  cls.def("__next__", &RunIter::next);
}

void define_run_iter_method(DbnClass& dbn) {
  dbn.def("run_iter", &run_iter, py::arg("checkpoint"), py::arg("inputs"), py::arg("schedule") = "",
          py::arg("outputs") = std::vector<std::string>{}, py::arg("async_io") = false);
}

}  // namespace kivo::mox_api::python

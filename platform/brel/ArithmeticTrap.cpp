#include "platform/brel/ArithmeticTrap.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace brel::internal {
namespace {

struct TrapTarget {
  sigjmp_buf jump;
  volatile sig_atomic_t code = 0;
};

// The guarded call running on this thread, if any. Only the thread that set
// it can fault into the handler with it set, and that thread has touched the
// variable already, so reading it in the handler allocates nothing there.
thread_local TrapTarget* t_trap_target = nullptr;

// The disposition found when the handler was installed. Two slots, so that a
// handler still running on another thread from an earlier installation
// never reads a slot while a later installation writes it.
struct sigaction g_found[2];
std::atomic<int> g_found_slot{0};

std::mutex& hold_mutex() {
  static std::mutex mutex;
  return mutex;
}
size_t g_holds = 0;  // guarded by hold_mutex()

// A signal sent by a process (kill, raise, sigqueue) rather than raised by a
// fault of the thread.
bool sent(const siginfo_t* info) { return info->si_code <= 0; }

// A signal this process sent to the very thread it lands on (raise,
// pthread_kill). A SIGFPE handler installed after ours sees a guarded
// call's fault first; one that passes the signal on, as Python's
// faulthandler does, puts back the handler it found (ours) and raises the
// signal again on the faulting thread, which brings it here as such a
// signal. Only a thread of this process raises it, so not from inside the
// allocator, and reading the thread's variable for it is safe.
bool raised_here(const siginfo_t* info) { return info->si_code == SI_TKILL && info->si_pid == ::getpid(); }

// The guarded call's fault handed back by a later handler: SIGFPE was
// blocked if that handler's mask held it, and must not stay so for the
// next fault, which the kernel would make fatal.
void unblock_arithmetic_traps() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGFPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Does with a SIGFPE that is not a guarded call's what the found disposition
// would have done.
void hand_on(int signal, siginfo_t* info, void* context) {
  const struct sigaction& found = g_found[g_found_slot.load(std::memory_order_acquire)];
  const bool has_handler = (found.sa_flags & SA_SIGINFO) != 0 ||
                           (found.sa_handler != SIG_DFL && found.sa_handler != SIG_IGN);
  if (has_handler) {
    sigset_t blocked = found.sa_mask;
    if ((found.sa_flags & SA_NODEFER) == 0) ::sigaddset(&blocked, SIGFPE);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    if ((found.sa_flags & SA_SIGINFO) != 0) {
      found.sa_sigaction(signal, info, context);
    } else {
      found.sa_handler(signal);
    }
    return;
  }
  if (found.sa_handler == SIG_IGN && sent(info)) return;
  // The default action, which a fault gets even when ignored: with the
  // default back, a fault happens again when the instruction runs again on
  // return, and a sent signal is sent again.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGFPE, &default_action, nullptr);
  if (sent(info)) ::raise(SIGFPE);
}

void on_arithmetic_trap(int signal, siginfo_t* info, void* context) {
  // Any other sent signal may land on any thread, one that never touched
  // the variable among them, whose first read could allocate: it is never a
  // run's, so the variable is not read for it.
  if (!sent(info) || raised_here(info)) {
    if (TrapTarget* target = t_trap_target; target != nullptr) {
      if (sent(info)) {
        unblock_arithmetic_traps();
        target->code = kTrapRaisedAgain;
      } else {
        target->code = info->si_code;
      }
      ::siglongjmp(target->jump, 1);
    }
  }
  hand_on(signal, info, context);
}

bool ours_installed() {
  struct sigaction current {};
  return ::sigaction(SIGFPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
         current.sa_sigaction == on_arithmetic_trap;
}

}  // namespace

ArithmeticTrapHold::ArithmeticTrapHold() {
  std::lock_guard<std::mutex> lock(hold_mutex());
  if (g_holds++ != 0) return;
  const int slot = 1 - g_found_slot.load(std::memory_order_relaxed);
  ::sigaction(SIGFPE, nullptr, &g_found[slot]);
  g_found_slot.store(slot, std::memory_order_release);
  struct sigaction handler {};
  handler.sa_sigaction = on_arithmetic_trap;
  // Not deferred, so that the jump out of the handler leaves the thread's
  // signal mask as it was without saving it at every call. On the thread's
  // own stack: a division fault is no sign of an exhausted one.
  handler.sa_flags = SA_SIGINFO | SA_NODEFER;
  ::sigemptyset(&handler.sa_mask);
  ::sigaction(SIGFPE, &handler, nullptr);
}

ArithmeticTrapHold::~ArithmeticTrapHold() {
  std::lock_guard<std::mutex> lock(hold_mutex());
  if (--g_holds != 0) return;
  if (ours_installed()) ::sigaction(SIGFPE, &g_found[g_found_slot.load(std::memory_order_relaxed)], nullptr);
}

GuardedCall call_catching_arithmetic_traps(PrefaceFunction function, const uint64_t* inputs, uint64_t num_inputs,
                                           uint64_t* outputs, uint32_t num_outputs) {
  TrapTarget target;
  TrapTarget* const outer = t_trap_target;
  t_trap_target = &target;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (sigsetjmp(target.jump, 0) == 0) {
    const int status = function(inputs, num_inputs, outputs, num_outputs);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_trap_target = outer;
    return {false, status, 0};
  }
  t_trap_target = outer;
  return {true, 0, target.code};
}

std::string arithmetic_trap_text(int code) {
  switch (code) {
    // The processor faults alike on a zero divisor and on a quotient that
    // does not fit, and the kernel reports both as a division by zero.
    case FPE_INTDIV: return "integer division by zero or overflow in a division";
    case FPE_INTOVF: return "integer overflow";
    case FPE_FLTDIV:
    case FPE_FLTOVF:
    case FPE_FLTUND:
    case FPE_FLTRES:
    case FPE_FLTINV:
    case FPE_FLTSUB: return "a floating-point exception";
    case kTrapRaisedAgain:
      return "an arithmetic trap, raised again by a SIGFPE handler installed after the runtime started (such as "
             "Python's faulthandler), which does not pass on its kind";
    default: return "arithmetic exception " + std::to_string(code);
  }
}

}  // namespace brel::internal

// Integer division in a C preface function traps when the divisor is zero or
// the quotient does not fit (INT64_MIN / -1): the processor faults and the
// kernel sends SIGFPE to the thread that divided, which by default ends the
// process. The divisor is often a host attribute, a value from outside, so a
// call must fail instead. Internal to libBrelCompiler.
//
// Why a signal handler: tcc emits no check around a division and has no
// option for one, and the C form is plain C that we cannot rewrite safely;
// running every call in another process would cost far more than the call.
// The fault is synchronous and delivered to the dividing thread, so the
// handler jumps back into the guarded call on that thread only, and
// everything it skips is the preface function's own frames (plain C, no
// destructors, no lock of ours held). Anything else that raises SIGFPE while
// the handler is installed is handed to the disposition the handler found.
// A handler installed after ours sees a call's trap first; when it hands the
// signal back by putting ours back and raising it again on the thread (as
// Python's faulthandler does), the call still fails rather than the
// process, with no system call per call spent on watching the disposition.
//
//   internal::ArithmeticTrapHold hold;  // while functions may run
//   internal::GuardedCall call = internal::call_catching_arithmetic_traps(f, in, n, out, m);
//   if (call.trapped) ... internal::arithmetic_trap_text(call.code) ...
#pragma once

#include <cstdint>
#include <string>

namespace brel::internal {

// Keeps the SIGFPE handler installed while at least one hold lives, and puts
// back the disposition it found when the last one goes (unless someone
// else's handler has replaced it meanwhile, which is left alone).
class ArithmeticTrapHold {
 public:
  ArithmeticTrapHold();
  ~ArithmeticTrapHold();
  ArithmeticTrapHold(const ArithmeticTrapHold&) = delete;
  ArithmeticTrapHold& operator=(const ArithmeticTrapHold&) = delete;
};

using PrefaceFunction = int (*)(const uint64_t*, uint64_t, uint64_t*, uint32_t);

struct GuardedCall {
  bool trapped = false;
  int status = 0;  // what the function returned, when it did not trap
  int code = 0;    // the signal's si_code, or kTrapRaisedAgain, when it trapped
};

// The code of a trap that a SIGFPE handler installed after ours saw first
// and raised again, which leaves its si_code unknown.
inline constexpr int kTrapRaisedAgain = -1000;

// Calls `function` on this thread; an arithmetic trap in it ends the call
// rather than the process. Needs a live ArithmeticTrapHold.
GuardedCall call_catching_arithmetic_traps(PrefaceFunction function, const uint64_t* inputs, uint64_t num_inputs,
                                           uint64_t* outputs, uint32_t num_outputs);

// What a trap's si_code means, for the run's error.
std::string arithmetic_trap_text(int code);

}  // namespace brel::internal

// The C text that turns wasm2c's translation of a DBN's modules into a
// shared object the WebAssembly executor loads. Internal to libBrelCompiler.
//
// wasm2c writes module k as "m<k>.c" and "m<k>.h"; each is compiled as a unit
// "m<k>_unit.c" that includes the prelude first, and one glue unit holds the
// host's imports, the instances and a shim per preface function:
//
//   int32_t brel_wasm_preface_<id>(const uint64_t* inputs, uint64_t num_inputs, uint64_t* outputs,
//                                  uint32_t num_outputs, uint32_t seconds, uint32_t* trap);
//
// which copies the arrays through the instance's linear memory, calls the
// export and returns its status, or -1 with a trap code (wasm-rt's, or one
// of kTrap* below). Traps unwind through setjmp/longjmp; bounds are checked
// explicitly, so no signal handler is installed. A run is bounded like the
// compile: every loop iteration and call counts, and a run past `seconds`
// traps, as does a call deeper than the stack allows. A trap puts the
// module's instance, memory and tables back as start-up left them (copies
// taken then), since it unwinds past what would have undone the call's
// changes; tables grow no further than start-up allows them to start.
//
//   int brel_wasm_start(uint32_t seconds, uint32_t* trap);  // instantiates every module
//   void brel_wasm_stop(void);                              // frees them
#pragma once

#include <cstdint>
#include <string>

#include "platform/brel/WasmPlan.h"

namespace brel::internal {

inline constexpr uint32_t kTrapPastTime = 100;
inline constexpr uint32_t kTrapNoRoom = 101;
inline constexpr uint32_t kTrapNoCopy = 102;

// Native stack a run may take below its shim.
inline constexpr uint32_t kWasmStackBytes = 1u << 20;

std::string wasm_module_name(size_t k);  // "m<k>"
std::string wasm_shim_name(uint32_t merged_id);

// The prelude file "brel_prelude.h" and the unit that compiles module k.
std::string wasm_prelude_text();
std::string wasm_unit_text(size_t k);

// Makes wasm2c's output count loop iterations and calls, so that a run that
// does not end is stopped. False when the text is not what wasm2c writes.
bool instrument_wasm2c_output(std::string& c);

std::string wasm_glue_text(const WasmPlan& plan);

// What a trap code means, for the run's error.
std::string wasm_trap_text(uint32_t trap, uint32_t seconds);

}  // namespace brel::internal

// placeholder: replaced by the logger implementation
#include <llvm/Support/Signals.h>
#include <llvm/Support/raw_ostream.h>
namespace qv::qvbase_internal { void print_stack_trace_placeholder() { llvm::sys::PrintStackTrace(llvm::errs()); } }

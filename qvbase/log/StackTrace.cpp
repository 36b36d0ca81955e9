#include "qvbase/log/internal/StackTrace"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <string_view>
#include <unistd.h>

#include <llvm/Demangle/Demangle.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/Program.h>
#include <llvm/Support/Signals.h>
#include <llvm/Support/raw_ostream.h>

namespace qv::log_internal {
namespace {

// LLVM's printer symbolises frames with the llvm-symbolizer program. Without
// it, this build of the printer sends the bare frames straight to descriptor 2
// and leaves only a note in the stream it was given, so the trace would never
// reach the other log outputs. The same tests LLVM makes decide up front.
bool llvm_can_symbolize() {
  if (std::getenv("LLVM_DISABLE_SYMBOLIZATION") != nullptr) return false;
  if (char const* path = std::getenv("LLVM_SYMBOLIZER_PATH")) return llvm::sys::fs::can_execute(path);
  return static_cast<bool>(llvm::sys::findProgramByName("llvm-symbolizer"));
}

// Frames named from the dynamic symbol tables, in the layout of LLVM's own
// unsymbolised form: index, address, symbol + offset, (module+offset).
std::string unsymbolized_trace() {
  void* frames[256];
  int const depth = ::backtrace(frames, 256);
  std::string text;
  char line[128];
  for (int i = 0; i < depth; ++i) {
    auto const address = reinterpret_cast<std::uintptr_t>(frames[i]);
    std::snprintf(line, sizeof line, "#%d 0x%016" PRIxPTR, i, address);
    text += line;
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        text += ' ';
        text += llvm::demangle(info.dli_sname);
        std::snprintf(line, sizeof line, " + %" PRIuPTR,
                      address - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
        text += line;
      }
      if (info.dli_fname != nullptr) {
        std::snprintf(line, sizeof line, "+0x%" PRIxPTR ")",
                      address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        text += " (";
        text += info.dli_fname;
        text += line;
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace

std::string stack_trace() {
  if (llvm_can_symbolize()) {
    std::string text;
    llvm::raw_string_ostream out(text);
    llvm::sys::PrintStackTrace(out);
    out.flush();
    // Symbolisation failed after all: the frames went to descriptor 2 only.
    if (std::string_view(text).substr(0, 10) != "Stack dump") return text;
  }
  return unsymbolized_trace();
}

void print_stack_trace_to_stderr() {
  std::string const text = stack_trace();
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t const n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace qv::log_internal

/*
 * Turns WebAssembly text or C source into module bytes by running an external compiler through the
 * shell. The two entry points only compose a command; Build runs it in a temporary directory, so
 * it must read the input by its bare name and write out.wasm.
 */
#include "testing/support/WasmTools.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::testing {
namespace {

// A file that cannot be opened gives an empty string, which Build treats as a failed command.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `command` in a fresh directory holding `input` under `input_name`;
// returns "out.wasm" from there.
std::string Build(const std::string& input_name, const std::string& input, const std::string& command) {
  char pattern[] = "/tmp/wasm-tools-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a directory");
  const std::string dir = pattern;
  {
    // The inner scope closes the stream, flushing the source before the command reads it.
    std::ofstream out(dir + "/" + input_name, std::ios::binary);
    out << input;
  }
  const int status = std::system(("cd " + dir + " && " + command + " > log.txt 2>&1").c_str());
  std::string bytes = Slurp(dir + "/out.wasm");
  const std::string log = Slurp(dir + "/log.txt");
  // rmdir needs an empty directory, so the files go first, and before the throw, so failures clean
  // up too.
  for (const char* name : {"/out.wasm", "/log.txt"}) ::unlink((dir + name).c_str());
  ::unlink((dir + "/" + input_name).c_str());
  ::rmdir(dir.c_str());
  if (status != 0 || bytes.empty()) throw std::runtime_error(command + " failed: " + log);
  return bytes;
}

std::string WasmLinker() {
  // The first executable match wins, so version 16, matching clang-16, precedes the unversioned
  // name.
  for (const char* candidate : {"/usr/bin/wasm-ld-16", "/usr/lib/llvm-16/bin/wasm-ld", "/usr/bin/wasm-ld"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("no wasm-ld (package lld) to link WebAssembly modules");
}

}  // namespace

std::string WatToWasm(const std::string& wat, const std::string& flags) {
  return Build("in.wat", wat, "wat2wasm " + flags + " in.wat -o out.wasm");
}

std::string CToWasm(const std::string& c) {
  return Build("in.c", c,
               "clang-16 --target=wasm32 -O2 -ffreestanding -nostdlib -fvisibility=default -fuse-ld=" + WasmLinker() +
                   " -Wl,--no-entry -Wl,--export-dynamic -Wl,--allow-undefined in.c -o out.wasm");
}

}  // namespace qv::testing

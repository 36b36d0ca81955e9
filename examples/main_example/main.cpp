// The stack doing its job on the simulated device: write a small compiled
// program (a DBN file), start the runtime on it, bind memory to its tensors,
// write an input, run the program with an argin, read the output back and
// print it. The program's one section copies tensor "x" to tensor "y" and
// adds argin "bias" to every element (the simulated device's "copy and add"
// section behaviour). The input and the output move through the runtime's
// tensor writes and reads by name; the simulated device's hooks only give the
// section its behaviour.
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace fx = qv::testing::dbn;
using namespace kivo::runtime;

namespace {

constexpr uint64_t kDdrBase = 0x1000000;

struct Program {
  fx::Program p;
  uint32_t bias = 0;
  fx::SectionCallArg x, y;
};

// "x" and "y", 4 uint32 each in DDR of virtual node 0; section 0 reads x and
// writes y through the address argins 0/1 and 2/3; argin 4 is "bias".
Program make_program() {
  Program prog;
  fx::Program& p = prog.p;
  fx::Vsnode node;
  node.ntiles = 4;
  fx::Segment ddr;
  ddr.vaddr = kDdrBase;
  ddr.size = 1 << 20;
  node.segments = {ddr};
  p.vsnodes = {node};
  p.sections = {{"copy_add", {}}, {"idle", {}}};
  for (const char* name : {"x", "y"}) {
    fx::Symbol s;
    s.name = name;
    s.segment_offset = p.symbols.empty() ? 0 : 512;
    s.size = 16;
    fx::SymbolFormat format;
    format.dtype = fx::DbnSymbolObjType::UINT32;
    format.dims = {4};
    s.device_format = s.host_format = format;
    p.symbols.push_back(s);
  }
  for (const char* name : {"x_lo", "x_hi", "y_lo", "y_hi", "bias"}) {
    fx::Argin argin;
    argin.name = name;
    argin.destinations = {{0, 0, 0}};
    p.argins.push_back(argin);
  }
  auto arg = [&](uint32_t symbol, fx::DbnArgAccess kind, uint32_t lo) {
    fx::SectionCallArg a;
    a.symbol = symbol;
    a.kind = kind;
    a.address = kDdrBase + p.symbols[symbol].segment_offset;
    a.argin_id_lo = lo;
    a.argin_id_hi = lo + 1;
    return a;
  };
  prog.x = arg(0, fx::DbnArgAccess::READ, 0);
  prog.y = arg(1, fx::DbnArgAccess::WRITE, 2);
  prog.bias = 4;
  p.main_schedule.CallSection({0, {prog.x, prog.y}});
  p.main_schedule.CallSection({1, {}});
  return prog;
}

int fail(const qv::Error& error) {
  std::fprintf(stderr, "%s\n", qv::format("{}", error).c_str());
  return 1;
}

}  // namespace

int main() {
  qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  const Program prog = make_program();
  fx::TempDir dir;
  const std::string path = dir.File("copy_add.dbn");
  fx::WriteProgram(prog.p, path);
  std::printf("program: %s (section 0 copies x to y adding argin \"bias\")\n", path.c_str());

  KivoRuntimeParameters params;
  params.hbm_scratch = true;
  utils::Profiler profiler;
  auto started = KivoRuntime::initialize(path, profiler, /*mock=*/false, params);
  if (!started.is_ok()) return fail(*started.error());
  auto& [allocator, runtime] = *started;

  ZuntaSimHooks device;
  if (!device.find()) {
    std::fprintf(stderr, "the device runtime in use is not the simulated device\n");
    return 1;
  }
  const zunta_sim_copy_add_s copy_add{0, 0, prog.x.argin_id_lo, prog.x.argin_id_hi, prog.y.argin_id_lo,
                                      prog.y.argin_id_hi, prog.bias, 4};
  device.zunta_sim_set_copy_add_sections(&copy_add, 1);

  KivoSchedule& schedule = *runtime->schedule("");
  for (const char* name : {"x", "y"}) {
    auto tensor = schedule.allocate_tensor(*allocator, name);
    if (!tensor.is_ok()) return fail(*tensor.error());
    std::printf("tensor %s: %llu elements, %llu bytes at device address 0x%llx\n", name,
                static_cast<unsigned long long>(tensor->layout->logical_layout.shape[0]),
                static_cast<unsigned long long>(tensor->layout->logical_layout.byte_size()),
                static_cast<unsigned long long>(tensor->allocations[0]->address()));
  }

  uint32_t input[4] = {1, 2, 3, 4};
  const std::pair<std::string, void*> write_x[] = {{"x", input}};
  if (auto written = schedule.set_tensors(write_x, 0, nullptr, nullptr); !written.is_ok()) {
    return fail(*written.error());
  }
  std::printf("input  x = [%u, %u, %u, %u]\n", input[0], input[1], input[2], input[3]);

  const std::unordered_map<std::string, KivoArgin> argins{{"bias", 100}};
  if (auto ran = schedule.run(argins, {}, 0, nullptr); !ran.is_ok()) return fail(*ran.error());
  std::printf("run with bias = 100\n");

  uint32_t output[4] = {};
  const std::pair<std::string, void*> read_y[] = {{"y", output}};
  if (auto read = schedule.get_tensors(read_y, 0, nullptr, nullptr); !read.is_ok()) return fail(*read.error());
  std::printf("output y = [%u, %u, %u, %u]\n", output[0], output[1], output[2], output[3]);
  for (int i = 0; i < 4; ++i) {
    if (output[i] != input[i] + 100) {
      std::fprintf(stderr, "output y[%d] is %u, expected %u\n", i, output[i], input[i] + 100);
      return 1;
    }
  }

  // A run that cannot be finalised reports why, as every error of the stack does.
  schedule.unassign_tensor(std::string("y"));
  if (auto ran = schedule.run(argins, {}, 0, nullptr); !ran.is_ok()) {
    std::printf("after unbinding y:\n%s\n", qv::format("{}", *ran.error()).c_str());
  }
  return 0;
}

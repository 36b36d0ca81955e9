// Checkpoint loading and saving on the simulated device, warm page cache:
//  * load of one file holding one weight, and of 20 shards of one weight
//    each, at two total sizes (4x apart), with 1 and 8 loading queues,
//    against a multi-thread memcpy (8 threads) of the same bytes from a
//    mapping of the same files into the simulated device's memory at the
//    weights' device addresses; and, for information, the same copy from
//    mappings of the files made just before it, as each load makes its own;
//  * save in place (read back into the writable mapping, synchronised),
//    against write() and fsync of the same bytes into a file.
// Goals: load >= 0.8x the memcpy rate, its growth with 4x the size at most
// 1.15x the memcpy's growth over the same sizes, save >= 0.7x the write()
// rate. A session is process-wide, so each (size, queues) pair runs in a
// child; the parent relays the output and compares the sizes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/CheckStep.h"
#include "bench/common/ChildCases.h"
#include "bench/mox_checkpoint/BigWeights.h"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/Safetensors"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/KivoSchedule"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_fixtures/MetadataBuilder.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"
#include "testing/mox_fixtures/ShardIndexWriter.h"
#include "testing/mox_session/CheckpointApp.h"
#include "testing/mox_session/MoxSession.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;
namespace mf = kivo::mox_fixtures;
using kivo::mox_api::CheckpointImpl;
using kivo::mox_api::MLAppImpl;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr int kShards = 20;
constexpr int kRepeats = 5;
constexpr int kCopyThreads = 8;

using qv::bench::check;

// The checkpoint test model with one weight "bw" of `total` bytes and 20
// weights "bs0".."bs19" of total / 20 bytes, all in DDR, read by s0.
mx::CheckpointProgram big_program(uint64_t total) {
  mx::CheckpointProgram out = mx::MakeCheckpointProgram({});
  uint64_t offset = qv::bench::add_ddr_weight(out, "bw", total, qv::bench::ddr_end(out));
  for (int i = 0; i < kShards; ++i) {
    offset = qv::bench::add_ddr_weight(out, "bs" + std::to_string(i), total / kShards / 512 * 512, offset);
  }
  out.program.vsnodes[0].segments[0].size = offset + 16 * kMiB;
  return out;
}

// Metadata naming only `weights` (plus the auxiliary tensor), under `stem`.
std::shared_ptr<const kivo::mox_api::MoxMetadata> metadata(const std::string& stem,
                                                           const std::vector<std::string>& weights) {
  mf::MetadataBuilder m(6);
  m.graph("s0", {"x", ""}, {"h"});
  m.graph("s1", {"h", "x"}, {"y"});
  m.input("aux");
  m.aux_tensors = {"aux"};
  for (const std::string& w : weights) m.parameter(w, {{w, "symbol"}});
  if (!m.write(stem)) throw std::runtime_error("metadata");
  return std::make_shared<const kivo::mox_api::MoxMetadata>(stem);
}

// The model's program object reading `meta` and the auxiliary tensors in `aux`.
std::shared_ptr<MLAppImpl> make_app(const mx::CheckpointProgram& program, const std::string& dbn,
                                    std::shared_ptr<const kivo::mox_api::MoxMetadata> meta, const std::string& aux) {
  std::shared_ptr<MLAppImpl> app = mx::MakeCheckpointApp(program, dbn, /*swappable=*/false);
  app->dbn_info->mox_metadata = std::move(meta);
  app->dbn_info->aux_tensors_path = aux;
  return app;
}

mf::SafetensorsEntrySpec entry(const std::string& name, uint64_t bytes) {
  return {name, "F32", {bytes / 4}, std::vector<uint8_t>(bytes, 0x3c), std::nullopt};
}

double median_seconds(const std::function<void()>& run) { return qv::bench::median_seconds(kRepeats, run); }

// One weight's bytes in a mapped file and where the device keeps it.
struct Piece {
  const std::byte* source = nullptr;
  uint64_t size = 0;
  uint64_t address = 0;
};

// The memcpy peer: the pieces cut into kCopyThreads slices each, written
// into the simulated device's memory by kCopyThreads threads.
void copy_pieces(const ZuntaSimHooks& sim, const std::vector<Piece>& pieces) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kCopyThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const Piece& p : pieces) {
        const uint64_t slice = (p.size + kCopyThreads - 1) / kCopyThreads;
        const uint64_t begin = std::min(p.size, slice * t), end = std::min(p.size, begin + slice);
        if (end > begin) sim.zunta_sim_write_memory(0, p.address + begin, p.source + begin, end - begin);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// The median time of copy_pieces reading from mappings of `paths` made
// afresh before each run (not timed) and released before the next. On a
// host where the first access to a freshly mapped 4 KiB page is costly (a
// virtual machine that builds its page tables lazily; the last partial
// 2 MiB of each file is mapped in such pages), every load pays that cost,
// since it maps every file anew, while the peer above reads from mappings
// warmed by its earlier runs: 20 files have 20 such tails where one file
// has one.
double copy_from_fresh_mappings(const ZuntaSimHooks& sim, const std::vector<std::string>& paths,
                                const std::vector<std::string>& weights, std::vector<Piece> pieces) {
  std::vector<kivo::mox_api::SafetensorsFile> files;
  const auto map_afresh = [&] {
    files.clear();  // the previous run's mappings go first
    for (size_t i = 0; i < paths.size(); ++i) {
      files.push_back(kivo::mox_api::load_safetensors_file(paths[i], false));
      pieces[i].source = files.back().data.get() + files.back().tensors.at(weights[i]).data_offsets.begin;
    }
  };
  return qv::bench::median_seconds(
      kRepeats, [&] { copy_pieces(sim, pieces); }, map_afresh);
}

// How a child names a case in the figures it reports: "one/8/512".
std::string case_name(const std::string& layout, uint32_t queues, uint64_t mib) {
  return layout + "/" + std::to_string(queues) + "/" + std::to_string(mib);
}

struct Layout {
  const char* name;
  std::string dir;
  std::shared_ptr<MLAppImpl> app;
  std::vector<std::string> weights;
};

void run_case(uint64_t mib, uint32_t queues) {
  fx::TempDir dir;
  const uint64_t total = mib * kMiB;
  mx::CheckpointProgram program = big_program(total);
  const std::string dbn = mx::WriteCheckpointProgram(program, dir.path());
  kivo::mox_api::MoxApiConfig& config = kivo::mox_api::global_session.config_mutable();
  config.checkpoint_loading_threads = queues;
  config.tensor_loading_threads = 8;
  auto manager = mx::StartMoxSession({{dbn}}, dir.File("merged.dbn"), /*mock=*/false);
  check(manager.is_ok() ? qv::Result<void>() : qv::Result<void>(*manager.error()), "starting the session");
  ZuntaSimHooks sim;
  if (!sim.find()) throw std::runtime_error("no simulated device");
  const std::string aux = dir.File("aux.safetensors");
  if (!mf::write_safetensors(aux, mf::packed({entry("aux", 512)}))) throw std::runtime_error("aux");

  std::vector<Layout> layouts = {{"one file", dir.File("one"), nullptr, {"bw"}}, {"20 shards", dir.File("shards"), nullptr, {}}};
  for (int i = 0; i < kShards; ++i) layouts[1].weights.push_back("bs" + std::to_string(i));
  for (Layout& l : layouts) {
    std::filesystem::create_directories(l.dir);
    std::map<std::string, mf::SafetensorsFileSpec> shards;
    for (const std::string& w : l.weights) shards[w + ".safetensors"] = mf::packed({entry(w, program.tensor(w).bytes)});
    if (l.weights.size() == 1) {
      if (!mf::write_safetensors(l.dir + "/model.safetensors", shards.begin()->second)) throw std::runtime_error("w");
    } else if (!mf::write_sharded_checkpoint(l.dir, shards)) {
      throw std::runtime_error("shards");
    }
    l.app = make_app(program, dbn, metadata(l.dir + "/meta.dbn", l.weights), aux);
  }
  for (Layout& l : layouts) {
    auto ckpt = l.app->construct_checkpoint("");
    check(ckpt->init(l.app, **manager), "setting up");
    check(ckpt->load(**manager, l.dir), "warm-up load");  // pages cached, conversions primed
    std::vector<kivo::mox_api::SafetensorsFile> files;
    std::vector<Piece> pieces;
    std::vector<std::string> paths;
    uint64_t bytes = 0;
    for (const std::string& w : l.weights) {
      paths.push_back(l.weights.size() == 1 ? l.dir + "/model.safetensors" : l.dir + "/" + w + ".safetensors");
      files.push_back(kivo::mox_api::load_safetensors_file(paths.back(), false));
      auto tensor = ckpt->load_tensor(w);
      if (!tensor.is_ok()) throw std::runtime_error("tensor");
      const auto& e = files.back().tensors.at(w);
      pieces.push_back({files.back().data.get() + e.data_offsets.begin, e.data_offsets.end - e.data_offsets.begin,
                        tensor->allocations[0]->address()});
      bytes += pieces.back().size;
    }
    const double load = median_seconds([&] { check(ckpt->load(**manager, l.dir), "load"); });
    const double memcpy = median_seconds([&] { copy_pieces(sim, pieces); });
    const double fresh = copy_from_fresh_mappings(sim, paths, l.weights, pieces);
    const double save = median_seconds([&] { check(ckpt->save(""), "save"); });
    std::vector<std::byte> buffer(bytes);
    const std::string out = dir.File("write.bin");
    const double write = median_seconds([&] {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      uint64_t done = 0;
      while (done < bytes) {
        const ssize_t n = ::write(fd, buffer.data() + done, bytes - done);
        if (n <= 0) std::abort();
        done += static_cast<uint64_t>(n);
      }
      ::fsync(fd);
      ::close(fd);
    });
    const double gib = static_cast<double>(bytes) / static_cast<double>(1u << 30);
    std::printf("%-9s %4llu MiB, %u queue(s): load %7.3f s (%6.2f GiB/s)  memcpy %7.3f s  ratio %5.2f (goal >= 0.8)\n",
                l.name, static_cast<unsigned long long>(mib), queues, load, gib / load, memcpy, memcpy / load);
    std::printf("%-9s %4llu MiB, %u queue(s): memcpy from fresh mappings %7.3f s  ratio %5.2f (information)\n", l.name,
                static_cast<unsigned long long>(mib), queues, fresh, fresh / load);
    std::printf("%-9s %4llu MiB, %u queue(s): save %7.3f s (%6.2f GiB/s)  write() %7.3f s  ratio %5.2f (goal >= 0.7)\n",
                l.name, static_cast<unsigned long long>(mib), queues, save, gib / save, write, write / save);
    const std::string name = case_name(l.weights.size() == 1 ? "one" : "shards", queues, mib);
    std::printf("LOAD_S %s %.6f\n", name.c_str(), load);
    std::printf("MEMCPY_S %s %.6f\n", name.c_str(), memcpy);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  // 512 MiB and 2 GiB do not fit beside the other users of a shared 23 GiB
  // machine (device memory, page cache and the files); 128 MiB and 512 MiB
  // keep the 4x step.
  const uint64_t sizes[] = {128, 512};
  const uint32_t queue_counts[] = {1, 8};
  std::string reported;
  for (uint64_t mib : sizes) {
    for (uint32_t queues : queue_counts) {
      const std::string what = "the " + std::to_string(mib) + " MiB case with " + std::to_string(queues) + " queue(s)";
      const std::optional<std::string> out = qv::bench::RunCaseInChild(what, [&] { run_case(mib, queues); });
      if (!out) return 1;
      reported += *out;
    }
  }
  std::printf("\nLoad time, 4x the size:\n");
  for (const char* layout : {"one", "shards"}) {
    for (uint32_t queues : queue_counts) {
      const std::string small = case_name(layout, queues, sizes[0]), big = case_name(layout, queues, sizes[1]);
      const std::optional<double> load = qv::bench::ReportedRatio(reported, "LOAD_S", big, small);
      const std::optional<double> copy = qv::bench::ReportedRatio(reported, "MEMCPY_S", big, small);
      const std::string what = std::string(layout) + ", " + std::to_string(queues) + " queue(s)";
      if (load && copy) qv::bench::print_growth_line(44, what.c_str(), *load, "memcpy", *copy);
    }
  }
  return 0;
}

// Checkpoint loading and saving on the simulated device, warm page cache:
//  * load of one file holding one weight, and of 20 shards of one weight
//    each, at total sizes from 1 MiB to 512 MiB (4x apart), with 1 and 8
//    loading queues, against a multi-thread memcpy (up to 8 threads) of the same
//    bytes into the simulated device's memory at the weights' device
//    addresses from mappings of the same files that it makes itself, as each
//    load does (open, mmap populated, copy, munmap: all timed); and, for
//    information, the same copy from mappings made once beforehand, and
//    read() of the files' weights into one reused buffer;
//  * the cost of a weight: the load of 20 shards over that of one file of
//    the same bytes, per weight past the first;
//  * save in place (read back into the writable mapping, synchronised),
//    against write() and fsync of the same bytes into a file.
// Limits: a load's time at most 1.25x the map + memcpy's (0.8x its rate), its
// growth with 4x the size at most 1.15x the memcpy's growth over the same
// sizes, a save's time at most 1.43x the write()'s (0.7x its rate). A session is process-wide, so each (size, queues) pair runs in a
// child; the parent relays the output and compares the sizes.
#include <fcntl.h>
#include <sys/mman.h>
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
#include "bench/common/SummaryLines.h"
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

// The memcpy peer: the pieces cut into one slice per thread, written into
// the simulated device's memory by up to kCopyThreads threads, each with at
// least 1 MiB to copy (starting a thread costs more than copying less), the
// calling thread one of them.
void copy_pieces(const ZuntaSimHooks& sim, const std::vector<Piece>& pieces) {
  uint64_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  const int count = static_cast<int>(std::clamp<uint64_t>(total / kMiB, 1, kCopyThreads));
  const auto copy_slice = [&](int t) {
    for (const Piece& p : pieces) {
      const uint64_t slice = (p.size + count - 1) / count;
      const uint64_t begin = std::min(p.size, slice * t), end = std::min(p.size, begin + slice);
      if (end > begin) sim.zunta_sim_write_memory(0, p.address + begin, p.source + begin, end - begin);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < count; ++t) threads.emplace_back(copy_slice, t);
  copy_slice(0);
  for (std::thread& t : threads) t.join();
}

// One weight's bytes as the peers find them: in which file, where.
struct FilePiece {
  std::string path;
  uint64_t file_bytes = 0;
  uint64_t offset = 0;  // of the weight's bytes in the file
  uint64_t size = 0;
  uint64_t address = 0;  // on the device
};

// A read-only mapping of a whole file, populated, as a load makes one.
struct FileMapping {
  void* address = MAP_FAILED;
  uint64_t bytes = 0;
};

FileMapping map_file(const FilePiece& f) {
  const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + f.path);
  FileMapping m{::mmap(nullptr, f.file_bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0), f.file_bytes};
  ::close(fd);
  if (m.address == MAP_FAILED) throw std::runtime_error("mmap " + f.path);
  return m;
}

// The memcpy peer as a load meets the files: each mapped afresh, the
// weights copied by kCopyThreads threads, the mappings released.
void map_and_copy(const ZuntaSimHooks& sim, const std::vector<FilePiece>& files) {
  std::vector<FileMapping> mappings;
  std::vector<Piece> pieces;
  for (const FilePiece& f : files) {
    mappings.push_back(map_file(f));
    pieces.push_back({static_cast<const std::byte*>(mappings.back().address) + f.offset, f.size, f.address});
  }
  copy_pieces(sim, pieces);
  for (const FileMapping& m : mappings) ::munmap(m.address, m.bytes);
}

// read() of every weight's bytes into `buffer` (as large as all of them),
// one file after another, each opened and closed.
void read_pieces(const std::vector<FilePiece>& files, std::vector<std::byte>& buffer) {
  uint64_t at = 0;
  for (const FilePiece& f : files) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + f.path);
    for (uint64_t done = 0; done < f.size;) {
      const ssize_t n = ::pread(fd, buffer.data() + at + done, f.size - done, static_cast<off_t>(f.offset + done));
      if (n <= 0) throw std::runtime_error("read " + f.path);
      done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    at += f.size;
  }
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
    std::vector<FilePiece> file_pieces;
    uint64_t bytes = 0;
    for (const std::string& w : l.weights) {
      const std::string path =
          l.weights.size() == 1 ? l.dir + "/model.safetensors" : l.dir + "/" + w + ".safetensors";
      files.push_back(kivo::mox_api::load_safetensors_file(path, false));
      auto tensor = ckpt->load_tensor(w);
      if (!tensor.is_ok()) throw std::runtime_error("tensor");
      const auto& e = files.back().tensors.at(w);
      const uint64_t size = e.data_offsets.end - e.data_offsets.begin;
      const uint64_t offset = static_cast<uint64_t>(files.back().data.get() - files.back().mapping.address) +
                              e.data_offsets.begin;
      pieces.push_back({files.back().data.get() + e.data_offsets.begin, size, tensor->allocations[0]->address()});
      file_pieces.push_back({path, std::filesystem::file_size(path), offset, size, pieces.back().address});
      bytes += size;
    }
    const double load = median_seconds([&] { check(ckpt->load(**manager, l.dir), "load"); });
    const double memcpy = median_seconds([&] { map_and_copy(sim, file_pieces); });
    const double premapped = median_seconds([&] { copy_pieces(sim, pieces); });
    std::vector<std::byte> buffer(bytes);
    const double read = median_seconds([&] { read_pieces(file_pieces, buffer); });
    const double save = median_seconds([&] { check(ckpt->save(""), "save"); });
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
    const auto size = static_cast<unsigned long long>(mib);
    std::printf("%-9s %4llu MiB, %u queue(s): load %8.4f s (%6.2f GiB/s)  map + memcpy %8.4f s  memcpy from mappings "
                "made before %8.4f s  read() %8.4f s\n",
                l.name, size, queues, load, gib / load, memcpy, premapped, read);
    std::printf("%-9s %4llu MiB, %u queue(s): save %8.4f s (%6.2f GiB/s)  write() %8.4f s\n", l.name, size, queues,
                save, gib / save, write);
    const std::string what = std::string(l.name) + " " + std::to_string(mib) + " MiB, " + std::to_string(queues) +
                             " queue(s): ";
    qv::bench::print_ratio_line(64, (what + "load over map + memcpy").c_str(), load / memcpy, 1.25);
    qv::bench::print_information_line(64, (what + "load over memcpy from mappings made before").c_str(),
                                      load / premapped, "the peer leaves out the mapping that each load makes");
    qv::bench::print_information_line(64, (what + "load over read()").c_str(), load / read,
                                      "read() into one buffer, beside the limited map + memcpy line");
    qv::bench::print_ratio_line(64, (what + "save over write()").c_str(), save / write, 1.43);
    const std::string name = case_name(l.weights.size() == 1 ? "one" : "shards", queues, mib);
    std::printf("LOAD_S %s %.6f\n", name.c_str(), load);
    std::printf("MEMCPY_S %s %.6f\n", name.c_str(), memcpy);
  }
  std::fflush(stdout);
}

}  // namespace

// mox_checkpoint_load_bench [MiB ...]: the sizes given, else all of them.
int main(int argc, char** argv) {
  // 1 to 16 MiB show what a load costs besides its bytes; 512 MiB and 2 GiB
  // do not fit beside the other users of a shared 23 GiB machine (device
  // memory, page cache and the files), so 128 MiB and 512 MiB keep the 4x
  // step at the large end.
  std::vector<uint64_t> sizes = {1, 4, 16, 128, 512};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoull(argv[i]));
  }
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
  std::printf("\nLoad against map + memcpy of the same bytes (time over time):\n");
  for (uint64_t mib : sizes) {
    for (const char* layout : {"one", "shards"}) {
      for (uint32_t queues : queue_counts) {
        const std::string name = case_name(layout, queues, mib);
        const std::optional<double> load = qv::bench::ReportedValue(reported, "LOAD_S", name);
        const std::optional<double> copy = qv::bench::ReportedValue(reported, "MEMCPY_S", name);
        const std::string what = name + " MiB: load / (map + memcpy)";
        // A rate of at least 0.8x the peer's is a time of at most 1.25x.
        if (load && copy) qv::bench::print_ratio_line(44, what.c_str(), *load / *copy, 1.25);
      }
    }
  }
  std::printf("\nLoad time, 4x the size:\n");
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    if (sizes[i + 1] != 4 * sizes[i]) continue;
    for (const char* layout : {"one", "shards"}) {
      for (uint32_t queues : queue_counts) {
        const std::string small = case_name(layout, queues, sizes[i]), big = case_name(layout, queues, sizes[i + 1]);
        const std::optional<double> load = qv::bench::ReportedRatio(reported, "LOAD_S", big, small);
        const std::optional<double> copy = qv::bench::ReportedRatio(reported, "MEMCPY_S", big, small);
        const std::string what = std::string(layout) + ", " + std::to_string(queues) + " queue(s), " +
                                 std::to_string(sizes[i]) + " -> " + std::to_string(sizes[i + 1]) + " MiB";
        if (load && copy) qv::bench::print_growth_line(44, what.c_str(), *load, "map + memcpy", *copy);
      }
    }
  }
  std::printf("\nWhat a weight costs besides its bytes: (20 shards - one file) / 19, same total bytes:\n");
  for (uint64_t mib : sizes) {
    for (uint32_t queues : queue_counts) {
      const std::optional<double> shards = qv::bench::ReportedValue(reported, "LOAD_S", case_name("shards", queues, mib));
      const std::optional<double> one = qv::bench::ReportedValue(reported, "LOAD_S", case_name("one", queues, mib));
      if (shards && one) {
        std::printf("  %4llu MiB, %u queue(s): %8.3f ms per weight\n", static_cast<unsigned long long>(mib), queues,
                    (*shards - *one) / (kShards - 1) * 1e3);
      }
    }
  }
  return 0;
}

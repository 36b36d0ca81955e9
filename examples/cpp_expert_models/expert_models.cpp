// The expert-model flow from C++, as a program outside this repository
// writes it: only the installed public headers, linked through the CMake
// package (see CMakeLists.txt beside this file).
//
// Three swappable experts share one device, with the "lru" strategy and an
// HBM swap area that holds the weights of two of them, as in the Python
// example (examples/expert_models/expert_models.py). Each expert's program
// `<name>.dbn` computes y = x + w in its schedule "fwd". This program writes
// each expert's checkpoint (`<name>_ckpt/model.safetensors` holding w),
// constructs the programs, starts the session, loads the checkpoints, runs
// the experts in a sequence and checks every output against x + w. It exits
// 1 on any mismatch or failure.
//
//   expert_models DIR
//
// DIR holds alpha.dbn, beta.dbn and gamma.dbn and, in bundle/, the
// memory-copy program of the chip; the checkpoints are written there. The
// session writes its merged programs into ./_out/, so run it from a
// directory of its own. The device is the one the management service at
// QVML_SERVER names (run_example.py starts the simulated one); with
// KIVO_RUNTIME_MOCK=qv4 there is none, and mock runs move no data, so their
// outputs do not match.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxMemoryManager"
#include "runtime/src/lib/layout/ContiguousTensorLayout"
#include "runtime/src/lib/utils/RwLock"

namespace mox = kivo::mox_api;
namespace rt = kivo::runtime;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kElements = 4;
constexpr uint64_t kWeightBlock = 512;  // the session places weights in blocks of this size
const char* const kExperts[] = {"alpha", "beta", "gamma"};
const char* const kSequence[] = {"alpha", "beta", "alpha", "gamma", "beta", "alpha"};

using Values = std::vector<float>;

// A checkpoint directory: "model.safetensors" holding the float32 tensor w
// (an 8-byte little-endian header length, a JSON header padded to 8 bytes,
// then the bytes).
void write_checkpoint(const fs::path& directory, const Values& weights) {
  fs::create_directories(directory);
  const size_t bytes = weights.size() * sizeof(float);
  std::string header = "{\"w\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(weights.size()) +
                       "],\"data_offsets\":[0," + std::to_string(bytes) + "]}}";
  header.append((8 - header.size() % 8) % 8, ' ');
  const uint64_t length = header.size();
  std::ofstream file(directory / "model.safetensors", std::ios::binary);
  file.write(reinterpret_cast<const char*>(&length), sizeof(length));  // x86-64: little-endian
  file << header;
  file.write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(bytes));
  if (!file) throw std::runtime_error("cannot write " + (directory / "model.safetensors").string());
}

// A host buffer with the layout that describes it: the form in which runs
// take inputs and outputs are read. The layout views `extent`, so the
// tensor stays where it is while a run or a read uses it.
struct HostTensor {
  explicit HostTensor(Values initial) : values(std::move(initial)) {}
  mox::MLAppImpl::UserTensor user() {
    return {std::make_shared<const rt::ContiguousTensorLayout>(qv::span<const uint64_t>(&extent, 1),
                                                               TENSOR_DTYPE_FP32, TENSOR_MORDER_RM),
            reinterpret_cast<std::byte*>(values.data())};
  }
  Values values;
  uint64_t extent = kElements;
};

std::string text(const Values& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.1f", i == 0 ? "" : ", ", static_cast<double>(values[i]));
    out += number;
  }
  return out + "]";
}

// A failed result ends the example with its printed error.
template <typename T>
T take(qv::Result<T> result, const char* what) {
  if (!result.is_ok()) throw std::runtime_error(std::string(what) + ": " + qv::format("{}", *result.error()));
  return std::move(*result);
}
void take(qv::Result<void> result, const char* what) {
  if (!result.is_ok()) throw std::runtime_error(std::string(what) + ": " + qv::format("{}", *result.error()));
}

int run(const fs::path& directory) {
  std::map<std::string, Values> weights;
  for (size_t i = 0; i < std::size(kExperts); ++i) {
    Values w(kElements);
    for (size_t k = 0; k < kElements; ++k) w[k] = static_cast<float>(10 * (i + 1) + k);
    weights[kExperts[i]] = w;
    write_checkpoint(directory / (kExperts[i] + std::string("_ckpt")), w);
  }

  // Configuration is allowed only before the session starts.
  mox::MoxApiConfig& config = mox::config_mutable();
  config.memcopy_bundle_path = (directory / "bundle").string();
  config.bitfile_strategy = mox::BitfileStrategy::kLru;
  config.override_hbm_swap_area_size = 2 * kWeightBlock;  // room for two experts' weights

  // Every program is constructed before the session starts; a construction
  // failure (a missing file, no management service) is thrown.
  std::map<std::string, mox::MLApp> programs;
  for (const char* name : kExperts) {
    programs.emplace(name, mox::MLApp((directory / (name + std::string(".dbn"))).string(), false, true));
  }
  // The session's memory manager, held as every caller holds it: inside its
  // reader/writer lock, taken before any checkpoint's.
  rt::RwLock<mox::MoxMemoryManager> manager(take(mox::initialize(), "initialize"));

  std::map<std::string, mox::MLApp::CheckpointLock> checkpoints;
  for (const char* name : kExperts) {
    rt::WriteGuard<mox::MoxMemoryManager> m = manager.write();
    // Files that cannot be read are thrown, not returned (see
    // kivo/mox_api/Safetensors); main catches them.
    checkpoints[name] =
        take(programs.at(name).load_checkpoint(*m, (directory / (name + std::string("_ckpt"))).string()),
             "load_checkpoint");
  }

  int mismatches = 0;
  for (size_t step = 0; step < std::size(kSequence); ++step) {
    const std::string name = kSequence[step];
    HostTensor x{Values(kElements)};
    for (size_t k = 0; k < kElements; ++k) x.values[k] = static_cast<float>(k + step);
    mox::MLApp::OutputLock output;
    {
      // A run takes the memory manager's write lock, then the checkpoint's.
      rt::WriteGuard<mox::MoxMemoryManager> m = manager.write();
      rt::WriteGuard<mox::Checkpoint> c = checkpoints.at(name)->write();
      output = take(programs.at(name).run(*m, *c, mox::MLAppImpl::PositionalInputs{x.user()}, {}, "fwd"), "run");
    }
    // The output is read after the locks are released; it takes the
    // checkpoint's read lock itself.
    HostTensor y{Values(kElements, -1.0f)};
    take(output->read()->get_output("y", y.user()), "get_output");
    Values expected(kElements);
    for (size_t k = 0; k < kElements; ++k) expected[k] = x.values[k] + weights[name][k];
    const bool ok = y.values == expected;
    mismatches += ok ? 0 : 1;
    std::string resident;
    for (const char* other : kExperts) {
      if (checkpoints.at(other)->read()->has_hbm_copy()) resident += (resident.empty() ? "" : ", ") + std::string(other);
    }
    std::printf("run %zu: %-5s y=%s %s | in HBM: %s | HBM bytes: %llu\n", step, name.c_str(), text(y.values).c_str(),
                ok ? "ok" : ("MISMATCH, expected " + text(expected)).c_str(), resident.c_str(),
                static_cast<unsigned long long>(manager.read()->total_hbm_bytes_allocated()));
  }
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR  (DIR holds alpha.dbn, beta.dbn, gamma.dbn and bundle/)\n", argv[0]);
    return 2;
  }
  try {
    return run(fs::weakly_canonical(fs::absolute(argv[1])));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "FAILED: %s\n", error.what());
    return 1;
  }
}

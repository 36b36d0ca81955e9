// Checkpoint directories for the load and save tests, written with the
// safetensors writer for the checkpoint test model: every weight as F32 of
// the symbol's size with distinct bytes, the auxiliary tensors file, a
// metadata variant per case, and the device bytes of a symbol read back.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "mox_api/tests/checkpoint/CheckpointFixture.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/KivoRuntime"
#include "testing/mox_fixtures/MetadataBuilder.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"
#include "testing/mox_fixtures/ShardIndexWriter.h"

namespace kivo::mox_api::test {

namespace mf = kivo::mox_fixtures;

inline const std::vector<std::string> kWeights = {"g_a", "g_b", "w_ddr", "w_hbm"};

// An F32 entry of the symbol's size, bytes seeded by `seed`.
inline mf::SafetensorsEntrySpec WeightEntry(const CheckpointSession& s, const std::string& tensor,
                                            const std::string& symbol, uint8_t seed) {
  const uint64_t bytes = s.program.tensor(symbol).bytes;
  return {tensor, "F32", {bytes / 4}, mf::pattern_bytes(bytes, seed), std::nullopt};
}

// The bytes the writer gives `symbol` in WriteWeights with `seed`.
inline std::vector<uint8_t> WeightBytes(const CheckpointSession& s, const std::string& symbol, uint8_t seed) {
  return mf::pattern_bytes(s.program.tensor(symbol).bytes, seed);
}

inline uint8_t SeedOf(const std::string& symbol) { return static_cast<uint8_t>(symbol[0] + symbol.back() * 3); }

// "model.safetensors" with every weight, each under its own name.
inline void WriteSingleFile(const CheckpointSession& s, const std::string& dir, uint8_t salt = 0) {
  std::vector<mf::SafetensorsEntrySpec> entries;
  for (const std::string& w : kWeights) entries.push_back(WeightEntry(s, w, w, SeedOf(w) + salt));
  if (!mf::write_safetensors(dir + "/model.safetensors", mf::packed(entries))) throw std::runtime_error("write");
}

// The metadata of the model with `parameters` (tensor -> targets) and extra
// top-level keys, read as the program's.
inline std::shared_ptr<const MoxMetadata> WriteMetadata(
    const std::string& dir, const std::vector<std::pair<std::string, std::vector<mf::TargetSpec>>>& parameters,
    const nlohmann::json& extra = nlohmann::json::object()) {
  mf::MetadataBuilder m(6);
  m.graph("s0", {"x", ""}, {"h"});
  m.graph("s1", {"h", "x"}, {"y"});
  m.input("aux");
  m.aux_tensors = {"aux"};
  for (const auto& [tensor, targets] : parameters) m.parameter(tensor, targets);
  for (const auto& [key, value] : extra.items()) m.set(key, value);
  const std::string stem = dir + "/variant.dbn";
  if (!m.write(stem)) throw std::runtime_error("metadata");
  return std::make_shared<const MoxMetadata>(stem);
}

inline std::vector<std::pair<std::string, std::vector<mf::TargetSpec>>> WeightParameters() {
  std::vector<std::pair<std::string, std::vector<mf::TargetSpec>>> p;
  for (const std::string& w : kWeights) p.push_back({w, {{w, "symbol"}}});
  return p;
}

// The auxiliary tensors file with "aux" in the symbol's shape.
inline std::string WriteAuxFile(const CheckpointSession& s, const std::string& dir, bool with_aux = true) {
  const std::string path = dir + "/aux_tensors.safetensors";
  std::vector<mf::SafetensorsEntrySpec> entries;
  if (with_aux) entries.push_back(WeightEntry(s, "aux", "aux", 0x5a));
  if (!mf::write_safetensors(path, mf::packed(entries))) throw std::runtime_error("aux");
  return path;
}

// The program object with the metadata and the auxiliary tensors file.
inline std::shared_ptr<MLAppImpl> LoadApp(const CheckpointSession& s, const std::string& dir,
                                          std::shared_ptr<const MoxMetadata> metadata, bool with_aux = true) {
  auto app = MakeCheckpointApp(s, false);
  app->dbn_info->mox_metadata = std::move(metadata);
  app->dbn_info->aux_tensors_path = WriteAuxFile(s, dir, with_aux);
  app->dbn_info->aux_tensor_names = {"aux"};
  return app;
}

// The device bytes of `symbol`, read synchronously.
inline std::vector<uint8_t> DeviceBytes(const CheckpointImpl& ckpt, const std::string& symbol) {
  auto tensor = ckpt.load_tensor(symbol);
  if (!tensor.is_ok()) throw std::runtime_error(qv::format("{}", *tensor.error()));
  std::vector<uint8_t> out(tensor->layout->logical_layout.calculate_size_in_bytes());
  runtime::KivoRuntime::Transfer t;
  t.data = reinterpret_cast<std::byte*>(out.data());
  t.tensor = *tensor;
  auto read = global_session->get_tensors(qv::span<const runtime::KivoRuntime::Transfer>(&t, 1), 0, nullptr, nullptr);
  if (!read.is_ok()) throw std::runtime_error(qv::format("{}", *read.error()));
  return out;
}

// Writes `bytes` into the device tensor of `symbol`, synchronously.
inline void WriteDevice(const CheckpointImpl& ckpt, const std::string& symbol, std::vector<uint8_t> bytes) {
  auto tensor = ckpt.load_tensor(symbol);
  if (!tensor.is_ok()) throw std::runtime_error(qv::format("{}", *tensor.error()));
  runtime::KivoRuntime::Transfer t;
  t.data = reinterpret_cast<std::byte*>(bytes.data());
  t.tensor = *tensor;
  auto wrote = global_session->set_tensors(qv::span<const runtime::KivoRuntime::Transfer>(&t, 1), 0, nullptr, nullptr);
  if (!wrote.is_ok()) throw std::runtime_error(qv::format("{}", *wrote.error()));
}

// The simulated device's call log ("name" or "name(details)" per line),
// started afresh by StartCallLog.
inline ZuntaSimHooks& SimHooks() {
  static ZuntaSimHooks hooks;
  if (hooks.zunta_sim_call_log == nullptr && !hooks.find()) throw std::runtime_error("no simulated device");
  return hooks;
}
inline void StartCallLog() {
  SimHooks().zunta_sim_enable_call_log(true);
  SimHooks().zunta_sim_clear_call_log();
}
inline std::vector<std::string> CallLog() {
  std::string log(SimHooks().zunta_sim_call_log(nullptr, 0), '\0');
  SimHooks().zunta_sim_call_log(log.data(), log.size());
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(at, end - at));
  }
  return lines;
}
inline int CountCalls(const std::vector<std::string>& log, const std::string& name) {
  int n = 0;
  for (const std::string& line : log) n += line.rfind(name, 0) == 0 ? 1 : 0;
  return n;
}

// Whether the log writes to the device and waits on an event after its
// last write.
inline bool WaitsAfterLastWrite(const std::vector<std::string>& log) {
  size_t last_write = 0, last_wait = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("zunta_set_raw_data", 0) == 0) last_write = i + 1;
    if (log[i].rfind("zunta_event_wait", 0) == 0) last_wait = i + 1;
  }
  return last_write != 0 && last_wait > last_write;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string Messages(const qv::Result<void>& r) {
  if (r.is_ok()) return "ok";
  std::string out;
  for (const std::string& m : r.error()->messages()) out += m + "\n";
  return out;
}

}  // namespace kivo::mox_api::test

// Helpers of the tensor access and run tests: host buffers of floats, the
// checkpoint test model with extra checkpoint tensors in its metadata, a
// set-up checkpoint, and reads of its validity state and profiler events.
// Session state is process-wide: use these only inside a child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mox_api/tests/checkpoint/CheckpointFixture.h"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api::test {

// The first message of a failed result, "ok" on success.
template <typename T>
std::string Message(const qv::Result<T>& r) {
  return r.is_ok() ? "ok" : r.error()->messages().front();
}

using Floats = std::vector<float>;

// A host buffer of values with its one-dimensional layout (fp32 unless
// given: other values can stand in for fp32 bit patterns).
template <typename T>
struct HostValues {
  explicit HostValues(std::vector<T> v, tensor_dtype_t dtype = TENSOR_DTYPE_FP32)
      : values(std::move(v)), shape{values.size()},
        layout(runtime::ContiguousTensorLayout::owned(shape, dtype, TENSOR_MORDER_RM)) {}
  CheckpointImpl::UserTensor user() { return {layout, reinterpret_cast<std::byte*>(values.data())}; }
  std::vector<T> values;
  std::vector<uint64_t> shape;
  std::shared_ptr<const runtime::ContiguousTensorLayout> layout;
};
using HostFloats = HostValues<float>;

inline Floats Pattern(float base, size_t n = 16) {
  Floats v(n);
  for (size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i);
  return v;
}

// The fixture's metadata with extra checkpoint tensors: "both" written to
// "x" and "h", "many" to four symbols, "lr" only an argin, "mixed" a symbol
// and an argin.
inline void AddTargets(CheckpointSession& s) {
  auto& m = s.program.metadata;
  m.parameter("both", {{"x", "symbol"}, {"h", "symbol"}});
  m.parameter("many", {{"x", "symbol"}, {"h", "symbol"}, {"y", "symbol"}, {"t", "symbol"}});
  m.parameter("lr", {{"mode_argin0", "argin"}});
  m.parameter("mixed", {{"x", "symbol"}, {"mode_argin0", "argin"}});
  if (!m.write(s.dbn_path)) throw std::runtime_error("cannot rewrite the metadata");
}

struct AccessCase {
  CheckpointSession s;
  std::shared_ptr<MLAppImpl> app;
  qv::indirect<CheckpointImpl> ckpt;
};

inline AccessCase StartAccessCase(const fx::TempDir& dir, bool mock) {
  CheckpointSession s = StartCheckpointSession(dir, Options(mock));
  AddTargets(s);
  auto app = MakeCheckpointApp(s, false);
  auto ckpt = InitializedCheckpoint(s, app);
  return {std::move(s), std::move(app), std::move(ckpt)};
}

// Runs `body` in a child, on a set-up checkpoint of the model in mock mode
// or on the simulated device.
inline void InAccessCase(bool mock, const std::function<void(AccessCase&)>& body) {
  ExpectPassesInChild([&] {
    fx::TempDir dir;
    AccessCase c = StartAccessCase(dir, mock);
    body(c);
  });
}

inline bool Valid(const CheckpointImpl& ckpt, size_t schedule, size_t input) {
  return ckpt.schedule_states[schedule]->input_valid[input].load() != 0;
}
inline int32_t Invalid(const CheckpointImpl& ckpt, size_t schedule) {
  return ckpt.schedule_states[schedule]->invalid_input_count.load();
}

inline Floats Read(const CheckpointImpl& ckpt, const std::string& name, size_t n = 16) {
  HostFloats out(Floats(n, -1.0f));
  auto r = ckpt.get_tensors({{name, out.user()}});
  EXPECT_TRUE(r.is_ok()) << name << ": " << FirstMessage(r);
  return out.values;
}

inline size_t EventsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& e : global_session.profiler().get_events()) n += e.name == name ? 1 : 0;
  return n;
}

}  // namespace kivo::mox_api::test

// Views of weights that the compiler laid out column-major, on the simulated
// device, through a program written as the compiler writes one. The program
// gives such a symbol a row-major logical layout over column-major shards:
// a view's byte copies, which take the bytes in memory order, would read and
// write the elements in the wrong places. Every copy through a view of one is
// refused and moves no byte, while the checkpoint's own reads and writes of
// the weight (which convert the order) stay right.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/MoxApi"
#include "mox_api/tests/program/PlanFixture.h"
#include "mox_api/tests/tensors/TensorsFixture.h"
#include "testing/mox_fixtures/PlanProgram.h"

namespace kivo::mox_api::test {
namespace {

namespace mf = kivo::mox_fixtures;
using DbnType = qv::testing::dbn::DbnSymbolObjType;

constexpr uint64_t kWeightRows = 2;
constexpr uint64_t kWeightCols = 3;

struct WeightKind {
  const char* name;  // of the symbol and its checkpoint tensor
  DbnType dbn_type;
  tensor_dtype_t dtype;
  uint64_t element_bytes;
  bool column_major;
};

const WeightKind kColumnMajorF32{"cm", DbnType::FP32, TENSOR_DTYPE_FP32, 4, true};
const WeightKind kColumnMajorBf16{"cb", DbnType::BF16, TENSOR_DTYPE_BF16, 2, true};
const WeightKind kRowMajorF32{"rm", DbnType::FP32, TENSOR_DTYPE_FP32, 4, false};

mf::PlanProgramSpec WeightProgram() {
  mf::PlanProgramSpec spec;
  spec.symbols = {{"x"}, {"y"}};
  mf::PlanGraph fwd{"fwd", {"x"}, {"y"}, {"x", "y"}};
  for (const WeightKind& w : {kColumnMajorF32, kColumnMajorBf16, kRowMajorF32}) {
    mf::PlanSymbol& s = spec.symbols.emplace_back(mf::PlanSymbol{w.name});
    s.format = {w.dbn_type, {kWeightRows, kWeightCols}};
    s.column_major = w.column_major;
    fwd.uses.push_back(w.name);
    spec.parameters.push_back({w.name, {{w.name, "symbol"}}});
  }
  // The symbol group of a row-major "ga" and a column-major "gb".
  for (const char* name : {"ga", "gb"}) {
    mf::PlanSymbol& s = spec.symbols.emplace_back(mf::PlanSymbol{name});
    s.format = {DbnType::FP32, {kWeightRows, kWeightCols}};
    s.column_major = name == std::string("gb");
    fwd.uses.push_back(name);
    spec.parameters.push_back({name, {{name, "symbol"}}});
  }
  spec.groups = {{{"ga", "gb"}}};
  spec.graphs = {fwd};
  // User tensors stacking a column-major and a row-major weight.
  const auto stacked = [](const char* first, const char* second) {
    return nlohmann::json{{"shape", {2, kWeightRows, kWeightCols}},
                          {"dimension_names", {"which", "row", "col"}},
                          {"dimension_map", {nullptr, 0, 1}},
                          {"components", {{{"name", first}, {"index", {0}}}, {{"name", second}, {"index", {1}}}}}};
  };
  spec.metadata_keys["user_tensors"] = {{"mixed", stacked("cm", "rm")}, {"grouped", stacked("ga", "gb")}};
  return spec;
}

// Element (r, c) of a weight in row-major order: bytes distinct from those
// of every other element and from `seed`'s other values.
std::vector<std::byte> RowMajorValues(const WeightKind& w, uint8_t seed) {
  std::vector<std::byte> out;
  for (uint64_t e = 0; e < kWeightRows * kWeightCols; ++e) {
    for (uint64_t b = 0; b < w.element_bytes; ++b) out.push_back(std::byte(static_cast<uint8_t>(seed + e * 8 + b)));
  }
  return out;
}

// The same elements in the column-major order the device keeps them in.
std::vector<std::byte> ColumnMajor(const WeightKind& w, const std::vector<std::byte>& row_major) {
  std::vector<std::byte> out;
  for (uint64_t c = 0; c < kWeightCols; ++c) {
    for (uint64_t r = 0; r < kWeightRows; ++r) {
      const auto at = row_major.begin() + static_cast<ptrdiff_t>((r * kWeightCols + c) * w.element_bytes);
      out.insert(out.end(), at, at + static_cast<ptrdiff_t>(w.element_bytes));
    }
  }
  return out;
}

struct WeightSession {
  std::unique_ptr<MLApp> app;
  MoxMemoryManager& manager;
  MLApp::CheckpointLock checkpoint;
};

// The session on the simulated device over the weight program written into
// `dir`, and a dummy checkpoint of it.
WeightSession StartWeightSession(const fx::TempDir& dir) {
  UseSimulatedDevice();
  EnterSessionDirectory(dir);
  std::unique_ptr<MLApp> app = PlanApp(dir.File("weights.dbn"), WeightProgram());
  MoxMemoryManager& manager = StartSession();
  qv::Result<MLApp::CheckpointLock> made = app->create_dummy_checkpoint(manager);
  if (!made.is_ok()) throw std::runtime_error(qv::format("{}", *made.error()));
  return {std::move(app), manager, std::move(*made)};
}

std::shared_ptr<const runtime::ContiguousTensorLayout> WeightLayout(const WeightKind& w) {
  const std::vector<uint64_t> shape = {kWeightRows, kWeightCols};
  return runtime::ContiguousTensorLayout::owned(shape, w.dtype, TENSOR_MORDER_RM);
}

void SetWeight(const WeightSession& s, const WeightKind& w, std::vector<std::byte> values) {
  const qv::Result<void> set = s.checkpoint->read()->set_tensors({{w.name, {WeightLayout(w), values.data()}}});
  ASSERT_TRUE(set.is_ok()) << Message(*set.error());
}

// The weight as the checkpoint reads it, in row-major order.
std::vector<std::byte> GetWeight(const WeightSession& s, const WeightKind& w) {
  std::vector<std::byte> out(kWeightRows * kWeightCols * w.element_bytes);
  const qv::Result<void> got = s.checkpoint->read()->get_tensors({{w.name, {WeightLayout(w), out.data()}}});
  EXPECT_TRUE(got.is_ok()) << Message(*got.error());
  return out;
}

MoxTensor WeightView(const WeightSession& s, const WeightKind& w) {
  qv::Result<MoxTensor> view = s.checkpoint->write()->mox_tensor(w.name, nullptr);
  if (!view.is_ok()) throw std::runtime_error(qv::format("{}", *view.error()));
  return std::move(*view);
}

// The weight's bytes as the device holds them.
std::vector<std::byte> DeviceWeight(const MoxTensor& view) { return ReadComponent(view.component_tensors().at({})); }

struct ViewCase {
  const char* what;
  std::vector<Slice> cut;  // of the 2 x 3 weight
  uint64_t elements;
};

const std::vector<ViewCase> kViews = {
    {"whole", {{0, 2, 1, 2, false}, {0, 3, 1, 3, false}}, 6},
    {"row 1", {{1, 2, 1, 2, true}, {0, 3, 1, 3, false}}, 3},
    {"column 2", {{0, 2, 1, 2, false}, {2, 3, 1, 3, true}}, 2},
    {"columns 0 and 2", {{0, 2, 1, 2, false}, {0, 3, 2, 3, false}}, 4},
    {"element (1, 0)", {{1, 2, 1, 2, true}, {0, 1, 1, 3, true}}, 1},
};

// Each view of a column-major weight, in both directions and with a buffer
// of the view's size, is refused for the weight's memory order; the
// caller's buffer and the device bytes stay as they were. A buffer of the
// wrong size gets the same refusal: the order is checked first.
TEST(ColumnMajorWeightTest, ViewCopiesAreRefusedAndMoveNothing) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const WeightSession s = StartWeightSession(dir);
    for (const WeightKind& w : {kColumnMajorF32, kColumnMajorBf16}) {
      const std::vector<std::byte> values = RowMajorValues(w, 1);
      SetWeight(s, w, values);
      const MoxTensor weight = WeightView(s, w);
      const std::vector<std::byte> device = DeviceWeight(weight);
      ASSERT_EQ(device, ColumnMajor(w, values)) << w.name;
      for (const ViewCase& v : kViews) {
        for (uint64_t size : {v.elements * w.element_bytes, uint64_t{1}}) {
          SCOPED_TRACE(qv::format("{}: {}, {} bytes", w.name, v.what, size));
          qv::Result<MoxTensor> view = WeightView(s, w).slice(v.cut);
          ASSERT_TRUE(view.is_ok()) << Message(*view.error());
          std::vector<std::byte> buffer(size, std::byte{0xAB});
          const qv::Result<void> read = view->copy_to_host(buffer.data(), buffer.size());
          ASSERT_FALSE(read.is_ok());
          EXPECT_EQ(Message(*read.error()), "copy_to_host only supports RM/RMVA physical layout");
          EXPECT_EQ(buffer, std::vector<std::byte>(size, std::byte{0xAB}));
          const qv::Result<void> wrote = view->copy_from_host(buffer.data(), buffer.size());
          ASSERT_FALSE(wrote.is_ok());
          EXPECT_EQ(Message(*wrote.error()), "copy_from_host only supports RM/RMVA physical layout");
          EXPECT_EQ(DeviceWeight(weight), device);
        }
      }
      EXPECT_EQ(GetWeight(s, w), values) << w.name;
    }
  });
}

// The two weights of "mixed", and the two members of the group of
// "grouped", keep their elements in two orders, so the user tensor has no
// one order to copy by: no view of it is made, over the weights' memory or
// over fresh memory (which takes the group in one allocation).
TEST(ColumnMajorWeightTest, UserTensorOfTwoOrdersIsRefused) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const WeightSession s = StartWeightSession(dir);
    for (const char* name : {"mixed", "grouped"}) {
      for (MoxMemoryManager* manager : {static_cast<MoxMemoryManager*>(nullptr), &s.manager}) {
        SCOPED_TRACE(qv::format("{}, {}", name, manager == nullptr ? "the weights' memory" : "fresh memory"));
        qv::Result<MoxTensor> view = s.checkpoint->write()->mox_tensor(name, manager);
        ASSERT_FALSE(view.is_ok());
        EXPECT_EQ(Message(*view.error()),
                  "All physical tensors in the same MoxTensor must have the same data layout");
      }
    }
  });
}

// The checkpoint's own writes and reads of a column-major weight keep the
// device in column-major order and give the elements back in row-major
// order; a row-major weight of the same shape copies right through every
// view, read and written.
TEST(ColumnMajorWeightTest, CheckpointAccessStaysRightAndRowMajorViewsCopy) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const WeightSession s = StartWeightSession(dir);
    for (const WeightKind& w : {kColumnMajorF32, kColumnMajorBf16}) {
      for (uint8_t seed : {3, 101}) {
        const std::vector<std::byte> values = RowMajorValues(w, seed);
        SetWeight(s, w, values);
        EXPECT_EQ(GetWeight(s, w), values) << w.name;
        EXPECT_EQ(DeviceWeight(WeightView(s, w)), ColumnMajor(w, values)) << w.name;
      }
    }

    const WeightKind& w = kRowMajorF32;
    for (const ViewCase& v : kViews) {
      SCOPED_TRACE(v.what);
      const std::vector<std::byte> before = RowMajorValues(w, 7);
      SetWeight(s, w, before);
      qv::Result<MoxTensor> view = WeightView(s, w).slice(v.cut);
      ASSERT_TRUE(view.is_ok()) << Message(*view.error());
      // The view's elements in row-major order of the view.
      std::vector<uint64_t> picked;
      for (uint64_t r = v.cut[0].start; r < v.cut[0].stop; r += v.cut[0].step) {
        for (uint64_t c = v.cut[1].start; c < v.cut[1].stop; c += v.cut[1].step) picked.push_back(r * kWeightCols + c);
      }
      ASSERT_EQ(picked.size(), v.elements);
      std::vector<std::byte> expected_read;
      for (uint64_t e : picked) {
        const auto at = before.begin() + static_cast<ptrdiff_t>(e * 4);
        expected_read.insert(expected_read.end(), at, at + 4);
      }
      std::vector<std::byte> read(v.elements * 4);
      const qv::Result<void> got = view->copy_to_host(read.data(), read.size());
      ASSERT_TRUE(got.is_ok()) << Message(*got.error());
      EXPECT_EQ(read, expected_read);

      const std::vector<std::byte> fresh = RowMajorValues(w, 200);
      const std::vector<std::byte> written(fresh.begin(), fresh.begin() + static_cast<ptrdiff_t>(v.elements * 4));
      const qv::Result<void> put = view->copy_from_host(written.data(), written.size());
      ASSERT_TRUE(put.is_ok()) << Message(*put.error());
      std::vector<std::byte> expected = before;
      for (size_t i = 0; i < picked.size(); ++i) {
        std::copy(written.begin() + static_cast<ptrdiff_t>(i * 4), written.begin() + static_cast<ptrdiff_t>(i * 4 + 4),
                  expected.begin() + static_cast<ptrdiff_t>(picked[i] * 4));
      }
      EXPECT_EQ(GetWeight(s, w), expected);
    }
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

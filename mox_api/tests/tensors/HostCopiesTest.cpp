// Host copies, the debug summary and mock host buffers of views on the
// simulated device, checked against the bytes of each component read
// straight from its allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "mox_api/tests/tensors/TensorsFixture.h"

namespace kivo::mox_api::test {
namespace {

constexpr uint64_t kRows = 64;
constexpr uint64_t kCols = 32;
constexpr uint64_t kComponentBytes = kRows * kCols * 4;

std::vector<std::byte> Pattern(size_t size, uint8_t seed) {
  std::vector<std::byte> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = std::byte(static_cast<uint8_t>(seed + i * 7 + i / 251));
  return bytes;
}

// The element-wise reference of view[experts, r0:r1, :] from per-component reads.
std::vector<std::byte> Reference(const MoxTensor& view, std::vector<uint64_t> experts, uint64_t r0, uint64_t r1) {
  std::vector<std::byte> out;
  for (uint64_t e : experts) {
    std::vector<std::byte> component = ReadComponent(view.component_tensors().at({e}));
    out.insert(out.end(), component.begin() + r0 * kCols * 4, component.begin() + r1 * kCols * 4);
  }
  return out;
}

TEST(HostCopiesTest, WholeViewAndSliceMatchComponentReads) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    StartDevice(dir);
    ViewFixture f(Stack(3, kRows, kCols));
    MoxTensor view = f.View({{}, {}, {}});
    const std::vector<std::byte> written = Pattern(3 * kComponentBytes, 5);
    ASSERT_TRUE(view.copy_from_host(written.data(), written.size()).is_ok());
    EXPECT_EQ(Reference(view, {0, 1, 2}, 0, kRows), written);
    std::vector<std::byte> read(written.size());
    ASSERT_TRUE(view.copy_to_host(read.data(), read.size()).is_ok());
    EXPECT_EQ(read, written);

    // Experts 1 and 2, rows 8 to 23.
    std::vector<Slice> cut = {{1, 3, 1, 0, false}, {8, 24, 1, 0, false}, {0, kCols, 1, 0, false}};
    auto part = view.slice(cut);
    ASSERT_TRUE(part.is_ok());
    std::vector<std::byte> sliced(2 * 16 * kCols * 4);
    ASSERT_TRUE(part->copy_to_host(sliced.data(), sliced.size()).is_ok());
    EXPECT_EQ(sliced, Reference(view, {1, 2}, 8, 24));
    const std::vector<std::byte> fresh = Pattern(sliced.size(), 99);
    ASSERT_TRUE(part->copy_from_host(fresh.data(), fresh.size()).is_ok());
    EXPECT_EQ(Reference(view, {1, 2}, 8, 24), fresh);
    EXPECT_EQ(Reference(view, {0}, 0, kRows), std::vector<std::byte>(written.begin(), written.begin() + kComponentBytes));
  });
}

// Writes of several MiB are copied in chunks on several threads through a
// buffer kept between calls; a smaller write in between must not leave a
// buffer too short for the next large one, and a chunk end that is not
// page-aligned must still be copied, also from a source that is not 16-byte
// aligned.
TEST(HostCopiesTest, LargeWritesAroundASmallOneLandWhole) {
  struct Case {
    const char* what;
    uint64_t rows, cols;  // of each of 3 components of fp32
    size_t misalign;      // of the source
  };
  const Case cases[] = {
      {"3 x 4,000,000 bytes: uneven chunks", 1000, 1000, 0},
      {"3 x 3,999,996 bytes from an odd address", 999, 1001, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      StartDevice(dir);
      ViewFixture big_fixture(Stack(3, k.rows, k.cols));
      MoxTensor big = big_fixture.View({{}, {}, {}});
      ViewFixture small_fixture(Stack(1, kRows, kCols));
      MoxTensor small = small_fixture.View({{}});
      const uint64_t big_bytes = 3 * k.rows * k.cols * 4;
      std::vector<std::byte> read(big_bytes);
      for (uint8_t seed : {11, 200}) {
        std::vector<std::byte> source(k.misalign);
        const std::vector<std::byte> written = Pattern(big_bytes, seed);
        source.insert(source.end(), written.begin(), written.end());
        ASSERT_TRUE(big.copy_from_host(source.data() + k.misalign, big_bytes).is_ok());
        ASSERT_TRUE(big.copy_to_host(read.data(), read.size()).is_ok());
        EXPECT_TRUE(read == written) << "seed " << int(seed);
        const std::vector<std::byte> few = Pattern(kComponentBytes, seed);
        ASSERT_TRUE(small.copy_from_host(few.data(), few.size()).is_ok());
        EXPECT_EQ(Reference(small, {0}, 0, kRows), few);
      }
    });
  }
}

// Every selected byte of a write lands from the right source offset (also
// many regions per component, from an odd source address), nothing outside
// the selection moves, the caller's bytes stay as they were, and a refused
// write leaves the device as it was.
TEST(HostCopiesTest, WritesLandExactlyAndLeaveTheCallersBufferAlone) {
  struct Case {
    const char* what;
    std::vector<Slice> cut;  // of a 3 x kRows x kCols view
    size_t misalign;         // of the source
    uint64_t size_delta;     // added to the view's byte size: non-zero is refused
  };
  const std::vector<Slice> all = {{0, 3, 1, 0, false}, {0, kRows, 1, 0, false}, {0, kCols, 1, 0, false}};
  const std::vector<Case> cases = {
      {"whole view", all, 0, 0},
      {"every third row of experts 0 and 2, odd source",
       {{0, 3, 2, 0, false}, {1, kRows, 3, 0, false}, {0, kCols, 1, 0, false}},
       3,
       0},
      {"column band of expert 1", {{1, 2, 1, 0, false}, {0, kRows, 1, 0, false}, {4, 12, 1, 0, false}}, 1, 0},
      {"one byte short", all, 0, uint64_t(0) - 1},
  };
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    StartDevice(dir);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      ViewFixture f(Stack(3, kRows, kCols));
      MoxTensor whole = f.View({{}, {}, {}});
      const std::vector<std::byte> before = Pattern(3 * kComponentBytes, 41);
      ASSERT_TRUE(whole.copy_from_host(before.data(), before.size()).is_ok());
      qv::Result<MoxTensor> view = whole.slice(k.cut);
      ASSERT_TRUE(view.is_ok());
      // The element-wise expectation: each selected element of the view in
      // row-major order takes the next source element.
      std::vector<std::vector<uint64_t>> picks(3);  // expert, row, col index lists
      for (size_t d = 0; d < 3; ++d) {
        for (uint64_t i = k.cut[d].start; i < k.cut[d].stop; i += k.cut[d].step) picks[d].push_back(i);
      }
      const uint64_t bytes = picks[0].size() * picks[1].size() * picks[2].size() * 4 + k.size_delta;
      const std::vector<std::byte> fresh = Pattern(bytes + k.misalign, 7);
      const std::vector<std::byte> source_before = fresh;
      const qv::Result<void> wrote = view->copy_from_host(fresh.data() + k.misalign, bytes);
      EXPECT_EQ(fresh, source_before);
      std::vector<std::byte> expected = before;
      if (k.size_delta != 0) {
        ASSERT_FALSE(wrote.is_ok());
      } else {
        ASSERT_TRUE(wrote.is_ok()) << Message(*wrote.error());
        const std::byte* next = fresh.data() + k.misalign;
        for (uint64_t e : picks[0]) {
          for (uint64_t r : picks[1]) {
            for (uint64_t c : picks[2]) {
              std::copy(next, next + 4, expected.begin() + ((e * kRows + r) * kCols + c) * 4);
              next += 4;
            }
          }
        }
      }
      EXPECT_TRUE(Reference(whole, {0, 1, 2}, 0, kRows) == expected);
    }
  });
}

// A component dimension keeping one element under a step near 2^64 (two
// large steps composed) must not move the component index past the end of
// 64 bits: the index once wrapped to a smaller value inside the slice, the
// outer dimension never advanced, and another component's bytes were read.
TEST(HostCopiesTest, ComponentStepNearSixtyFourBitsReadsTheSelectedComponents) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    StartDevice(dir);
    constexpr uint64_t kSide = 4;
    constexpr uint64_t kBytes = kSide * kSide * 4;
    std::map<std::vector<uint64_t>, std::string> components;
    for (uint64_t i = 0; i < 2; ++i) {
      for (uint64_t j = 0; j < 3; ++j) components[{i, j}] = "c" + std::to_string(i) + std::to_string(j);
    }
    ViewFixture f(MoxTensorMetadata({2, 3, kSide, kSide}, {"a", "b", "row", "col"}, {qv::nullopt, qv::nullopt, 0, 1},
                                    components));
    MoxTensor view = f.View(std::vector<ComponentSpec>(6));
    const std::vector<std::byte> written = Pattern(6 * kBytes, 11);
    ASSERT_TRUE(view.copy_from_host(written.data(), written.size()).is_ok());

    const uint64_t big = (uint64_t{1} << 63) - 1;
    std::vector<Slice> first = {
        {0, 2, 1, 0, false}, {2, 3, big, 0, false}, {0, kSide, 1, 0, false}, {0, kSide, 1, 0, false}};
    auto parent = view.slice(first);
    ASSERT_TRUE(parent.is_ok());
    std::vector<Slice> second = {
        {0, 2, 1, 0, false}, {0, 1, 2, 0, false}, {0, kSide, 1, 0, false}, {0, kSide, 1, 0, false}};
    auto child = parent->slice(second);
    ASSERT_TRUE(child.is_ok());
    ASSERT_EQ(child->shape(), (std::vector<uint64_t>{2, 1, kSide, kSide}));
    std::vector<std::byte> read(2 * kBytes);
    ASSERT_TRUE(child->copy_to_host(read.data(), read.size()).is_ok());
    std::vector<std::byte> expected;
    for (uint64_t a : {uint64_t{0}, uint64_t{1}}) {
      std::vector<std::byte> component = ReadComponent(view.component_tensors().at({a, 2}));
      expected.insert(expected.end(), component.begin(), component.begin() + kBytes);
    }
    EXPECT_EQ(read, expected);
  });
}

TEST(HostCopiesTest, RefusalsReadAndWriteNothing) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    StartDevice(dir);
    ViewFixture f(Stack(3, kRows, kCols));
    MoxTensor view = f.View({{}, {}, {}});
    std::vector<std::byte> sentinel(3 * kComponentBytes - 1, std::byte{0xAB});
    auto shortr = view.copy_to_host(sentinel.data(), sentinel.size());
    ASSERT_FALSE(shortr.is_ok());
    EXPECT_EQ(Message(*shortr.error()), "Destination buffer size 24575 does not match expected size 24576");
    EXPECT_EQ(sentinel, std::vector<std::byte>(sentinel.size(), std::byte{0xAB}));

    // Column-major memory is refused by ColumnMajorWeightTest, over a weight
    // of a written program.

    // A BF16 first component sets the expected size; the FP32 components hold
    // more bytes, which the runtime would write past the caller's buffer.
    ViewFixture mixed(Stack(2, kRows, kCols));
    MoxTensor mixed_view = mixed.View({{TENSOR_DTYPE_BF16}, {TENSOR_DTYPE_FP32}});
    std::vector<std::byte> half(2 * kRows * kCols * 2, std::byte{0xAB});
    auto overrun = mixed_view.copy_to_host(half.data(), half.size());
    ASSERT_FALSE(overrun.is_ok());
    EXPECT_EQ(Message(*overrun.error()), "copy_to_host: the device regions hold 12288 bytes, the buffer 8192");
    EXPECT_EQ(half, std::vector<std::byte>(half.size(), std::byte{0xAB}));
    EXPECT_FALSE(mixed_view.copy_from_host(half.data(), half.size()).is_ok());
  });
}

TEST(DebugSummaryTest, SumsHeadAndRefusals) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    StartDevice(dir);
    ViewFixture f(Stack(2, 16, 16));
    MoxTensor view = f.View({{TENSOR_DTYPE_INT32}, {TENSOR_DTYPE_INT32}});
    std::vector<int32_t> values(512);
    std::iota(values.begin(), values.end(), -10);
    ASSERT_TRUE(view.copy_from_host(values.data(), values.size() * 4).is_ok());
    auto text = view.to_string_debug();
    ASSERT_TRUE(text.is_ok()) << Message(*text.error());
    std::vector<double> head(values.begin(), values.begin() + 256);
    const double sum = std::accumulate(values.begin(), values.end(), 0.0);
    EXPECT_EQ(*text, qv::format("Tensor(shape = {}, sum = {}, head = {})", std::vector<uint64_t>{2, 16, 16}, sum, head));

    ViewFixture bytes(Stack(2, 16, 16));
    MoxTensor int8 = bytes.View({{TENSOR_DTYPE_INT8}, {TENSOR_DTYPE_INT8}});
    auto refused = int8.to_string_debug();
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(Message(*refused.error()), "Unsupported data type to print debug: TENSOR_DTYPE_INT8");
    std::vector<Slice> none = {{1, 1, 1, 0, false}, {0, 16, 1, 0, false}, {0, 16, 1, 0, false}};
    auto empty = int8.slice(none);
    ASSERT_TRUE(empty.is_ok());
    auto zero = empty->to_string_debug();
    ASSERT_TRUE(zero.is_ok()) << Message(*zero.error());
    EXPECT_EQ(*zero, "Tensor(shape = [0, 16, 16], sum = 0.0, head = [])");
  });
}

TEST(MockBuffersTest, MaterialiseWritesEveryBufferAndRepeats) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    StartDevice(dir);
    ViewFixture f(Stack(3, kRows, kCols));
    MoxTensor view = f.View({{}, {}, {}});
    auto early = view.materialize_mock_xfer();
    ASSERT_FALSE(early.is_ok());
    EXPECT_EQ(Message(*early.error()), "materialize_mock_xfer called without prior get_host_mapped_addresses() call");
    auto regions = view.get_host_mapped_addresses();
    ASSERT_TRUE(regions.is_ok());
    ASSERT_EQ(regions->size(), 3u);
    const std::vector<std::byte> pattern = Pattern(3 * kComponentBytes, 17);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ((*regions)[i].size, kComponentBytes);
      std::memcpy((*regions)[i].host_address, pattern.data() + i * kComponentBytes, kComponentBytes);
    }
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(view.materialize_mock_xfer().is_ok());
      EXPECT_EQ(Reference(view, {0, 1, 2}, 0, kRows), pattern);
      const std::vector<std::byte> zeros(pattern.size());
      ASSERT_TRUE(view.copy_from_host(zeros.data(), zeros.size()).is_ok());
    }

    // Every other row: many regions per list; the buffers handed out stay.
    std::vector<Slice> strided = {{0, 3, 1, 0, false}, {0, kRows, 2, 0, false}, {0, kCols, 1, 0, false}};
    auto part = view.slice(strided);
    ASSERT_TRUE(part.is_ok());
    auto refused = part->get_host_mapped_addresses();
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(Message(*refused.error()), "MoxTensor get_host_mapped_addresses requires exactly 1 region per shard, got 32");
    ASSERT_TRUE(view.materialize_mock_xfer().is_ok());
    EXPECT_EQ(Reference(view, {0, 1, 2}, 0, kRows), pattern);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test

// The block kernels on device memory, with a program made by hand: sparse
// copies, the fill pattern across pages, checksums per run, and the
// instructions a kernel refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/zunta_runtime/src/BlockKernels.h"
#include "platform/zunta_runtime/src/Memory.h"

namespace zunta_sim {
namespace {

constexpr uint32_t kNode = 3;

std::vector<uint8_t> Read(uint64_t address, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  device_memory().read(kNode, address, bytes.data(), size);
  return bytes;
}

// Zeros over written bytes stay written; unwritten source pages make no
// pages on either side, and their zeros replace what the destination held.
TEST(BlockKernelsTest, CopiesLeaveUnwrittenPagesUnmade) {
  ASSERT_TRUE(device_memory().clear());
  const uint64_t src = 0x10000000;
  const uint64_t dst = 0x20000000 + 100;  // another phase within its pages
  std::vector<uint8_t> pattern(3 * kPageSize);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(device_memory().write(kNode, src + kPageSize, pattern.data(), kPageSize));  // the second page only
  ASSERT_TRUE(device_memory().write(kNode, dst, pattern.data(), pattern.size()));         // old bytes everywhere
  const uint64_t pages = device_memory().page_count(kNode);
  ASSERT_TRUE(device_memory().copy(kNode, src, kNode, dst, 3 * kPageSize));
  std::vector<uint8_t> expected(3 * kPageSize, 0);
  std::memcpy(expected.data() + kPageSize, pattern.data(), kPageSize);
  EXPECT_EQ(Read(dst, 3 * kPageSize), expected);
  EXPECT_EQ(device_memory().page_count(kNode), pages);
  // Into memory nobody wrote: pages only where the source has some.
  ASSERT_TRUE(device_memory().copy(kNode, src, kNode, 0x30000000, 64 * kPageSize));
  EXPECT_EQ(device_memory().page_count(kNode), pages + 1);
}

// Copies that go around the cache land the same bytes as cached ones: at
// any phase of source and destination, over unwritten source pages, and
// between ranges of one node that share bytes (which stay front to back).
TEST(BlockKernelsTest, CopiesAroundTheCacheLandTheSameBytes) {
  struct Case {
    uint64_t src, dst, size;
  };
  const Case cases[] = {
      {0x10000000, 0x20000000, 5 * kPageSize},            // aligned, whole pages
      {0x10000000 + 3, 0x20000000 + 77, 3 * kPageSize + 5},  // odd phases, short tail
      {0x10000000 + 512, 0x20000000 + 16, 2 * kPageSize},  // aligned destination, other source phase
      {0x10000000 + 5, 0x20000000 + 48, 2 * kPageSize + 100},  // aligned for narrow stores, not for wide ones
      {0x10000000 + 40, 0x10000000 + 1000, 3 * kPageSize},  // overlapping, destination after the source
      {0x10000000 + 1000, 0x10000000 + 40, 3 * kPageSize},  // overlapping, destination before the source
      {0x10000000, 0x20000000 + 8, 7},                      // shorter than one store
  };
  std::vector<uint8_t> pattern(6 * kPageSize);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
  for (const Case& c : cases) {
    std::vector<uint8_t> results[2];
    for (bool around : {false, true}) {
      ASSERT_TRUE(device_memory().clear());
      // The source's third page stays unwritten; old bytes everywhere else.
      ASSERT_TRUE(device_memory().write(kNode, 0x10000000, pattern.data(), 2 * kPageSize));
      ASSERT_TRUE(device_memory().write(kNode, 0x10000000 + 3 * kPageSize, pattern.data(), 3 * kPageSize));
      ASSERT_TRUE(device_memory().write(kNode, 0x20000000, pattern.data() + 1, 6 * kPageSize - 1));
      ASSERT_TRUE(device_memory().copy(kNode, c.src, kNode, c.dst, c.size, around));
      results[around] = Read(c.dst - c.dst % kPageSize, 5 * kPageSize);
    }
    EXPECT_EQ(results[0], results[1]) << std::hex << c.src << " -> " << c.dst << " (" << c.size << ")";
  }
}

TEST(BlockKernelsTest, FillRepeatsTheValueFromTheStartAcrossPages) {
  ASSERT_TRUE(device_memory().clear());
  const uint64_t at = 5 * kPageSize - 13;
  const uint64_t value = 0x0807060504030201ull;
  ASSERT_TRUE(device_memory().fill(kNode, at, 40, value));
  const std::vector<uint8_t> bytes = Read(at, 40);
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], i % 8 + 1) << i;
  EXPECT_EQ(device_memory().sum_words(kNode, at, 40), 5 * value);
}

// A program of one stream (hbm and ddr sides), a checksum and a fill value,
// in memory [0, 0x10000), with argins: 0/1 hbm address, 2/3 ddr address, 4 length, 5/6 checksum,
// 7/8 fill value.
BlockProgram OneStream() {
  BlockProgram p;
  p.memory = join_ranges({{0, 0x8000}, {0x8000, 0x8000}});
  p.sections = {{0, BlockKernel::kCopy}, {1, BlockKernel::kChecksum}, {2, BlockKernel::kFill}};
  const StreamKey key{"", 0, 0, 0};
  p.addresses[0] = {BlockRole::kHbmStream, key, 1, 4, kNode, true};
  p.addresses[2] = {BlockRole::kDdrStream, key, 3, 4, kNode, false};
  p.addresses[5] = {BlockRole::kChecksum, key, 6, 0, kNode, true};
  p.addresses[7] = {BlockRole::kFillValue, key, 8, 0, kNode, false};
  return p;
}

uint64_t Checksum(const BlockProgram& p, const std::vector<zunta_sim_argin_s>& argins, BlockRun& run) {
  EXPECT_TRUE(run_block_kernel(p, BlockKernel::kChecksum, argins, run));
  uint64_t result = 0;
  device_memory().read(kNode, 0x8000, &result, 8);
  return result;
}

TEST(BlockKernelsTest, KernelsRunAndChecksumsStartOncePerRun) {
  ASSERT_TRUE(device_memory().clear());
  const BlockProgram p = OneStream();
  const uint64_t value = 3;
  ASSERT_TRUE(device_memory().write(kNode, 0x9000, &value, 8));
  const std::vector<zunta_sim_argin_s> fill = {{0, 0x1000}, {4, 2}, {7, 0x9000}};
  const std::vector<zunta_sim_argin_s> copy = {{0, 0x1000}, {2, 0x5000}, {4, 2}};
  const std::vector<zunta_sim_argin_s> sum = {{0, 0x1000}, {4, 2}, {5, 0x8000}};
  BlockRun run;
  ASSERT_TRUE(run_block_kernel(p, BlockKernel::kFill, fill, run));
  // Two instructions of one run add up; the next run starts again.
  EXPECT_EQ(Checksum(p, sum, run), 3 * 128u);
  EXPECT_EQ(Checksum(p, sum, run), 2 * 3 * 128u);
  BlockRun next;
  EXPECT_EQ(Checksum(p, sum, next), 3 * 128u);
  // The stream's ddr side is read, its hbm side written.
  const std::vector<uint8_t> sevens(1024, 7);
  ASSERT_TRUE(device_memory().write(kNode, 0x5000, sevens.data(), sevens.size()));
  ASSERT_TRUE(run_block_kernel(p, BlockKernel::kCopy, copy, run));
  EXPECT_EQ(Read(0x1000, 1024), sevens);
}

TEST(BlockKernelsTest, RefusesInstructionsWithoutTheTensorsTheyNeed) {
  const BlockProgram p = OneStream();
  const struct {
    const char* name;
    BlockKernel kernel;
    std::vector<zunta_sim_argin_s> argins;
  } cases[] = {
      {"copy with one side", BlockKernel::kCopy, {{0, 0x1000}, {4, 1}}},
      {"copy naming no stream", BlockKernel::kCopy, {{4, 1}}},
      {"checksum without its result", BlockKernel::kChecksum, {{0, 0x1000}, {4, 1}}},
      {"fill without its value", BlockKernel::kFill, {{0, 0x1000}, {4, 1}}},
      {"a range that wraps", BlockKernel::kFill, {{0, 0xfffffe00}, {1, 0xffffffff}, {4, 2}, {7, 0x9000}}},
      {"a range past the memory", BlockKernel::kFill, {{0, 0xff00}, {4, 1}, {7, 0x9000}}},
  };
  for (const auto& c : cases) {
    BlockRun run;
    EXPECT_FALSE(run_block_kernel(p, c.kernel, c.argins, run)) << c.name;
  }
}

// An "add_f32" section over x and w (read, 4 floats each) and y (written,
// 4 floats) in memory [0, 0x1000), with argins: 0/1 x, 2/3 w, 4/5 y, 6/7 a
// two-float addend, 8/9 an addend of a TiB.
BlockProgram AddSection() {
  BlockProgram p;
  p.memory = join_ranges({{0, 0x1000}, {uint64_t{1} << 40, uint64_t{1} << 40}});
  p.sections = {{0, BlockKernel::kAddF32}};
  p.addresses[0] = {BlockRole::kAddend, {}, 1, 0, kNode, false, 16};
  p.addresses[2] = {BlockRole::kAddend, {}, 3, 0, kNode, false, 16};
  p.addresses[4] = {BlockRole::kSum, {}, 5, 0, kNode, true, 16};
  p.addresses[6] = {BlockRole::kAddend, {}, 7, 0, kNode, false, 8};
  p.addresses[8] = {BlockRole::kAddend, {}, 9, 0, kNode, false, uint64_t{1} << 40};
  return p;
}

std::vector<float> ReadFloats(uint64_t address, size_t count) {
  std::vector<float> values(count);
  device_memory().read(kNode, address, values.data(), count * sizeof(float));
  return values;
}

TEST(BlockKernelsTest, AddWritesTheFloatSumOfWhatTheCallReads) {
  ASSERT_TRUE(device_memory().clear());
  const BlockProgram p = AddSection();
  const std::vector<float> x = {1.5f, -2.0f, 0.25f, 1e6f};
  const std::vector<float> w = {0.5f, 2.0f, -0.75f, 1.0f};
  ASSERT_TRUE(device_memory().write(kNode, 0x100, x.data(), 16));
  ASSERT_TRUE(device_memory().write(kNode, 0x200, w.data(), 16));
  BlockRun run;
  ASSERT_TRUE(run_block_kernel(p, BlockKernel::kAddF32, {{0, 0x100}, {2, 0x200}, {4, 0x300}}, run));
  EXPECT_EQ(ReadFloats(0x300, 4), (std::vector<float>{2.0f, 0.0f, -0.5f, 1000001.0f}));
  // The sum may lie over an addend: both addends are read first.
  ASSERT_TRUE(run_block_kernel(p, BlockKernel::kAddF32, {{0, 0x100}, {2, 0x200}, {4, 0x100}}, run));
  EXPECT_EQ(ReadFloats(0x100, 4), ReadFloats(0x300, 4));
  EXPECT_EQ(ReadFloats(0x200, 4), w);
}

// A process of a job runs its own nodes' part of each instruction: one whose
// tensors lie on other nodes is another process's, not a failure, while one
// without tensors still fails a process that runs every node.
TEST(BlockKernelsTest, AProcessOfAJobRunsTheInstructionsOfItsNodes) {
  const BlockProgram p = AddSection();
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
  const std::vector<zunta_sim_argin_s> add = {{0, 0x100}, {2, 0x100}, {4, 0x300}};
  const std::unordered_set<uint32_t> this_node = {kNode}, another_node = {kNode + 1}, every_node;
  const struct {
    const char* what;
    const std::unordered_set<uint32_t>* resident;
    std::vector<zunta_sim_argin_s> argins;
    bool runs;
    std::vector<float> sum;
  } cases[] = {
      {"a process of every node", &every_node, add, true, {2.0f, 4.0f, 6.0f, 8.0f}},
      {"the process of the node", &this_node, add, true, {2.0f, 4.0f, 6.0f, 8.0f}},
      {"the process of another node", &another_node, add, true, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"no tensors, a process of every node", nullptr, {}, false, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"no tensors, a process of another node", &another_node, {}, true, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(device_memory().clear());
    ASSERT_TRUE(device_memory().write(kNode, 0x100, x.data(), 16));
    BlockRun run;
    run.resident = c.resident;
    EXPECT_EQ(run_block_kernel(p, BlockKernel::kAddF32, c.argins, run), c.runs);
    EXPECT_EQ(ReadFloats(0x300, 4), c.sum);
  }
}

// An "add_f32" section over operands of several pages each, in memory
// [0, 0x200000): argins 0/1 and 2/3 address the addends, 4/5 and 6/7 sums.
constexpr uint64_t kPagedBytes = 3 * kPageSize + 16;
constexpr size_t kPagedCount = kPagedBytes / sizeof(float);

BlockProgram PagedAddSection() {
  BlockProgram p;
  p.memory = join_ranges({{0, 0x200000}});
  p.sections = {{0, BlockKernel::kAddF32}};
  p.addresses[0] = {BlockRole::kAddend, {}, 1, 0, kNode, false, kPagedBytes};
  p.addresses[2] = {BlockRole::kAddend, {}, 3, 0, kNode, false, kPagedBytes};
  p.addresses[4] = {BlockRole::kSum, {}, 5, 0, kNode, true, kPagedBytes};
  p.addresses[6] = {BlockRole::kSum, {}, 7, 0, kNode, true, kPagedBytes};
  return p;
}

// Operands of several pages each (the kernel works through them a page at a
// time) give the same sums as small ones, also when the sum lies over an
// addend one element further on: every addend is read before it is written.
TEST(BlockKernelsTest, AddOverManyPagesAlsoOverAShiftedAddend) {
  ASSERT_TRUE(device_memory().clear());
  const BlockProgram p = PagedAddSection();
  std::vector<float> a(kPagedCount), b(kPagedCount), expected(kPagedCount);
  for (size_t i = 0; i < kPagedCount; ++i) {
    a[i] = static_cast<float>(i);
    b[i] = 2.0f * static_cast<float>(i);
    expected[i] = a[i] + b[i];
  }
  ASSERT_TRUE(device_memory().write(kNode, 0x0, a.data(), kPagedBytes));
  ASSERT_TRUE(device_memory().write(kNode, 0x40000, b.data(), kPagedBytes));
  BlockRun run;
  ASSERT_TRUE(run_block_kernel(p, BlockKernel::kAddF32, {{0, 0x0}, {2, 0x40000}, {4, 0x80000}}, run));
  EXPECT_EQ(ReadFloats(0x80000, kPagedCount), expected);
  ASSERT_TRUE(run_block_kernel(p, BlockKernel::kAddF32, {{0, 0x0}, {2, 0x40000}, {4, 0x4}}, run));
  EXPECT_EQ(ReadFloats(0x4, kPagedCount), expected);
}

// The kernel adds in the device pages a stretch at a time, each stretch
// ending where any operand's page ends: operands at other phases within
// their pages, a sum over an addend at the same place, a page never written,
// several sums and operands off float boundaries all give the plain sums.
TEST(BlockKernelsTest, AddOverPagesAtAnyPhase) {
  const BlockProgram p = PagedAddSection();
  constexpr uint64_t kA = 0x100, kB = 0x42004, kUnwritten = 0x100000;
  const struct {
    const char* name;
    uint32_t b, y, second_sum;  // second_sum 0: none
    bool b_written;
  } cases[] = {
      {"phases apart", kB, 0x87ff0, 0, true},
      {"the sum over an addend", kB, kA, 0, true},
      {"an addend never written", kUnwritten, 0x87ff0, 0, false},
      {"two sums", kB, 0x87ff0, 0xc0010, true},
      {"off float boundaries", kB + 2, 0x87ff1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(device_memory().clear());
    std::vector<float> a(kPagedCount), b(kPagedCount), expected(kPagedCount);
    for (size_t i = 0; i < kPagedCount; ++i) {
      a[i] = 0.5f * static_cast<float>(i) + 1.0f;
      b[i] = c.b_written ? 3.0f - static_cast<float>(i) : 0.0f;
      expected[i] = a[i] + b[i];
    }
    ASSERT_TRUE(device_memory().write(kNode, kA, a.data(), kPagedBytes));
    if (c.b_written) {
      ASSERT_TRUE(device_memory().write(kNode, c.b, b.data(), kPagedBytes));
    }
    std::vector<zunta_sim_argin_s> argins = {{0, kA}, {2, c.b}, {4, c.y}};
    if (c.second_sum != 0) argins.push_back({6, c.second_sum});
    BlockRun run;
    ASSERT_TRUE(run_block_kernel(p, BlockKernel::kAddF32, argins, run));
    EXPECT_EQ(ReadFloats(c.y, kPagedCount), expected);
    if (c.second_sum != 0) {
      EXPECT_EQ(ReadFloats(c.second_sum, kPagedCount), expected);
    }
    if (!c.b_written) {
      EXPECT_EQ(device_memory().existing_bytes(kNode, c.b), nullptr);
    }
  }
}

TEST(BlockKernelsTest, AddRefusesInstructionsItCannotSum) {
  const BlockProgram p = AddSection();
  const struct {
    const char* name;
    std::vector<zunta_sim_argin_s> argins;
  } cases[] = {
      {"no sum", {{0, 0x100}, {2, 0x200}}},
      {"no addend", {{4, 0x300}}},
      {"an addend shorter than the sum", {{0, 0x100}, {6, 0x200}, {4, 0x300}}},
      {"a sum past the memory", {{0, 0x100}, {4, 0xff8}}},
      {"an addend too large to sum", {{0, 0x100}, {8, 0}, {9, 256}, {4, 0x300}}},
  };
  for (const auto& c : cases) {
    BlockRun run;
    EXPECT_FALSE(run_block_kernel(p, BlockKernel::kAddF32, c.argins, run)) << c.name;
  }
}

// The run's error says only that the run failed: the limit an operand passed
// is told on the standard error.
TEST(BlockKernelsTest, AddNamesTheLimitAnOperandPasses) {
  const BlockProgram p = AddSection();
  BlockRun run;
  testing::internal::CaptureStderr();
  const bool ran = run_block_kernel(p, BlockKernel::kAddF32, {{0, 0x100}, {8, 0}, {9, 256}, {4, 0x300}}, run);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran);
  EXPECT_EQ(told,
            "[zunta_sim] add_f32: an operand of 1099511627776 bytes at 0x10000000000 on virtual node 3 is over the 64 "
            "MiB (67108864 bytes) the simulated device sums; the run fails\n");
}

}  // namespace
}  // namespace zunta_sim

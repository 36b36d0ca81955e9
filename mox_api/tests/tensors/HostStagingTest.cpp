// The private host copies behind copy_from_host: every size, alignment and
// copy path (one thread, chunks on several threads) copies the bytes exactly,
// and a buffer in use is never handed out twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "mox_api/src/lib/metadata/HostStaging"

namespace kivo::mox_api::host_staging_internal {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::vector<std::byte> Pattern(size_t size, uint8_t seed) {
  std::vector<std::byte> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = std::byte(static_cast<uint8_t>(seed + i * 131 + (i >> 12)));
  return out;
}

TEST(HostStagingTest, CopiesEveryByteOnEveryPath) {
  struct Case {
    const char* what;
    uint64_t size;
    size_t from_offset, to_offset;  // misalignments of source and destination
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0},
      {"a few bytes", 7, 1, 3},
      {"one thread", 4 * kMiB + 3, 0, 0},
      {"threads, chunk tail", 12 * kMiB + 5, 3, 0},
      {"eight threads, both misaligned", 40 * kMiB + 37, 5, 9},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<std::byte> source = Pattern(k.size + k.from_offset, 17);
    // Guard bytes on both sides of the destination stay as they were.
    std::vector<std::byte> target(k.size + k.to_offset + 64, std::byte{0xEE});
    copy_to_staging(target.data() + k.to_offset, source.data() + k.from_offset, k.size);
    EXPECT_TRUE(std::equal(source.begin() + k.from_offset, source.end(), target.begin() + k.to_offset));
    auto untouched = [](std::byte b) { return b == std::byte{0xEE}; };
    EXPECT_TRUE(std::all_of(target.begin(), target.begin() + k.to_offset, untouched));
    EXPECT_TRUE(std::all_of(target.end() - 64, target.end(), untouched));
  }
}

TEST(HostStagingTest, KeptBufferServesOneCopyAtATime) {
  const std::vector<std::byte> big = Pattern(9 * kMiB + 1, 1), small = Pattern(1000, 2), other = Pattern(5 * kMiB, 3);
  {
    StagedBytes first(big.data(), big.size());  // a new buffer, kept afterwards
  }
  StagedBytes kept(small.data(), small.size());
  // While the kept buffer is in use a second copy gets one of its own.
  StagedBytes fresh(other.data(), other.size());
  EXPECT_NE(kept.bytes().data(), fresh.bytes().data());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), kept.bytes().begin(), kept.bytes().end()));
  EXPECT_TRUE(std::equal(other.begin(), other.end(), fresh.bytes().begin(), fresh.bytes().end()));
}

// Threads staging copies of different sizes and contents one after another
// share the kept buffer: each copy holds exactly its own bytes while in use.
TEST(HostStagingTest, ConcurrentCopiesOfDifferentSizesKeepTheirBytes) {
  const uint64_t sizes[] = {5 * kMiB + 11, 1000, 9 * kMiB, 3, 0, 4 * kMiB + 4097};
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < std::size(sizes); ++i) {
          const uint64_t size = sizes[(i + t) % std::size(sizes)];
          const std::vector<std::byte> source = Pattern(size, static_cast<uint8_t>(t * 50 + round * 7 + i));
          StagedBytes staged(source.data(), source.size());
          const auto bytes = staged.bytes();
          if (bytes.size() != size || !std::equal(source.begin(), source.end(), bytes.begin())) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kivo::mox_api::host_staging_internal

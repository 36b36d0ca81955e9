// Mappings placed side by side in one reservation: each shows its own file's
// bytes, large ones start on 2 MiB boundaries, none overlaps another, a full
// reservation gives way to a fresh one, and a reservation is unmapped only
// once the arena and every mapping in it have let go of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mox_api/src/lib/files/internal/MappingArena"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "mox_api/tests/files/TempFiles.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace kivo::mox_api {
namespace {

using safetensors_internal::map_in_arena;
using safetensors_internal::MappingArena;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Bytes that differ from file to file and from place to place.
std::string file_bytes(uint64_t size, int seed) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + static_cast<uint64_t>(seed) * 31) & 0xff);
  return bytes;
}

// An open descriptor, closed at the end of the scope.
struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// True while [address, address + length) is mapped in this process.
bool mapped(const void* address, uint64_t length) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(address) / page * page;
  return ::msync(reinterpret_cast<void*>(at), length, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(MappingArenaTest, MappingsShowTheirFilesSideBySide) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
  };
  const Case cases[] = {
      {"small ones", {100, 4096, 4097, 3}},
      {"large ones", {2 * kMiB, 3 * kMiB + 5, 6 * kMiB + 900}},
      {"mixed", {100, 3 * kMiB + 1, 4096 + 1, 2 * kMiB - 1, 5 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    MappingArena arena;
    std::vector<std::shared_ptr<std::byte[]>> maps;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string path = dir.write_bytes("f" + std::to_string(i), file_bytes(c.sizes[i], static_cast<int>(i)));
      OpenFile file(path);
      ASSERT_GE(file.fd, 0);
      maps.push_back(map_in_arena(arena, file.fd, c.sizes[i], /*populate=*/i % 2 == 0));
      ASSERT_NE(maps.back(), nullptr);
    }
    ASSERT_NE(arena.region, nullptr);
    std::vector<std::pair<const std::byte*, uint64_t>> ranges;
    for (size_t i = 0; i < maps.size(); ++i) {
      const std::string expected = file_bytes(c.sizes[i], static_cast<int>(i));
      EXPECT_EQ(std::memcmp(maps[i].get(), expected.data(), expected.size()), 0) << "file " << i;
      if (c.sizes[i] >= 2 * kMiB) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(maps[i].get()) % (2 * kMiB), 0u) << i;
      }
      // All in the one reservation, which the mapping keeps.
      EXPECT_GE(maps[i].get(), arena.region->start);
      EXPECT_LE(maps[i].get() + c.sizes[i], arena.region->start + arena.region->usable);
      ranges.emplace_back(maps[i].get(), c.sizes[i]);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_GE(ranges[i].first, ranges[i - 1].first + ranges[i - 1].second);
  }
}

TEST(MappingArenaTest, ReservationGoesWithItsLastHolder) {
  test::TempDir dir;
  const std::string a = dir.write_bytes("a", file_bytes(3 * kMiB, 1));
  const std::string b = dir.write_bytes("b", file_bytes(5000, 2));
  OpenFile fa(a), fb(b);
  auto arena = std::make_unique<MappingArena>();
  std::shared_ptr<std::byte[]> first = map_in_arena(*arena, fa.fd, 3 * kMiB, true);
  std::shared_ptr<std::byte[]> second = map_in_arena(*arena, fb.fd, 5000, true);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::byte* base = arena->region->base;
  const uint64_t length = arena->region->length;
  const std::byte* first_at = first.get();
  arena.reset();
  first.reset();
  // The other mapping still holds the reservation: nothing of it is unmapped.
  EXPECT_TRUE(mapped(first_at, 3 * kMiB));
  EXPECT_TRUE(mapped(base, length));
  EXPECT_EQ(std::memcmp(second.get(), file_bytes(5000, 2).data(), 5000), 0);
  second.reset();
  EXPECT_FALSE(mapped(base, length));
}

TEST(MappingArenaTest, FullReservationGivesWayToAFreshOne) {
  test::TempDir dir;
  const std::string small = dir.write_bytes("small", file_bytes(8192, 3));
  // Larger than a whole reservation; sparse, and mapped without faulting it in.
  const std::string huge = dir.file("huge");
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(safetensors_internal::kMappingRegionBytes + 3 * kMiB)), 0);
    ::close(fd);
  }
  OpenFile fs(small), fh(huge);
  MappingArena arena;
  std::shared_ptr<std::byte[]> first = map_in_arena(arena, fs.fd, 8192, true);
  ASSERT_NE(first, nullptr);
  const auto* first_region = arena.region.get();
  // Nearly full: the next mapping does not fit and goes into a fresh one.
  arena.used = arena.region->usable - 4096;
  std::shared_ptr<std::byte[]> second = map_in_arena(arena, fs.fd, 8192, true);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(arena.region.get(), first_region);
  EXPECT_EQ(arena.region->start, second.get());
  const uint64_t huge_size = safetensors_internal::kMappingRegionBytes + 3 * kMiB;
  std::shared_ptr<std::byte[]> third = map_in_arena(arena, fh.fd, huge_size, false);
  ASSERT_NE(third, nullptr);
  EXPECT_GE(arena.region->usable, huge_size);
  EXPECT_EQ(third.get(), arena.region->start);
  EXPECT_EQ(third[huge_size - 1], std::byte{0});
  // The earlier mappings are untouched by the new reservations.
  EXPECT_EQ(std::memcmp(first.get(), file_bytes(8192, 3).data(), 8192), 0);
  EXPECT_EQ(std::memcmp(second.get(), file_bytes(8192, 3).data(), 8192), 0);
}

TEST(MappingArenaTest, NothingToMapTakesNoPlace) {
  test::TempDir dir;
  OpenFile file(dir.write_bytes("empty", ""));
  MappingArena arena;
  EXPECT_EQ(map_in_arena(arena, file.fd, 0, true), nullptr);
  EXPECT_EQ(arena.region, nullptr);
  EXPECT_EQ(arena.used, 0u);
}

// A file whose mapping the filesystem refuses only after the kernel took the
// place for it (here a proc file, which cannot be mapped) must leave the
// reservation whole: a hole in it could be handed to other memory, which the
// reservation's final unmap would then take away.
TEST(MappingArenaTest, RefusedMappingLeavesTheReservationWhole) {
  test::TempDir dir;
  OpenFile held_file(dir.write_bytes("held", file_bytes(100, 4)));
  OpenFile refused("/proc/cpuinfo");
  ASSERT_GE(held_file.fd, 0);
  ASSERT_GE(refused.fd, 0);
  MappingArena arena;
  std::shared_ptr<std::byte[]> held = map_in_arena(arena, held_file.fd, 100, true);
  ASSERT_NE(held, nullptr);
  const std::byte* base = arena.region->base;
  const uint64_t length = arena.region->length;
  const std::byte* next = arena.region->start + arena.used;
  EXPECT_EQ(map_in_arena(arena, refused.fd, 4096, true), nullptr);
  EXPECT_TRUE(mapped(next, 4096));
  EXPECT_TRUE(mapped(base, length));
  EXPECT_EQ(std::memcmp(held.get(), file_bytes(100, 4).data(), 100), 0);
}

// The reader puts read-only files into the arena and keeps writable ones
// (shared mappings, written back on release) out of it; either way the entries
// and their bytes are those of a file mapped by itself.
TEST(MappingArenaTest, ReaderUsesTheArenaForReadOnlyFilesOnly) {
  test::TempDir dir;
  mox_fixtures::SafetensorsFileSpec spec;
  spec.entries = {{"w", "U8", {3 * kMiB}, mox_fixtures::pattern_bytes(3 * kMiB, 5), std::nullopt}};
  const std::string path = dir.write("one.safetensors", spec);
  runtime::utils::Profiler profiler;
  MappingArena arena;
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    SafetensorsFile file = safetensors_internal::open_safetensors_file(path, {writable, true, &arena}, profiler);
    SafetensorsFile alone = safetensors_internal::open_safetensors_file(path, {writable, true}, profiler);
    ASSERT_NE(arena.region, nullptr);
    const bool inside = file.mapping.address >= arena.region->start &&
                        file.mapping.address < arena.region->start + arena.region->usable;
    EXPECT_EQ(inside, !writable);
    ASSERT_EQ(file.tensors.size(), 1u);
    EXPECT_EQ(file.tensors.at("w").data_offsets.end, alone.tensors.at("w").data_offsets.end);
    auto bytes = file.bytes("w");
    ASSERT_TRUE(bytes.is_ok());
    EXPECT_EQ(std::memcmp(bytes->data(), mox_fixtures::pattern_bytes(3 * kMiB, 5).data(), 3 * kMiB), 0);
  }
}

}  // namespace
}  // namespace kivo::mox_api

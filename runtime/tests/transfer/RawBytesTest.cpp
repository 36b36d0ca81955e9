// Plain bytes between a host buffer and region lists of device allocations.
#include "runtime/tests/transfer/TransferFixture.h"

namespace kivo::runtime::test {
namespace {

using memory_management::MemoryAllocation;

// These tests move plain bytes between one contiguous host buffer and lists of regions on the
// device. Allocation and List build the device side, Pattern the host side, and set_bytes and
// get_bytes walk the lists in order, taking the next stretch of host bytes for each region. A list
// marked as a replica takes no host bytes of its own: it is written with the bytes of the list
// before it and skipped on reading. Size mismatches end the process, and mock mode transfers
// nothing.
class RawBytesTest : public TransferTest {
 protected:
  // The tensor is only a way to obtain memory. The returned shared pointer keeps the allocation
  // alive after the tensor is gone.
  std::shared_ptr<MemoryAllocation> Allocation(uint64_t bytes) {
    KivoTensor t = Tensor({bytes}, TENSOR_DTYPE_UINT8, {{{bytes}, {0}}});
    return t.allocations[0];
  }

  // Each region is an offset into the allocation followed by a length in bytes, so {100, 40}
  // covers bytes 100 to 139.
  RegionList List(const std::shared_ptr<MemoryAllocation>& a, std::vector<Region> regions, bool replica = false) {
    RegionList list;
    list.allocation = a;
    list.regions = std::move(regions);
    list.is_replica = replica;
    return list;
  }
};

// Byte i is i * 7 + seed modulo 256, so seed 3 gives 3, 10, 17. As 7 is odd, 256 bytes in a row
// are all different, and a misplaced region shows up.
std::vector<std::byte> Pattern(size_t n, int seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
  return v;
}

TEST_F(RawBytesTest, ListsFollowEachOtherInTheHostBuffer) {
  StartRuntime(/*mock=*/false);
  auto a = Allocation(256), b = Allocation(256);
  // 100 bytes of a in two regions, then 50 bytes of b.
  const std::vector<RegionList> lists = {List(a, {{0, 60}, {100, 40}}), List(b, {{8, 50}})};
  const std::vector<std::byte> source = Pattern(150, 3);
  // Host bytes 0 to 59 go to the start of a, 60 to 99 to its offset 100, and 100 to 149 to offset
  // 8 of b.
  runtime().set_bytes(lists, source, 0, nullptr);
  const auto in_a = Device<std::byte>(*a, 256), in_b = Device<std::byte>(*b, 256);
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 60, in_a.begin()));
  EXPECT_TRUE(std::equal(source.begin() + 60, source.begin() + 100, in_a.begin() + 100));
  EXPECT_TRUE(std::equal(source.begin() + 100, source.end(), in_b.begin() + 8));

  std::vector<std::byte> back(150);
  runtime().get_bytes(lists, back, 0, nullptr);
  EXPECT_EQ(back, source);
  EXPECT_EQ(runtime().get_bytes(lists, 0, nullptr), source);

  // Asynchronously, on a caller queue.
  KivoEventHandle event = runtime().create_event_handle();
  std::vector<std::byte> later(150);
  // With an event the call may return before the bytes have arrived, so `later` must stay alive
  // and unread until the wait below.
  runtime().get_bytes(lists, later, 1, &event);
  runtime().wait_event(event);
  EXPECT_EQ(later, source);

  // A whole allocation.
  const std::vector<std::byte> whole = Pattern(b->size(), 9);  // the pool rounds sizes up
  runtime().set_bytes(*b, whole, 0, nullptr);
  EXPECT_EQ(runtime().get_bytes(*b, 0, nullptr), whole);
}

TEST_F(RawBytesTest, ReplicasAreWrittenFromTheirSourceAndNotRead) {
  StartRuntime(/*mock=*/false);
  auto a = Allocation(64), copy = Allocation(64), b = Allocation(32);
  // The lists cover 160 bytes but need only 96 from the host. The replica repeats a's 64, so b
  // takes its 32 starting at host byte 64.
  const std::vector<RegionList> lists = {List(a, {{0, 64}}), List(copy, {{0, 64}}, true), List(b, {{0, 32}})};
  const std::vector<std::byte> source = Pattern(96, 1);
  profiler_.start_profile();
  runtime().set_bytes(lists, source, 0, nullptr);
  EXPECT_EQ(Device<std::byte>(*copy, 64), Device<std::byte>(*a, 64));
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 64, Device<std::byte>(*a, 64).begin()));
  EXPECT_EQ(Device<std::byte>(*b, 32), std::vector<std::byte>(source.begin() + 64, source.end()));

  // The replica now differs from its source. If get_bytes read it, 0xEE bytes would turn up in the
  // result.
  SetDevice(*copy, std::vector<std::byte>(64, std::byte{0xEE}));
  std::vector<std::byte> back(96);
  runtime().get_bytes(lists, back, 0, nullptr);
  EXPECT_EQ(back, source);
  profiler_.end_profile();
  // set_bytes counts the replica's region among its transfers, get_bytes not.
  std::vector<nlohmann::json> ends;
  // The counts are carried by the end events, and one is expected for each of the two calls, in
  // call order.
  for (const auto& e : profiler_.get_events()) {
    if (e.ph == "E" && (e.name == "set_bytes" || e.name == "get_bytes")) ends.push_back(e.args);
  }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["num_transfers"], 3);
  EXPECT_EQ(ends[1]["num_transfers"], 2);
  // The total still includes the replica that was not read: 64 + 64 + 32 = 160. Subtracting
  // replica_bytes leaves the 96 bytes moved.
  EXPECT_EQ(ends[1]["total_bytes_transferred"], 160);
  EXPECT_EQ(ends[1]["replica_bytes"], 64);
}

TEST_F(RawBytesTest, MismatchedSizesEndTheProcess) {
  StartRuntime(/*mock=*/false);
  auto a = Allocation(100), b = Allocation(50), copy = Allocation(200);
  const std::vector<RegionList> lists = {List(a, {{0, 100}}), List(b, {{0, 50}})};
  ExpectEnds(
      [&] {
        // The lists hold 150 distinct bytes, so this buffer is too short by exactly one.
        std::vector<std::byte> short_buffer(149);
        runtime().get_bytes(lists, short_buffer, 0, nullptr);
      },
      Assertion("runtime/src/lib/KivoRuntimeBytes.cpp", "distinct_size == static_cast<uint64_t>(data.size())",
                "get_bytes: distinct (non-replica) region bytes 150 != dest buffer 149 (total incl replicas 150, 2 "
                "region_lists)"),
      /*tail_only=*/true);
  // A replica longer than what it repeats would read past the source.
  const std::vector<RegionList> long_replica = {List(b, {{0, 50}}), List(copy, {{0, 200}}, true)};
  ExpectEnds([&] { runtime().set_bytes(long_replica, Pattern(50, 0), 0, nullptr); },
             "[kivo_runtime] [error]: set_bytes: replica region list 1 covers 200 bytes, more than the 50 bytes of the "
             "list it repeats\n",
             /*tail_only=*/true);
}

TEST_F(RawBytesTest, MockModeMovesNothing) {
  StartRuntime(/*mock=*/true);
  auto a = Allocation(100);
  const std::vector<RegionList> lists = {List(a, {{0, 100}})};
  runtime().set_bytes(lists, Pattern(100, 5), 0, nullptr);
  // The form that returns a vector still sizes it from the lists and gives zeros, while the form
  // that fills a caller's buffer leaves it alone.
  EXPECT_EQ(runtime().get_bytes(lists, 0, nullptr), std::vector<std::byte>(100));
  std::vector<std::byte> untouched(100, std::byte{7});
  runtime().get_bytes(lists, untouched, 0, nullptr);
  EXPECT_EQ(untouched, std::vector<std::byte>(100, std::byte{7}));
}

}  // namespace
}  // namespace kivo::runtime::test

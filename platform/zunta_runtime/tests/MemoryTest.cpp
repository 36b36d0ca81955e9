// Device memory of the simulated device: raw data, memory objects, sparseness.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include "platform/zunta_runtime/tests/SimFixture.h"

namespace zunta_sim_test {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

using RawData = SimTest;

TEST_F(RawData, RoundTripsOnTwoVirtualNodesAtTheSameAddress) {
  // 200 KiB starting just below a page boundary: spans four pages.
  const uint64_t address = 0x10000 * 5 - 100;
  std::vector<uint8_t> a = pattern(200 << 10, 1), b = pattern(200 << 10, 99);
  zunta_raw_data_t writes[] = {{0, 0, address, a.size(), a.data()}, {1, 0, address, b.size(), b.data()}};
  zunta_raw_data_list_s write_list{2, writes};
  ASSERT_EQ(zunta_set_raw_data(ctx_, &write_list, false, 0, nullptr), ZUNTA_SUCCESS);

  std::vector<uint8_t> ra(a.size()), rb(b.size());
  zunta_raw_data_t reads[] = {{1, 0, address, rb.size(), rb.data()}, {0, 0, address, ra.size(), ra.data()}};
  zunta_raw_data_list_s read_list{2, reads};
  ASSERT_EQ(zunta_get_raw_data(ctx_, &read_list, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);

  // A read that starts inside the written range.
  std::vector<uint8_t> part(10);
  ASSERT_EQ(zunta_sim_read_memory(1, address + 70000, part.data(), part.size()), ZUNTA_SUCCESS);
  EXPECT_EQ(0, std::memcmp(part.data(), b.data() + 70000, part.size()));
}

// Lists of many megabytes are copied by several threads at once: each write
// must still land whole where it was sent, also where writes share a page or
// two nodes share addresses, and writes that reach the same bytes must keep
// their order (the later one wins).
TEST_F(RawData, LargeListsLandAsIfWrittenInOrder) {
  constexpr uint64_t kBase = 0x10000 * 3 + 77;
  constexpr size_t kEntry = (1 << 20) + 4099;  // neither page- nor share-aligned
  struct Case {
    const char* what;
    uint64_t stride;  // between the addresses of successive entries
  } const cases[] = {{"disjoint, sharing pages", kEntry}, {"each overlapping the next", kEntry / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> data;
    std::vector<zunta_raw_data_t> writes;
    for (uint32_t i = 0; i < 40; ++i) data.push_back(pattern(kEntry, static_cast<uint8_t>(3 * i + 1)));
    for (uint32_t i = 0; i < 40; ++i) {
      writes.push_back({i % 2, 0, kBase + (i / 2) * c.stride, kEntry, data[i].data()});
    }
    zunta_raw_data_list_s list{writes.size(), writes.data()};
    ASSERT_EQ(zunta_set_raw_data(ctx_, &list, false, 0, nullptr), ZUNTA_SUCCESS);

    // The expected bytes of each node: the writes applied one by one.
    for (uint32_t node = 0; node < 2; ++node) {
      const uint64_t span = 19 * c.stride + kEntry;
      std::vector<uint8_t> expected(span);
      for (uint32_t i = node; i < 40; i += 2) {
        std::memcpy(expected.data() + (i / 2) * c.stride, data[i].data(), kEntry);
      }
      std::vector<uint8_t> got(span);
      ASSERT_EQ(zunta_sim_read_memory(node, kBase, got.data(), got.size()), ZUNTA_SUCCESS);
      EXPECT_TRUE(got == expected) << "node " << node;
    }
  }
}

// Reads of a large list are spread over threads the same way: each host
// buffer must receive its bytes whole, zeros from a node never written, and
// reads that fill the same host bytes must keep their order.
TEST_F(RawData, LargeReadListsLandAsIfReadInOrder) {
  constexpr uint64_t kBase = 0x10000 * 3 + 77;
  constexpr size_t kEntry = (1 << 20) + 4099;  // neither page- nor share-aligned
  constexpr uint32_t kEntries = 30;
  constexpr uint32_t kUnwrittenNode = 2;
  const std::vector<uint8_t> node0 = pattern(kEntries * kEntry, 5), node1 = pattern(kEntries * kEntry, 77);
  ASSERT_EQ(zunta_sim_write_memory(0, kBase, node0.data(), node0.size()), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_sim_write_memory(1, kBase, node1.data(), node1.size()), ZUNTA_SUCCESS);
  struct Case {
    const char* what;
    uint64_t stride;  // between the host buffers of successive entries
  } const cases[] = {{"disjoint host buffers", kEntry}, {"each overlapping the next", kEntry / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t span = (kEntries - 1) * c.stride + kEntry;
    std::vector<uint8_t> got(span, 0xEE), expected(span, 0xEE);
    std::vector<zunta_raw_data_t> reads;
    for (uint32_t i = 0; i < kEntries; ++i) {
      const uint32_t node = i % 3 == 2 ? kUnwrittenNode : i % 3;
      const uint64_t address = kBase + (kEntries - 1 - i) * kEntry;  // device order reversed
      reads.push_back({node, 0, address, kEntry, got.data() + i * c.stride});
      if (node == kUnwrittenNode) {
        std::memset(expected.data() + i * c.stride, 0, kEntry);
      } else {
        const std::vector<uint8_t>& source = node == 0 ? node0 : node1;
        std::memcpy(expected.data() + i * c.stride, source.data() + (address - kBase), kEntry);
      }
    }
    zunta_raw_data_list_s list{reads.size(), reads.data()};
    ASSERT_EQ(zunta_get_raw_data(ctx_, &list, false, 0, nullptr), ZUNTA_SUCCESS);
    EXPECT_TRUE(got == expected);
  }
  EXPECT_EQ(zunta_sim_memory_pages(kUnwrittenNode), 0u);
}

// Lists of a few megabytes go to the device's standing copy engines, and a
// later list takes them over from one still being moved: lists sent from
// several threads at once and lists sent by a forked child (whose engines
// are its own) must still land whole.
TEST_F(RawData, MidSizeListsLandWholeFromSeveralThreadsAndForkedChildren) {
  constexpr uint64_t kBase = 0x10000 * 9 + 13;
  constexpr size_t kEntry = (3 << 20) + 4099;  // neither page- nor share-aligned
  constexpr uint32_t kSenders = 4;
  const auto send_and_check = [&](uint32_t sender, uint8_t seed) {
    const std::vector<uint8_t> data = pattern(kEntry, seed);
    const uint64_t address = kBase + sender * 2 * kEntry;
    zunta_raw_data_t write{sender % 2, 0, address, kEntry, const_cast<uint8_t*>(data.data())};
    zunta_raw_data_list_s list{1, &write};
    if (zunta_set_raw_data(ctx_, &list, false, 0, nullptr) != ZUNTA_SUCCESS) return false;
    std::vector<uint8_t> got(kEntry);
    return zunta_sim_read_memory(sender % 2, address, got.data(), got.size()) == ZUNTA_SUCCESS && got == data;
  };
  ASSERT_TRUE(send_and_check(0, 3));  // the engines are started

  std::vector<std::thread> senders;
  std::atomic<uint32_t> landed{0};
  for (uint32_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint8_t round = 0; round < 5; ++round) {
        if (send_and_check(s, static_cast<uint8_t>(11 * s + round))) ++landed;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(landed.load(), kSenders * 5);

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(send_and_check(1, 200) && send_and_check(2, 201) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The caller of a list shared with the engines returns only once every
// engine has moved its last bytes, whether it waited for them awake or
// asleep: lists written and read back at once, one after another, hold
// exactly what each round sent.
TEST_F(RawData, BackToBackMidSizeListsRoundTripWhole) {
  constexpr uint64_t kBase = 0x10000 * 5 + 3;
  constexpr size_t kEntry = (2 << 20) + 4099;  // neither page- nor share-aligned
  // Each round sends other bytes than the round before it.
  std::vector<std::vector<uint8_t>> patterns;
  for (uint8_t seed = 0; seed < 3; ++seed) patterns.push_back(pattern(kEntry, static_cast<uint8_t>(50 * seed + 1)));
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::vector<uint8_t>& first = patterns[round % 3];
    const std::vector<uint8_t>& second = patterns[(round + 1) % 3];
    std::vector<zunta_raw_data_t> writes = {{0, 0, kBase, kEntry, const_cast<uint8_t*>(first.data())},
                                            {0, 0, kBase + kEntry, kEntry, const_cast<uint8_t*>(second.data())}};
    zunta_raw_data_list_s write_list{writes.size(), writes.data()};
    ASSERT_EQ(zunta_set_raw_data(ctx_, &write_list, false, 0, nullptr), ZUNTA_SUCCESS);
    std::vector<uint8_t> got_first(kEntry, 0xEE), got_second(kEntry, 0xEE);
    std::vector<zunta_raw_data_t> reads = {{0, 0, kBase, kEntry, got_first.data()},
                                           {0, 0, kBase + kEntry, kEntry, got_second.data()}};
    zunta_raw_data_list_s read_list{reads.size(), reads.data()};
    ASSERT_EQ(zunta_get_raw_data(ctx_, &read_list, false, 0, nullptr), ZUNTA_SUCCESS);
    EXPECT_TRUE(got_first == first);
    EXPECT_TRUE(got_second == second);
  }
}

TEST_F(RawData, UnwrittenMemoryReadsZeroAndStaysSparse) {
  std::vector<uint8_t> out(1 << 20, 0xEE);
  zunta_raw_data_t read{3, 0, 0x7000'0000'0000ull, out.size(), out.data()};
  zunta_raw_data_list_s list{1, &read};
  ASSERT_EQ(zunta_get_raw_data(ctx_, &list, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
  EXPECT_EQ(zunta_sim_memory_pages(3), 0u);

  uint8_t one = 1;
  ASSERT_EQ(zunta_sim_write_memory(3, 0x7000'0000'0000ull + 12345, &one, 1), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_sim_memory_pages(3), 1u);
}

TEST_F(RawData, RefusesBadEntries) {
  uint8_t byte = 0;
  zunta_raw_data_t wraps{0, 0, UINT64_MAX, 2, &byte};
  zunta_raw_data_list_s list{1, &wraps};
  EXPECT_EQ(zunta_set_raw_data(ctx_, &list, false, 0, nullptr), ZUNTA_ERROR_INVALID_ARGUMENT);
  zunta_raw_data_t no_buffer{0, 0, 0, 4, nullptr};
  list.entries = &no_buffer;
  EXPECT_EQ(zunta_set_raw_data(ctx_, &list, false, 0, nullptr), ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zunta_set_raw_data(ctx_, nullptr, false, 0, nullptr), ZUNTA_ERROR_INVALID_ARGUMENT);
  zunta_raw_data_t fine{0, 0, 0, 1, &byte};
  list.entries = &fine;
  EXPECT_EQ(zunta_set_raw_data(ctx_, &list, true, kQueues, nullptr), ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zunta_set_raw_data(reinterpret_cast<zunta_context_t>(&byte), &list, false, 0, nullptr),
            ZUNTA_ERROR_INVALID_HANDLE);
}

TEST(RawDataSessions, ADistributedSessionOnlyReachesItsNodes) {
  ASSERT_EQ(zunta_sim_reset(), ZUNTA_SUCCESS);
  const uint32_t nodes[] = {1};
  zunta_context_t ctx = zunta_create_dist("program.dbn", nullptr, nullptr, 0, 2, 8, 1, nodes);
  ASSERT_NE(ctx, nullptr);
  uint8_t byte = 5;
  zunta_raw_data_t entry{0, 0, 0, 1, &byte};
  zunta_raw_data_list_s list{1, &entry};
  EXPECT_EQ(zunta_set_raw_data(ctx, &list, false, 0, nullptr), ZUNTA_ERROR_NOT_RESIDENT);
  entry.vsnode_id = 1;
  EXPECT_EQ(zunta_set_raw_data(ctx, &list, false, 0, nullptr), ZUNTA_SUCCESS);
  uint64_t resident = 0;
  ASSERT_EQ(zunta_sim_session(ctx, nullptr, nullptr, &resident), ZUNTA_SUCCESS);
  EXPECT_EQ(resident, 1u);
  EXPECT_EQ(zunta_destroy(ctx), ZUNTA_SUCCESS);
}

using MemObjects = SimTest;

TEST_F(MemObjects, GetDistinctAlignedRangesThatShareRawDataBytes) {
  zunta_mem_t a = nullptr, b = nullptr, host = nullptr;
  ASSERT_EQ(zunta_mem_alloc(3 << 20, 0, 2, 1, 1, &a), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_mem_alloc(4096, 0, 1, 1, 1, &b), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_mem_alloc(4096, 0, 3, 0, -1, &host), ZUNTA_SUCCESS);
  uint64_t va = 0, vb = 0, vh = 0;
  ASSERT_EQ(zunta_mem_get_addr(a, &va), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_mem_get_addr(b, &vb), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_mem_get_addr(host, &vh), ZUNTA_SUCCESS);
  EXPECT_EQ(va % (2 << 20), 0u);
  EXPECT_EQ(vb % (2 << 20), 0u);
  EXPECT_GE(vb, va + (3 << 20));
  EXPECT_GE(vh, vb + 4096);

  // Bytes written into the object are the bytes raw data sees at its address.
  std::vector<uint8_t> data = pattern(1000, 3);
  ASSERT_EQ(zunta_mem_set_from_mem_area(a, data.data(), data.size(), 0, (2 << 20) + 5), ZUNTA_SUCCESS);
  std::vector<uint8_t> out(data.size());
  zunta_raw_data_t read{1, 0, va + (2 << 20) + 5, out.size(), out.data()};
  zunta_raw_data_list_s list{1, &read};
  ASSERT_EQ(zunta_get_raw_data(ctx_, &list, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(out, data);

  // And the other way round.
  std::vector<uint8_t> more = pattern(64, 42), back(64);
  zunta_raw_data_t write{1, 0, vb + 100, more.size(), more.data()};
  list.entries = &write;
  ASSERT_EQ(zunta_set_raw_data(ctx_, &list, false, 0, nullptr), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_mem_get_to_mem_area(b, back.data(), back.size(), 100, 0), ZUNTA_SUCCESS);
  EXPECT_EQ(back, more);

  // Object addresses are unique, so the node an access names does not matter.
  std::vector<uint8_t> other_node(data.size());
  ASSERT_EQ(zunta_sim_read_memory(7, va + (2 << 20) + 5, other_node.data(), other_node.size()), ZUNTA_SUCCESS);
  EXPECT_EQ(other_node, data);
  ASSERT_EQ(zunta_mem_set_from_mem_area(host, data.data(), 8, 0, 0), ZUNTA_SUCCESS);
  uint8_t first = 0;
  ASSERT_EQ(zunta_sim_read_memory(0, vh, &first, 1), ZUNTA_SUCCESS);
  EXPECT_EQ(first, data[0]);

  EXPECT_EQ(zunta_mem_free(a), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_mem_free(a), ZUNTA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(zunta_mem_free(b), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_mem_free(host), ZUNTA_SUCCESS);
}

TEST_F(MemObjects, CopiesStayInsideTheObject) {
  zunta_mem_t m = nullptr;
  ASSERT_EQ(zunta_mem_alloc(100, 0, 1, 1, 0, &m), ZUNTA_SUCCESS);
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(zunta_mem_set_from_mem_area(m, buf.data(), 64, 0, 36), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_mem_set_from_mem_area(m, buf.data(), 64, 0, 37), ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zunta_mem_get_to_mem_area(m, buf.data(), 1, 100, 0), ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zunta_mem_get_to_mem_area(m, buf.data(), 2, UINT64_MAX, 0), ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zunta_mem_alloc(1ull << 50, 0, 1, 1, 0, &m), ZUNTA_ERROR_OUT_OF_MEMORY);
}

TEST_F(MemObjects, LvusetRepliesWithinTheirCapacity) {
  qv_lvuset_request_s request{};
  qv_lvuset_reply_s reply;
  request.num_vsnodes = 3;
  ASSERT_EQ(qv_create_lvuset(&request, &reply), ZUNTA_SUCCESS);
  ASSERT_EQ(reply.num_entries, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reply.entries[i].device_index, i);
  request.num_vsnodes = 200;
  ASSERT_EQ(qv_create_lvuset(&request, &reply), ZUNTA_SUCCESS);
  EXPECT_EQ(reply.num_entries, QV_LVUSET_MAX_ENTRIES);
}

}  // namespace
}  // namespace zunta_sim_test

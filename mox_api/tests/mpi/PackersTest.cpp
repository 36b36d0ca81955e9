// The payload packers against MPI_Unpack, in a singleton MPI process (a
// child per test: MPI is initialised once per process).
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kivo/mox_api/MPIUtil"
#include "testing/support/ChildProcess.h"

namespace kivo::mox_api::test {
namespace {

// Runs `body` in a child with singleton MPI; the child's failures come back
// in its output.
void with_mpi(const std::function<void()>& body) {
  qv::testing::ChildResult r = qv::testing::RunInChild([&] {
    int provided = 0;
    MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
    body();
    MPI_Finalize();
    std::exit(::testing::Test::HasFailure() ? 3 : 0);
  });
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Reads a packed payload back as a follower does.
class Unpacker {
 public:
  explicit Unpacker(const PackedPayload& packed) : packed_(packed) {}
  int next_int() {
    int value = 0;
    unpack(&value, 1, MPI_INT);
    return value;
  }
  std::vector<std::byte> next_bytes(int count, MPI_Datatype type = MPI_BYTE) {
    std::vector<std::byte> out(static_cast<size_t>(count));
    unpack(out.data(), count, type);
    return out;
  }
  bool at_end() const { return position_ == packed_.first; }

 private:
  void unpack(void* out, int count, MPI_Datatype type) {
    MPI_Unpack(packed_.second.get(), packed_.first, &position_, out, count, type, MPI_COMM_WORLD);
  }
  const PackedPayload& packed_;
  int position_ = 0;
};

std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Packers, EmptyMapIsOneCount) {
  with_mpi([] {
    int int_size = 0;
    MPI_Pack_size(1, MPI_INT, MPI_COMM_WORLD, &int_size);
    qv::Result<PackedPayload> packed = serialize_tensors({}, 1);
    ASSERT_TRUE(packed.is_ok());
    EXPECT_EQ(packed->first, int_size);
    Unpacker in(*packed);
    EXPECT_EQ(in.next_int(), 0);
    EXPECT_TRUE(in.at_end());
  });
}

TEST(Packers, TensorsRoundTrip) {
  with_mpi([] {
    const uint64_t shape[] = {2, 3};
    auto layout = runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
    std::vector<std::byte> data(6);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i + 1);
    qv::Result<PackedPayload> packed = serialize_tensors({{"in0", {layout, data.data()}}}, 77);
    ASSERT_TRUE(packed.is_ok());
    Unpacker in(*packed);
    EXPECT_EQ(in.next_int(), 1);
    std::vector<std::byte> record_bytes = in.next_bytes(sizeof(TensorRecord));
    TensorRecord record;
    std::memcpy(&record, record_bytes.data(), sizeof record);
    EXPECT_EQ(record.checkpoint_id, 77u);
    EXPECT_EQ(field_text(record.name), "in0");
    EXPECT_EQ(record.dims[0], 2);
    EXPECT_EQ(record.dims[1], 3);
    EXPECT_EQ(record.dims[2], -1);
    EXPECT_EQ(record.dim_count, 0u);
    EXPECT_EQ(in.next_bytes(6), data);
    EXPECT_TRUE(in.at_end());
  });
}

// The one entry of a packed name-value payload: its name and value.
template <typename Value>
std::pair<std::string, Value> single_entry(const PackedPayload& packed) {
  Unpacker in(packed);
  EXPECT_EQ(in.next_int(), 1);
  const int length = in.next_int();
  std::string name = text_of(in.next_bytes(length, MPI_CHAR));
  Value value{};
  std::memcpy(&value, in.next_bytes(sizeof(Value)).data(), sizeof(Value));
  EXPECT_TRUE(in.at_end());
  return {name, value};
}

TEST(Packers, NamedValuesRoundTrip) {
  with_mpi([] {
    qv::Result<PackedPayload> attributes = serialize_host_attributes({{"seed", -5}});
    ASSERT_TRUE(attributes.is_ok());
    EXPECT_EQ(single_entry<int64_t>(*attributes), std::make_pair(std::string("seed"), int64_t{-5}));
    // An all-ones 64-bit argin is -1, which fits; its low 32 bits travel.
    qv::Result<PackedPayload> argins = serialize_argins({{"n", ~uint64_t{0}}});
    ASSERT_TRUE(argins.is_ok());
    EXPECT_EQ(single_entry<uint32_t>(*argins), std::make_pair(std::string("n"), 0xFFFFFFFFu));
  });
}

TEST(Packers, RefusesWhatTheFollowerCannotRead) {
  with_mpi([] {
    const uint64_t small[] = {4};
    const std::vector<uint64_t> eleven(11, 1);
    const uint64_t huge[] = {uint64_t{1} << 31};
    auto layout = [](qv::span<const uint64_t> shape) {
      return runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
    };
    std::byte data[4] = {};
    EXPECT_FALSE(serialize_tensors({{"x", {layout(small), nullptr}}}, 1).is_ok()) << "null data";
    EXPECT_FALSE(serialize_tensors({{"x", {layout(eleven), data}}}, 1).is_ok()) << "eleven dimensions";
    EXPECT_FALSE(serialize_tensors({{std::string(256, 'x'), {layout(small), data}}}, 1).is_ok()) << "long name";
    EXPECT_FALSE(serialize_tensors({{"x", {layout(huge), data}}}, 1).is_ok()) << "2^31 bytes";
    EXPECT_FALSE(serialize_tensors({{"x", {nullptr, data}}}, 1).is_ok()) << "no layout";
    EXPECT_FALSE(serialize_argins({{"a", uint64_t{1} << 32}}).is_ok()) << "argin 2^32";
    EXPECT_FALSE(serialize_argins({{"a", static_cast<uint64_t>(int64_t{-1} << 31) - 1}}).is_ok())
        << "argin below -2^31";
    EXPECT_TRUE(serialize_argins({{"a", static_cast<uint64_t>(int64_t{-1} << 31)}}).is_ok()) << "argin -2^31";
    EXPECT_TRUE(serialize_argins({{"a", 0xFFFFFFFFu}}).is_ok()) << "argin 2^32 - 1";
  });
}

// One 8-bit input of `bytes` bytes, all `fill`.
qv::Result<PackedPayload> pack_filled(size_t bytes, uint8_t fill) {
  const uint64_t shape[] = {bytes};
  auto layout = runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
  std::vector<std::byte> data(bytes, std::byte{fill});
  return serialize_tensors({{"big", {layout, data.data()}}}, 1);
}

// Whether the input behind the header holds only `fill`.
bool holds_only(const PackedPayload& packed, size_t bytes, uint8_t fill) {
  Unpacker in(packed);
  if (in.next_int() != 1) return false;
  (void)in.next_bytes(sizeof(TensorRecord));
  const std::vector<std::byte> data = in.next_bytes(static_cast<int>(bytes));
  return in.at_end() && std::all_of(data.begin(), data.end(), [&](std::byte b) { return b == std::byte{fill}; });
}

// Large buffers go back to a pool when dropped: the next payload that fits
// is packed into one, whole, while buffers still owned are left alone.
TEST(Packers, DroppedLargeBuffersAreReusedWhole) {
  with_mpi([] {
    constexpr size_t kLarge = size_t{3} << 20;
    qv::Result<PackedPayload> first = pack_filled(kLarge, 0x11);
    qv::Result<PackedPayload> kept = pack_filled(kLarge, 0x22);
    ASSERT_TRUE(first.is_ok() && kept.is_ok());
    const std::byte* first_buffer = first->second.get();
    first = qv::Error("dropped");
    qv::Result<PackedPayload> smaller = pack_filled(kLarge - 4096, 0x33);
    ASSERT_TRUE(smaller.is_ok());
    EXPECT_EQ(smaller->second.get(), first_buffer);
    EXPECT_TRUE(holds_only(*smaller, kLarge - 4096, 0x33));
    EXPECT_TRUE(holds_only(*kept, kLarge, 0x22));
    // Owners on several threads take and drop buffers at once.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (uint8_t t = 1; t <= 4; ++t) {
      threads.emplace_back([t, &wrong] {
        for (int round = 0; round < 8; ++round) {
          qv::Result<PackedPayload> own = pack_filled(kLarge + t * 4096, t);
          if (!own.is_ok() || !holds_only(*own, kLarge + t * 4096, t)) ++wrong;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // A buffer of new[] may be handed over: it is deleted, never pooled.
    PackedPayload handed{4, std::unique_ptr<std::byte[]>(new std::byte[4])};
    EXPECT_EQ(payload_span(handed).size(), 4u);
  });
}

// Every byte of a payload as MPI_Pack lays it out, whichever way the inputs'
// data is copied: sizes on both sides of the cutoff for large inputs, at
// every alignment that the 4-byte count and the 360-byte records leave,
// into pooled buffers that earlier, larger or smaller, payloads left behind.
TEST(Packers, InputsOfAnySizeArePackedAsMpiPackDoes) {
  with_mpi([] {
    constexpr size_t kMiB = size_t{1} << 20;
    const std::vector<std::vector<size_t>> payloads = {
        {kMiB - 1, 1, kMiB, kMiB + 13}, {3 * kMiB + 63, 65}, {kMiB + 1, 2 * kMiB - 7, 64, kMiB}, {5 * kMiB}, {kMiB + 3},
    };
    uint8_t seed = 1;
    for (const std::vector<size_t>& sizes : payloads) {
      std::vector<std::vector<std::byte>> data;
      std::unordered_map<std::string, UserTensor> inputs;
      for (size_t size : sizes) {
        std::vector<std::byte>& bytes = data.emplace_back(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = std::byte(static_cast<uint8_t>((i * 131 + seed) % 251));
        const uint64_t shape[] = {size};
        auto layout = runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
        inputs.emplace("in" + std::to_string(data.size()), UserTensor{layout, bytes.data()});
        ++seed;
      }
      qv::Result<PackedPayload> packed = serialize_tensors(inputs, 9);
      ASSERT_TRUE(packed.is_ok());
      // The same inputs through MPI_Pack, in the map's order.
      std::vector<std::byte> expected(static_cast<size_t>(packed->first));
      int position = 0;
      const auto pack = [&](const void* from, int count, MPI_Datatype type) {
        MPI_Pack(from, count, type, expected.data(), static_cast<int>(expected.size()), &position, MPI_COMM_WORLD);
      };
      const int count = static_cast<int>(inputs.size());
      pack(&count, 1, MPI_INT);
      for (const auto& [name, tensor] : inputs) {
        qv::Result<TensorRecord> record = TensorRecord::make(9, name, *tensor.first);
        ASSERT_TRUE(record.is_ok());
        pack(&*record, sizeof(TensorRecord), MPI_BYTE);
        pack(tensor.second, static_cast<int>(tensor.first->byte_size()), MPI_BYTE);
      }
      ASSERT_EQ(position, packed->first);
      EXPECT_EQ(std::memcmp(packed->second.get(), expected.data(), expected.size()), 0)
          << "payload of " << sizes.size() << " inputs, the first of " << sizes[0] << " bytes";
    }
  });
}

TEST(Packers, RefuseWithoutMpi) {
  qv::testing::ChildResult r = qv::testing::RunInChild([] {
    std::exit(serialize_host_attributes({}).is_ok() ? 3 : 0);
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace kivo::mox_api::test

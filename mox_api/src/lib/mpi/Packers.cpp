// The payload packers: inputs of a run, host attributes and argins as MPI
// packed buffers that the followers unpack in the same order.
#include <mpi.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "kivo/mox_api/MPIUtil"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/utils/Mutex"

namespace kivo::mox_api {
namespace {

constexpr int64_t kMaxPayload = std::numeric_limits<int32_t>::max();

// The communicator whose packed format the followers read: the job's own
// once it exists, else the world's (the same format in one job).
MPI_Comm pack_comm() {
  const MPI_Comm job = std::atomic_ref<int>(mpi_util::MPI_COMM_LEADER_FOLLOWER).load(std::memory_order_acquire);
  return job != 0 ? job : MPI_COMM_WORLD;
}

qv::Result<void> require_mpi() {
  int initialized = 0;
  int finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  if (initialized == 0 || finalized != 0) return qv::Error("Packing a payload needs MPI to be initialised");
  return {};
}

// Sums pack sizes and refuses a payload that one MPI message cannot carry.
class PackSize {
 public:
  void add(int64_t count, MPI_Datatype type) {
    int size = 0;
    if (count > kMaxPayload) {
      total_ = kMaxPayload + 1;
      return;
    }
    MPI_Pack_size(static_cast<int>(count), type, pack_comm(), &size);
    total_ += size;
  }
  qv::Result<int32_t> total() const {
    if (total_ > kMaxPayload) return qv::Error("A payload of 2^31 bytes or more cannot be sent");
    return static_cast<int32_t>(total_);
  }

 private:
  int64_t total_ = 0;
};

// A large payload is a fresh mapping whenever the allocator maps it anew
// (always above 32 MiB): asking for huge pages before the first write
// halves the page faults that packing pays. Only a hint; refusal is fine.
void prefer_huge_pages(std::byte* buffer, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Below this, the data of an input is packed by MPI_Pack itself: the copy
// stays in the caches, where the broadcast that follows finds it.
constexpr int64_t kStreamedData = int64_t{1} << 20;

// Copies `size` bytes with stores that bypass the caches. The C library's
// copy keeps them for sizes below its idea of the last-level cache, which
// virtual machines report as the whole socket's: a payload of many MiB then
// first reads every destination line it is about to overwrite, and evicts
// the data it is copying from.
void stream_copy(std::byte* to, const std::byte* from, size_t size) {
#if defined(__SSE2__)
  constexpr size_t kLine = 64;
  const size_t head = (kLine - reinterpret_cast<uintptr_t>(to) % kLine) % kLine;
  if (size < head + kLine) {
    std::memcpy(to, from, size);
    return;
  }
  std::memcpy(to, from, head);
  to += head;
  from += head;
  size -= head;
  const size_t lines = size - size % kLine;
  for (size_t i = 0; i < lines; i += kLine) {
    const auto* in = reinterpret_cast<const __m128i*>(from + i);
    auto* out = reinterpret_cast<__m128i*>(to + i);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  // The streamed lines are visible to the broadcast's readers only after the fence.
  _mm_sfence();
  std::memcpy(to + lines, from + lines, size - lines);
#else
  std::memcpy(to, from, size);
#endif
}

// How many bytes MPI packs `count` MPI_BYTE elements into: the count itself
// wherever MPI_BYTE is packed as it is, which the streamed copy relies on.
int64_t packed_bytes(int count) {
  int size = 0;
  MPI_Pack_size(count, MPI_BYTE, pack_comm(), &size);
  return size;
}

}  // namespace

// Large packed buffers that their owners dropped, kept mapped for the next
// payload: faulting in fresh pages costs about as much as packing into them,
// and runs send the same sizes again and again. Small buffers are the
// allocator's, which reuses them well by itself.
class PayloadPool {
 public:
  static PayloadPool& instance() {
    static PayloadPool& pool = *new PayloadPool();  // never destroyed: owners may drop buffers at exit
    return pool;
  }

  PackedBuffer take(size_t size) {
    if (size < kSmallestPooled) return PackedBuffer(new std::byte[size]);
    if (std::optional<Idle> kept = take_idle(size)) {
      ASAN_UNPOISON_MEMORY_REGION(kept->bytes, kept->capacity);
      return PackedBuffer(kept->bytes, PayloadRelease(kept->capacity));
    }
    auto* bytes = new std::byte[size];
    prefer_huge_pages(bytes, size);
    return PackedBuffer(bytes, PayloadRelease(size));
  }

  void give_back(std::byte* bytes, size_t capacity) {
    {
      runtime::LockGuard<std::vector<Idle>> idle = idle_.lock();
      if (capacity <= kLargestPooled && idle->size() < kIdleBuffers) {
        // Poisoned while idle, so a use after release still shows.
        ASAN_POISON_MEMORY_REGION(bytes, capacity);
        idle->push_back({bytes, capacity});
        return;
      }
    }
    delete[] bytes;
  }

 private:
  static constexpr size_t kSmallestPooled = size_t{1} << 20;
  static constexpr size_t kLargestPooled = size_t{256} << 20;
  static constexpr size_t kIdleBuffers = 2;

  struct Idle {
    std::byte* bytes;
    size_t capacity;
  };

  // The smallest idle buffer that holds `size` bytes.
  std::optional<Idle> take_idle(size_t size) {
    runtime::LockGuard<std::vector<Idle>> idle = idle_.lock();
    auto best = idle->end();
    for (auto it = idle->begin(); it != idle->end(); ++it) {
      if (it->capacity >= size && (best == idle->end() || it->capacity < best->capacity)) best = it;
    }
    if (best == idle->end()) return std::nullopt;
    const Idle kept = *best;
    idle->erase(best);
    return kept;
  }

  runtime::Mutex<std::vector<Idle>> idle_;
};

void PayloadRelease::operator()(std::byte* buffer) const {
  if (buffer == nullptr) return;
  if (pooled_capacity_ == 0) {
    delete[] buffer;
  } else {
    PayloadPool::instance().give_back(buffer, pooled_capacity_);
  }
}

namespace {

// Packs into one buffer and checks that it filled what was sized. The buffer
// is not zero-filled first: the check proves that every byte was packed.
class Packer {
 public:
  explicit Packer(int32_t size) : size_(size), buffer_(PayloadPool::instance().take(static_cast<size_t>(size))) {}

  void add(const void* data, int count, MPI_Datatype type) {
    MPI_Pack(data, count, type, buffer_.get(), size_, &position_, pack_comm());
  }
  void add_int(int value) { add(&value, 1, MPI_INT); }

  // Raw bytes: MPI_BYTE is never converted, so packing many of them is a
  // copy, done here without the caches when MPI packs them unchanged.
  void add_bytes(const std::byte* data, int count) {
    if (count < kStreamedData || packed_bytes(count) != count || size_ - position_ < count) {
      return add(data, count, MPI_BYTE);
    }
    stream_copy(buffer_.get() + position_, data, static_cast<size_t>(count));
    position_ += count;
  }

  PackedPayload finish(std::string_view mismatch_message) {
    if (position_ != size_) log_internal::throw_error(mismatch_message);
    return {size_, std::move(buffer_)};
  }

 private:
  int32_t size_;
  PackedBuffer buffer_;
  int position_ = 0;
};

// One input of a run: its record, and the data behind it.
struct PackedInput {
  TensorRecord record;
  const std::byte* data;
  int64_t bytes;
};

qv::Result<PackedInput> describe_input(const std::string& name, const UserTensor& tensor, uint64_t checkpoint_id) {
  const auto& [layout, data] = tensor;
  if (!layout) return qv::Error("Input {} has no layout", name);
  const uint64_t bytes = layout->byte_size();
  if (bytes > static_cast<uint64_t>(kMaxPayload)) {
    return qv::Error("Input {} has {} bytes; a payload of 2^31 bytes or more cannot be sent", name, bytes);
  }
  if (data == nullptr && bytes != 0) return qv::Error("Input {} has {} bytes but no data", name, bytes);
  qv::Result<TensorRecord> record = TensorRecord::make(checkpoint_id, name, *layout);
  if (!record.is_ok()) return std::move(record).take_error();
  return PackedInput{*record, data, static_cast<int64_t>(bytes)};
}

// Argins are 32-bit: unsigned up to 2^32 - 1, or negative down to -2^31 in
// two's complement.
qv::Result<uint32_t> argin_word(const std::string& name, runtime::KivoArgin value) {
  const auto as_signed = static_cast<int64_t>(value);
  const bool fits = value <= std::numeric_limits<uint32_t>::max() ||
                    (as_signed < 0 && as_signed >= std::numeric_limits<int32_t>::min());
  if (!fits) return qv::Error("Argin {} has the value {}, which does not fit in 32 bits", name, value);
  return static_cast<uint32_t>(value);
}

// The host-attribute and argin form: count, then per entry the name's
// length, the name and `value_bytes` bytes of value.
template <typename Map, typename Value>
qv::Result<PackedPayload> pack_named_values(const Map& entries, const std::vector<Value>& values,
                                            std::string_view mismatch_message) {
  if (auto ready = require_mpi(); !ready.is_ok()) return std::move(ready).take_error();
  PackSize sizing;
  sizing.add(1, MPI_INT);
  for (const auto& [name, unused] : entries) {
    sizing.add(1, MPI_INT);
    sizing.add(static_cast<int64_t>(name.size()), MPI_CHAR);
    sizing.add(sizeof(Value), MPI_BYTE);
  }
  qv::Result<int32_t> total = sizing.total();
  if (!total.is_ok()) return std::move(total).take_error();
  Packer packer(*total);
  packer.add_int(static_cast<int>(entries.size()));
  size_t i = 0;
  for (const auto& [name, unused] : entries) {
    packer.add_int(static_cast<int>(name.size()));
    packer.add(name.data(), static_cast<int>(name.size()), MPI_CHAR);
    packer.add(&values[i++], sizeof(Value), MPI_BYTE);
  }
  return packer.finish(mismatch_message);
}

}  // namespace

qv::Result<PackedPayload> serialize_tensors(const std::unordered_map<std::string, UserTensor>& inputs,
                                            uint64_t checkpoint_id) {
  if (auto ready = require_mpi(); !ready.is_ok()) return std::move(ready).take_error();
  std::vector<PackedInput> described;
  described.reserve(inputs.size());
  PackSize sizing;
  sizing.add(1, MPI_INT);
  for (const auto& [name, tensor] : inputs) {
    qv::Result<PackedInput> input = describe_input(name, tensor, checkpoint_id);
    if (!input.is_ok()) return std::move(input).take_error();
    sizing.add(sizeof(TensorRecord), MPI_BYTE);
    sizing.add(input->bytes, MPI_BYTE);
    described.push_back(*input);
  }
  qv::Result<int32_t> total = sizing.total();
  if (!total.is_ok()) return std::move(total).take_error();
  Packer packer(*total);
  packer.add_int(static_cast<int>(described.size()));
  for (const PackedInput& input : described) {
    packer.add(&input.record, sizeof(TensorRecord), MPI_BYTE);
    packer.add_bytes(input.data, static_cast<int>(input.bytes));
  }
  return packer.finish(
      "The size reserved for the mpi pack is different from how much was actually stored in the pack. This "
      "shouldn't happen, and it means there's a bug with the mpi packing code in serialize_tensors. Report to #kivo");
}

qv::Result<PackedPayload> serialize_host_attributes(const std::unordered_map<std::string, int64_t>& attributes) {
  std::vector<int64_t> values;
  values.reserve(attributes.size());
  for (const auto& [name, value] : attributes) values.push_back(value);
  return pack_named_values(attributes, values, "MPI pack size mismatch in serialize_host_attributes. Report to #kivo");
}

qv::Result<PackedPayload> serialize_argins(const std::unordered_map<std::string, runtime::KivoArgin>& argins) {
  std::vector<uint32_t> values;
  values.reserve(argins.size());
  for (const auto& [name, value] : argins) {
    qv::Result<uint32_t> word = argin_word(name, value);
    if (!word.is_ok()) return std::move(word).take_error();
    values.push_back(*word);
  }
  return pack_named_values(argins, values, "MPI pack size mismatch in serialize_argins. Report to #kivo");
}

}  // namespace kivo::mox_api

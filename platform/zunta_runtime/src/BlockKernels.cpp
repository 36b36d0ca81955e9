#include "platform/zunta_runtime/src/BlockKernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/zunta_runtime/src/Memory.h"

namespace zunta_sim {
namespace {

constexpr uint64_t kBlockBytes = 512;
constexpr uint64_t kWordBytes = 8;
// Sums are made in host buffers: a symbol size a program claims must not
// make the simulator allocate without bound.
constexpr uint64_t kMaxAddBytes = uint64_t{64} << 20;

// One tensor of an instruction with the address its argins give it.
struct BoundTensor {
  const AddressArgin* argin = nullptr;
  uint64_t address = 0;
  uint64_t bytes = 0;  // streams: their length in blocks times 512; else 8
};

// An argin the instruction does not have reads as 0.
uint32_t value_of(const std::vector<zunta_sim_argin_s>& argins, uint32_t id) {
  auto it = std::lower_bound(argins.begin(), argins.end(), id,
                             [](const zunta_sim_argin_s& a, uint32_t wanted) { return a.id < wanted; });
  return it != argins.end() && it->id == id ? it->value : 0;
}

bool is_stream(const AddressArgin& a) { return a.role == BlockRole::kHbmStream || a.role == BlockRole::kDdrStream; }

bool is_add_operand(const AddressArgin& a) { return a.role == BlockRole::kAddend || a.role == BlockRole::kSum; }

uint64_t bytes_of(const AddressArgin& a, const std::vector<zunta_sim_argin_s>& argins) {
  if (is_stream(a)) return uint64_t{value_of(argins, a.length_argin)} * kBlockBytes;
  return is_add_operand(a) ? a.bytes : kWordBytes;
}

// The instruction's tensors; false when one's range wraps around or lies
// outside the device's memory.
bool bind(const BlockProgram& program, const std::vector<zunta_sim_argin_s>& argins, std::vector<BoundTensor>& out) {
  for (const zunta_sim_argin_s& a : argins) {
    auto found = program.addresses.find(a.id);
    if (found == program.addresses.end()) continue;
    const AddressArgin& t = found->second;
    BoundTensor bound{&t, uint64_t{a.value} | (uint64_t{value_of(argins, t.hi_argin)} << 32), bytes_of(t, argins)};
    if (!DeviceMemory::valid_range(bound.address, bound.bytes) || !DeviceMemory::valid_node(t.vsnode)) return false;
    // Like a device's memory fault: a kernel reaches only the program's
    // segments and the device's memory objects.
    if (bound.bytes != 0 && !program.within_memory(bound.address, bound.bytes) &&
        !device_memory().within_object(bound.address, bound.bytes)) {
      return false;
    }
    out.push_back(bound);
  }
  return true;
}

// Each stream goes from the side it reads to the side it writes. An
// instruction naming no stream fails: a copy that moved nothing must not pass
// for a swap.
bool copy_streams(const std::vector<BoundTensor>& tensors, const BlockRun& run) {
  std::map<StreamKey, std::pair<const BoundTensor*, const BoundTensor*>> sides;  // read, written
  for (const BoundTensor& t : tensors) {
    if (!is_stream(*t.argin)) continue;
    auto& [read, written] = sides[t.argin->key];
    const BoundTensor*& side = t.argin->written ? written : read;
    if (side != nullptr) return false;
    side = &t;
  }
  if (sides.empty()) return false;
  for (const auto& [key, ends] : sides) {
    const auto [from, to] = ends;
    if (from == nullptr || to == nullptr) return false;
    if (!device_memory().copy(from->argin->vsnode, from->address, to->argin->vsnode, to->address, from->bytes,
                              run.bypass_cache)) {
      return false;
    }
  }
  return true;
}

const BoundTensor* only(const std::vector<BoundTensor>& tensors, BlockRole role) {
  const BoundTensor* found = nullptr;
  for (const BoundTensor& t : tensors) {
    if (t.argin->role != role) continue;
    if (found != nullptr) return nullptr;
    found = &t;
  }
  return found;
}

// The node's 8-byte fill value over every HBM stream.
bool fill_streams(const std::vector<BoundTensor>& tensors) {
  const BoundTensor* value = only(tensors, BlockRole::kFillValue);
  if (value == nullptr) return false;
  uint64_t pattern = 0;
  device_memory().read(value->argin->vsnode, value->address, &pattern, sizeof(pattern));
  for (const BoundTensor& t : tensors) {
    if (t.argin->role == BlockRole::kHbmStream && !device_memory().fill(t.argin->vsnode, t.address, t.bytes, pattern)) {
      return false;
    }
  }
  return true;
}

// The 64-bit words of every HBM stream added into the node's checksum; the
// first instruction of a run that writes a checksum starts it from 0.
bool checksum_streams(const std::vector<BoundTensor>& tensors, BlockRun& run) {
  const BoundTensor* result = only(tensors, BlockRole::kChecksum);
  if (result == nullptr) return false;
  uint64_t sum = 0;
  for (const BoundTensor& t : tensors) {
    if (t.argin->role == BlockRole::kHbmStream) sum += device_memory().sum_words(t.argin->vsnode, t.address, t.bytes);
  }
  const uint32_t node = result->argin->vsnode;
  uint64_t total = 0;
  if (!run.started_checksums.insert({node, result->address}).second) {
    device_memory().read(node, result->address, &total, sizeof(total));
  }
  total += sum;
  return device_memory().write(node, result->address, &total, sizeof(total));
}

// The operands of one "add_f32" instruction.
struct AddOperands {
  std::vector<const BoundTensor*> addends;
  std::vector<const BoundTensor*> sums;
  uint64_t longest_sum = 0;  // bytes
};

bool overlap(const BoundTensor& a, const BoundTensor& b) {
  return a.address < b.address + b.bytes && b.address < a.address + a.bytes;
}

// True when a sum reaches bytes of another operand at a different offset
// (nodes ignored: only a false alarm can come of that). Element i of each
// operand then no longer depends on element i of the others alone.
bool sums_overlap_shifted(const AddOperands& ops) {
  for (const BoundTensor* sum : ops.sums) {
    for (const auto* list : {&ops.addends, &ops.sums}) {
      for (const BoundTensor* other : *list) {
        if (other != sum && other->address != sum->address && overlap(*sum, *other)) return true;
      }
    }
  }
  return false;
}

// Everything read whole into host buffers before any sum is written; false
// when a sum could not be written whole.
bool add_whole(const AddOperands& ops) {
  std::vector<std::vector<float>> addends;
  for (const BoundTensor* t : ops.addends) {
    addends.emplace_back(t->bytes / sizeof(float));
    device_memory().read(t->argin->vsnode, t->address, addends.back().data(), addends.back().size() * sizeof(float));
  }
  for (const BoundTensor* t : ops.sums) {
    std::vector<float> sum(t->bytes / sizeof(float), 0.0f);
    for (const std::vector<float>& addend : addends) {
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += addend[i];
    }
    if (!device_memory().write(t->argin->vsnode, t->address, sum.data(), sum.size() * sizeof(float))) return false;
  }
  return true;
}

// True when every operand starts on a float boundary: no element then lies
// across two device pages.
bool floats_aligned(const AddOperands& ops) {
  for (const auto* list : {&ops.addends, &ops.sums}) {
    for (const BoundTensor* t : *list) {
      if (t->address % sizeof(float) != 0) return false;
    }
  }
  return true;
}

// Elements from element `at` on, at most `left`, before any operand reaches
// the end of a device page.
uint64_t elements_within_pages(const AddOperands& ops, uint64_t at, uint64_t left) {
  for (const auto* list : {&ops.addends, &ops.sums}) {
    for (const BoundTensor* t : *list) {
      const uint64_t offset = (t->address + at * sizeof(float)) & (kPageSize - 1);
      left = std::min(left, (kPageSize - offset) / sizeof(float));
    }
  }
  return left;
}

constexpr uint64_t kAddBlock = 256;

// total[i] += the i-th float at `bytes`, over one whole block: a loop of a
// fixed count, which the compiler turns into vector adds (a count only known
// at run time keeps it scalar, several times slower).
inline void accumulate_block(float* total, const std::byte* bytes) {
  for (uint64_t i = 0; i < kAddBlock; ++i) {
    float value;
    std::memcpy(&value, bytes + i * sizeof(float), sizeof(float));
    total[i] += value;
  }
}

// `count` float32 sums, each from 0.0f adding the addends in order, written
// to `out`. An addend that is null reads as zeros (a page never written).
// Each block of every addend is read before that block of `out` is written,
// so `out` may be an addend's own bytes.
void add_elements(const std::vector<const std::byte*>& addends, std::byte* out, uint64_t count) {
  alignas(64) float total[kAddBlock];
  alignas(64) float part[kAddBlock];
  for (uint64_t done = 0; done < count; done += kAddBlock) {
    const uint64_t n = std::min(kAddBlock, count - done);
    const uint64_t at = done * sizeof(float);
    std::fill_n(total, kAddBlock, 0.0f);
    for (const std::byte* addend : addends) {
      if (addend != nullptr && n == kAddBlock) {
        accumulate_block(total, addend + at);
        continue;
      }
      // A short last block, or zeros, through a whole zero-padded block.
      std::fill_n(part, kAddBlock, 0.0f);
      if (addend != nullptr) std::memcpy(part, addend + at, n * sizeof(float));
      accumulate_block(total, reinterpret_cast<const std::byte*>(part));
    }
    std::memcpy(out + at, total, n * sizeof(float));
  }
}

// Adds in the device's pages themselves, a stretch that lies within one page
// of every operand at a time: element i of a sum depends on element i of the
// addends only, and no sum reaches another operand's bytes at another
// offset. One sum is made in its own page; several are made once in a host
// buffer and written to each. False when a sum's page could not be made.
bool add_in_pages(const AddOperands& ops) {
  const uint64_t elements = ops.longest_sum / sizeof(float);
  std::vector<const std::byte*> addends(ops.addends.size());
  std::vector<std::byte> several(ops.sums.size() > 1 ? kPageSize : 0);
  for (uint64_t at = 0; at < elements;) {
    const uint64_t n = elements_within_pages(ops, at, elements - at);
    const uint64_t byte_at = at * sizeof(float);
    for (size_t k = 0; k < addends.size(); ++k) {
      const BoundTensor& t = *ops.addends[k];
      addends[k] = device_memory().existing_bytes(t.argin->vsnode, t.address + byte_at);
    }
    if (several.empty()) {
      const BoundTensor& sum = *ops.sums.front();
      std::byte* out = device_memory().made_bytes(sum.argin->vsnode, sum.address + byte_at);
      if (out == nullptr) return false;
      add_elements(addends, out, n);
    } else {
      add_elements(addends, several.data(), n);
      for (const BoundTensor* t : ops.sums) {
        const uint64_t own = t->bytes / sizeof(float);
        if (own <= at) continue;
        if (!device_memory().write(t->argin->vsnode, t->address + byte_at, several.data(),
                                   std::min(n, own - at) * sizeof(float))) {
          return false;
        }
      }
    }
    at += n;
  }
  return true;
}

// The caller's error names only the failed run: the reason, with the limit,
// goes to the standard error.
bool refuse_large_operand(const BoundTensor& t) {
  std::fprintf(stderr,
               "[zunta_sim] add_f32: an operand of %llu bytes at 0x%llx on virtual node %u is over the %llu MiB "
               "(%llu bytes) the simulated device sums; the run fails\n",
               static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(t.address),
               static_cast<unsigned>(t.argin->vsnode), static_cast<unsigned long long>(kMaxAddBytes >> 20),
               static_cast<unsigned long long>(kMaxAddBytes));
  return false;
}

// Every sum gets, element by element, the float32 sum of the addends, as if
// all addends were read before any sum is written, so a sum may be an
// addend's tensor too; an addend shorter than a sum, no addend or sum, or an
// operand over 64 MiB fails, and then nothing is written (a device memory
// full midway fails too, with part of the sums written).
bool add_f32(const std::vector<BoundTensor>& tensors) {
  AddOperands ops;
  for (const BoundTensor& t : tensors) {
    if (!is_add_operand(*t.argin)) continue;
    if (t.bytes > kMaxAddBytes) return refuse_large_operand(t);
    if (t.argin->role == BlockRole::kAddend) {
      ops.addends.push_back(&t);
    } else {
      ops.sums.push_back(&t);
      ops.longest_sum = std::max(ops.longest_sum, t.bytes);
    }
  }
  if (ops.addends.empty() || ops.sums.empty()) return false;
  for (const BoundTensor* addend : ops.addends) {
    if (addend->bytes / sizeof(float) < ops.longest_sum / sizeof(float)) return false;
  }
  return sums_overlap_shifted(ops) || !floats_aligned(ops) ? add_whole(ops) : add_in_pages(ops);
}

}  // namespace

uint64_t block_copy_bytes(const BlockProgram& program, BlockKernel kernel,
                          const std::vector<zunta_sim_argin_s>& argins) {
  std::vector<BoundTensor> tensors;
  if (kernel != BlockKernel::kCopy || !bind(program, argins, tensors)) return 0;
  uint64_t bytes = 0;
  for (const BoundTensor& t : tensors) {
    if (is_stream(*t.argin) && !t.argin->written) bytes += t.bytes;
  }
  return bytes;
}

bool run_block_kernel(const BlockProgram& program, BlockKernel kernel, const std::vector<zunta_sim_argin_s>& argins,
                      BlockRun& run) {
  std::vector<BoundTensor> tensors;
  if (!bind(program, argins, tensors)) return false;
  if (run.resident != nullptr && !run.resident->empty()) {
    std::erase_if(tensors, [&](const BoundTensor& t) { return run.resident->count(t.argin->vsnode) == 0; });
    if (tensors.empty()) return true;  // another process's instruction
  }
  switch (kernel) {
    case BlockKernel::kCopy:
      return copy_streams(tensors, run);
    case BlockKernel::kChecksum:
      return checksum_streams(tensors, run);
    case BlockKernel::kFill:
      return fill_streams(tensors);
    case BlockKernel::kAddF32:
      return add_f32(tensors);
  }
  return false;
}

}  // namespace zunta_sim

// The serial forms of tensor layouts, as another process sends them. The first
// byte picks the reader (even: one contiguous layout, odd: a whole sharded
// layout); whatever is accepted is then measured and printed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/FuzzEscape"
#include "runtime/src/lib/layout/ContiguousTensorLayout"
#include "runtime/src/lib/layout/TensorLayout"

namespace {

using kivo::runtime::ContiguousTensorLayout;
using kivo::runtime::TensorLayout;

void read_contiguous(qv::span<const std::byte> bytes) {
  size_t offset = 0;
  auto layout = ContiguousTensorLayout::deserialize(bytes, offset);
  if (!layout.is_ok()) return;
  // Dimension indexes are 8-bit: a wider layout would be misread.
  if ((*layout)->rank() > kivo::runtime::kMaxTensorRank) __builtin_trap();
  (void)(*layout)->byte_size();
  (void)qv::format("{}", **layout);
  // What is accepted is written back exactly as it was read.
  std::vector<std::byte> again;
  (*layout)->serialize(again);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.begin() + offset) || again.size() != offset) {
    __builtin_trap();
  }
}

void read_sharded(qv::span<const std::byte> bytes) {
  size_t offset = 0;
  auto layout = TensorLayout::deserialize(bytes, offset);
  if (!layout.is_ok()) return;
  const TensorLayout& l = **layout;
  (void)l.logical_layout.byte_size();
  for (const ContiguousTensorLayout& shard : l.shard_layouts) (void)shard.byte_size();
  (void)qv::format("{}", l);
  if (l.logical_layout.rank() > kivo::runtime::kMaxTensorRank) __builtin_trap();
  std::vector<std::byte> again;
  l.serialize(again);
  if (again.size() != offset || !std::equal(again.begin(), again.end(), bytes.begin())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qv::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  qv::fuzz::run_escapable([&] {
    if (data[0] % 2 == 0) {
      read_contiguous(bytes);
    } else {
      read_sharded(bytes);
    }
  });
  return 0;
}

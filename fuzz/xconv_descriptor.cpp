// Conversion requests of the conversion library, decoded from bytes:
//
//   byte 0            descriptors: 1 + b % 3
//   per descriptor    flags, rank (b % 24, so ranks past the limit occur),
//                     one extent per dimension (b % 4), host element type
//                     (b % 16) and memory order (b % 12), device element type
//                     and memory order, a host and a device size adjustment
//                     (signed bytes), and one byte of the first host element.
//   flags             bit 0: device to host; bit 1: host buffer null when it
//                     would be empty; bit 2: adjust the host size; bit 3:
//                     device buffer null when it would be empty; bit 4: adjust
//                     the device size; bit 5: different host and device
//                     extents (the last one doubled); bit 6: host transposed.
//
// Bytes past the end of the input read as 0. Buffers are exactly as large as
// the sizes in the descriptor say, so every access outside them is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/ByteReader.h"
#include "platform/zunta_api/xconv.h"

namespace {

constexpr size_t kElementSizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 2, 1, 1, 1};
// Element counts past this are cut (the remaining extents become 1), to keep
// every input fast.
constexpr uint64_t kMaxElements = 4096;

size_t element_size(uint8_t dtype) { return dtype < std::size(kElementSizes) ? kElementSizes[dtype] : 1; }

uint64_t adjusted(uint64_t size, bool adjust, int8_t delta) {
  if (!adjust) return size;
  const int64_t s = static_cast<int64_t>(size) + delta;
  return static_cast<uint64_t>(std::max<int64_t>(s, 0));
}

struct Buffers {
  std::vector<std::byte> usr, dst;
};

void decode(qv::fuzzing::ByteReader& in, tensor_s& t, Buffers& buffers, bool& to_host) {
  const uint8_t flags = in.byte();
  to_host = (flags & 1) != 0;
  const uint8_t rank = in.below(24);
  uint64_t elements = 1;
  const size_t stored = std::min<size_t>(rank, ZUNTA_MAX_TENSOR_RANK);
  t.usr_app_dims.count = t.usr_dbn_dims.count = t.dst_dims.count = rank;
  for (size_t d = 0; d < stored; ++d) {
    uint64_t extent = in.below(4);
    if (elements * std::max<uint64_t>(extent, 1) > kMaxElements) extent = 1;
    elements *= std::max<uint64_t>(extent, 1);
    t.usr_app_dims.dims[d] = t.usr_dbn_dims.dims[d] = t.dst_dims.dims[d] = extent;
  }
  if ((flags & 32) != 0 && stored > 0) t.dst_dims.dims[stored - 1] *= 2;
  t.usr_dtype = static_cast<tensor_dtype_t>(in.below(16));
  t.usr_morder = static_cast<tensor_morder_t>(in.below(12));
  t.dst_dtype = static_cast<tensor_dtype_t>(in.below(16));
  t.dst_morder = static_cast<tensor_morder_t>(in.below(12));
  t.usr_is_transpose = (flags & 64) != 0 ? 1 : 0;
  const auto usr_delta = static_cast<int8_t>(in.byte());
  const auto dst_delta = static_cast<int8_t>(in.byte());

  uint64_t count = 1;
  for (size_t d = 0; d < stored; ++d) count *= t.usr_app_dims.dims[d];
  t.usr_size = adjusted(count * element_size(t.usr_dtype), (flags & 4) != 0, usr_delta);
  t.dst_size = adjusted(count * element_size(t.dst_dtype), (flags & 16) != 0, dst_delta);
  buffers.usr.assign(t.usr_size, std::byte{0});
  buffers.dst.assign(t.dst_size, std::byte{0});
  if (!buffers.usr.empty()) buffers.usr[0] = std::byte{in.byte()};
  const bool usr_null = (flags & 2) != 0 && t.usr_size == 0;
  const bool dst_null = (flags & 8) != 0 && t.dst_size == 0;
  t.usr_buf = usr_null ? nullptr : buffers.usr.data();
  t.dst_buf = dst_null ? nullptr : buffers.dst.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzzing::ByteReader in(data, size);
  const size_t count = 1 + in.below(3);
  std::vector<tensor_s> descriptors(count);
  std::vector<Buffers> buffers(count);
  bool to_host = false;
  for (size_t i = 0; i < count; ++i) {
    std::memset(&descriptors[i], 0, sizeof(tensor_s));
    bool this_to_host = false;
    decode(in, descriptors[i], buffers[i], this_to_host);
    if (i == 0) to_host = this_to_host;
  }
  if (to_host) {
    (void)output_conv_function(descriptors.data(), descriptors.size());
  } else {
    (void)input_conv_function(descriptors.data(), descriptors.size());
  }
  return 0;
}

// The simulated device's reader of a shared machine's header: the bytes a
// process reads from the file the management-service stand-in sent it,
// behind 8 bytes of the file's size, then the page table over the layout it
// accepted (without the memory behind it: only the layout is checked).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/zunta_runtime/src/MachineLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(uint64_t)) return 0;
  uint64_t file_size;
  std::memcpy(&file_size, data, sizeof(file_size));
  std::string why;
  const auto layout =
      zunta_sim::read_machine_header(data + sizeof(file_size), size - sizeof(file_size), file_size, &why);
  if (!layout) return 0;
  // What a client maps on the strength of the header lies within the file.
  if (layout->total_bytes > file_size || layout->data_offset + layout->data_bytes() != layout->total_bytes ||
      layout->data_offset < layout->directory_offset + layout->entries * 16) {
    __builtin_trap();
  }
  return 0;
}

// PMU initialisation data appended to every section bitfile.
#include <lz4.h>

#include <cstring>
#include <vector>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "dbn/dbn_utils"

namespace dbn_utils {

using dbn_merge::merge_internal::fail;

// Takes a byte count, not a value count: n = 8 gives 4 values and n = 7 gives 3. Zero or a
// negative n gives an empty array.
std::unique_ptr<unsigned short[]> get_data_init_bytes(long n, unsigned short value) {
  const long count = n > 0 ? n / 2 : 0;
  auto data = std::make_unique<unsigned short[]>(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) data[i] = value;
  return data;
}

bool append_pmu_init_data(dbn2_0_0::DbnMain::Builder& root, unsigned short value, unsigned long n, char* err) {
  return append_pmu_init_data(root, get_data_init_bytes(static_cast<long>(n), value), n, err);
}

// Adds n bytes to the end of every bitfile, or replaces the last n if an earlier call already
// added them. A replacement must use the same n as that call, since only the flag is stored, not
// the size. The length and flag are set before the bitfiles are rewritten, so after a false return
// the message may be partly changed.
bool append_pmu_init_data(dbn2_0_0::DbnMain::Builder& root, std::unique_ptr<unsigned short[]> data, unsigned long n,
                          char* err) {
  auto topos = root.getTopoInfo();
  if (topos.size() != 1) return fail(err, "Expected exactly one topoInfo");
  auto topo = topos[0];
  // The data holds 16-bit values: an odd count would reach past it.
  if (n % 2 != 0) return fail(err, "append_pmu_init_data: byte count ", n, " is odd");

  const uint64_t length = topo.getBitfileLength();
  const bool appended_before = topo.getPmuInitDone() != 0;
  // Keeps the unsigned subtraction below from wrapping.
  if (appended_before && n > length) {
    return fail(err, "append_pmu_init_data: cannot replace ", n, " bytes of bitfiles that are only ", length,
                " bytes long");
  }
  // With length 1000 and n = 16, a first call keeps 1000 bytes and ends at 1016; a second call
  // starts from 1016, keeps 1000 and ends at 1016 again.
  const uint64_t base = appended_before ? length - n : length;
  // Comparing by subtraction avoids overflow in base + n. The limit also keeps the casts of both
  // lengths to int in range.
  if (base > LZ4_MAX_INPUT_SIZE || n > LZ4_MAX_INPUT_SIZE - base) {
    return fail(err, "append_pmu_init_data: bitfiles of ", base, " + ", n, " bytes are too large");
  }
  const uint64_t new_length = base + n;
  topo.setBitfileLength(new_length);
  topo.setPmuInitDone(1);

  // Each value is stored low byte first whatever the host's byte order: 0x1234 becomes 34 12.
  std::vector<kj::byte> tail(n);
  for (unsigned long i = 0; i < n / 2; ++i) {
    tail[2 * i] = static_cast<kj::byte>(data[i] & 0xFF);
    tail[2 * i + 1] = static_cast<kj::byte>(data[i] >> 8);
  }

  const bool compressed = root.getBitfilesCompressed();
  // Sized on the first bitfile: the length comes from the file.
  std::vector<kj::byte> work;
  std::vector<char> packed;

  // Rebuilds every bitfile of one tile record at the new length. The indices i and t serve only
  // the error messages.
  auto rewrite = [&](dbn2_0_0::DbnVstileInfo::Builder tile, uint32_t i, uint32_t t) {
    auto bitfiles = tile.getBitfile();
    for (uint32_t j = 0; j < bitfiles.size(); ++j) {
      auto old = bitfiles[j];
      if (work.empty()) {
        work.resize(new_length);
        if (compressed) packed.resize(LZ4_compressBound(static_cast<int>(new_length)));
      }
      if (compressed) {
        // Unpacks the full old length; on a replacement the old tail comes out too and is
        // overwritten below.
        const int r =
            LZ4_decompress_safe(reinterpret_cast<const char*>(old.begin()), reinterpret_cast<char*>(work.data()),
                                static_cast<int>(old.size()), static_cast<int>(length));
        if (r < 0) return fail(err, "Error decompressing Section ", j, " LVU ", i, " Tile ", t, ": ", r);
        if (static_cast<uint64_t>(r) != length) {
          return fail(err, "Section ", j, " LVU ", i, " Tile ", t, " decompressed to ", r, " bytes, but expected ",
                      length, " bytes!");
        }
      } else {
        if (old.size() != length) {
          return fail(err, "append_pmu_init_data: Section ", j, " LVU ", i, " Tile ", t, " has ", old.size(),
                      " bytes, but expected ", length, " bytes!");
        }
        if (base != 0) std::memcpy(work.data(), old.begin(), base);
      }
      if (n != 0) std::memcpy(work.data() + base, tail.data(), n);
      if (compressed) {
        const int size = LZ4_compress_default(reinterpret_cast<const char*>(work.data()), packed.data(),
                                              static_cast<int>(new_length), static_cast<int>(packed.size()));
        // Setting the element copies the bytes into the message, so both buffers can be reused for
        // the next bitfile.
        bitfiles.set(j, kj::arrayPtr(reinterpret_cast<const kj::byte*>(packed.data()), size));
      } else {
        bitfiles.set(j, kj::arrayPtr(work.data(), new_length));
      }
    }
    return true;
  };

  auto tiles = root.getTileInfo();
  auto defects = root.getTileInfoDefect();
  // Tile records form one flat list across vsnodes, so k is not reset: after a vsnode with 2
  // tiles, the next one's tile 0 is entry 2.
  uint64_t k = 0;
  auto vsnodes = topo.getVsnodeInfo();
  for (uint32_t i = 0; i < vsnodes.size(); ++i) {
    for (uint32_t t = 0; t < vsnodes[i].getNtiles(); ++t, ++k) {
      if (k >= tiles.size()) return fail(err, "append_pmu_init_data: tile ", k, " has no tileInfo entry");
      if (!rewrite(tiles[k], i, t)) return false;
      // Each defect variant holds its own list of tile records, indexed by the same k, and must
      // get the same tail because all share one bitfile length.
      for (uint32_t d = 0; d < defects.size(); ++d) {
        auto defect = defects[d];
        if (k >= defect.size()) {
          return fail(err, "append_pmu_init_data: tile ", k, " has no entry in tileInfoDefect[", d, "]");
        }
        if (!rewrite(defect[k], i, t)) return false;
      }
    }
  }
  return true;
}

}  // namespace dbn_utils

// Which libraries each deliverable records as NEEDED: the merge library sits
// on the architecture library alone, and the reader and the runtime promise
// it to their loaders.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Needed(const std::string& library) {
  const char* dir = std::getenv("QV_TEST_BINARY_DIR");
  // One read of the whole file: a byte-wise stream copy of a sanitizer build's
  // libraries takes seconds.
  std::ifstream in(std::string(dir ? dir : ".") + "/lib/" + library, std::ios::binary | std::ios::ate);
  std::vector<std::string> needed;
  if (!in) return needed;
  std::string elf(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(elf.data(), static_cast<std::streamsize>(elf.size()))) return needed;
  if (elf.size() < sizeof(Elf64_Ehdr)) return needed;
  Elf64_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof(header));
  auto section = [&](size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, elf.data() + header.e_shoff + i * header.e_shentsize, sizeof(s));
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, elf.data() + dynamic.sh_offset + off, sizeof(entry));
      if (entry.d_tag == DT_NEEDED) needed.emplace_back(elf.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return needed;
}

bool Has(const std::vector<std::string>& libs, const std::string& name) {
  for (const auto& l : libs) {
    if (l == name) return true;
  }
  return false;
}

TEST(NeededLibraries, MergeLibraryLinksTheArchitectureLibraryOnly) {
  const auto needed = Needed("libDbnNormal.so");
  ASSERT_FALSE(needed.empty());
  EXPECT_TRUE(Has(needed, "libChipSpec.so"));
  EXPECT_FALSE(Has(needed, "libQvBase.so"));
  EXPECT_FALSE(Has(needed, "libKivoDbnApi.so"));
}

TEST(NeededLibraries, ReaderAndRuntimeListTheMergeLibrary) {
  EXPECT_TRUE(Has(Needed("libKivoDbnApi.so"), "libDbnNormal.so"));
  EXPECT_TRUE(Has(Needed("libKivoRuntime.so"), "libDbnNormal.so"));
}

}  // namespace

// Version texts of DBN files, toolchains and runtimes.
#pragma once

#include <cstdint>
#include <string_view>

// Marks what the library exports; everything else is hidden.
#define DOWNGRADE_EXPORT __attribute__((visibility("default")))

namespace downgrade {

// A three-part version. A text that names no version reads as all ones.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  friend bool operator==(const Version&, const Version&) = default;
};

inline constexpr Version kInvalidVersion{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

// "a.b.c" (three decimal numbers, each fitting 32 bits, nothing else around
// them) gives those numbers; "LATEST" gives 0.0.0, which callers take as
// "the newest version they know"; any other text gives kInvalidVersion.
DOWNGRADE_EXPORT Version parse_version(std::string_view text);

}  // namespace downgrade

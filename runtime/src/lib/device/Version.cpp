/*
 * Formats a version as decimal major.minor.patch, for example 1.25.13.
 */
#include "runtime/src/lib/device/Version"

namespace kivo::runtime::utils {

std::string Version::str() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace kivo::runtime::utils

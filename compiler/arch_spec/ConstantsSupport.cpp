/*
 * Ends the process with a message naming the undefined accessor, and wraps raw enum values as
 * 64-bit encodings.
 */
#include "compiler/arch_spec/ConstantsSupport"

#include <string>

#include "compiler/arch_spec/Logging"

namespace qv::spec::constants_internal {

void not_implemented(std::string_view accessor, qv::SourceLocation location) {
  std::string message;
  // The fixed text takes 46 characters, so 48 covers the whole message in one reservation.
  message.reserve(accessor.size() + 48);
  message.append("Enum ").append(accessor).append(" not implemented for target architecture!");
  unreachable(message, location);
}

BitsInteger<64> encoding(uint64_t value) { return BitsInteger<64>(value); }

}  // namespace qv::spec::constants_internal

// Writing a DBN message in an older DBN format version.
#pragma once

#include <string>

#include "platform/downgrade/parse_version.h"

namespace capnp {
class MessageBuilder;
}  // namespace capnp

namespace downgrade {

// Writes `message` (root `DbnMain`) to `path` in the format `version`. When
// `version` is older than the message's own (its `identHeader.version`), the
// file carries `version` and the answer is true; otherwise the message is
// written as it is and the answer is false. The message itself is left as it
// was. The bytes go to a new file beside `path` that is renamed over it, so a
// failed write leaves no half-written file; it throws std::system_error whose
// text names the path and the error number.
DOWNGRADE_EXPORT bool downgrade_dbn(capnp::MessageBuilder& message, const std::string& path, const Version& version);

}  // namespace downgrade

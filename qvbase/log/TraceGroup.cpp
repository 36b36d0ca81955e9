/*
 * Gives each thread its own current trace group, which log builders copy.
 */
#include "qvbase/log/TraceGroup"

namespace qv {

constinit thread_local TraceGroup TraceGroup::current{};

}  // namespace qv

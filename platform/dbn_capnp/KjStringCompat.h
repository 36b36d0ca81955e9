// Force-included before the message library's headers when building with
// clang (the fuzzing build). In C++20 those headers leave comparisons of a
// C string with kj::StringPtr / kj::String to the rewritten forms of the
// member operator==, which clang 16 no longer uses because the class also
// declares operator!= (P2468). The free operators below are the ones the
// headers define before C++20.
#pragma once

#include <kj/string.h>

namespace kj {

inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
inline bool operator==(const char* a, const String& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const String& b) { return !(b == StringPtr(a)); }

}  // namespace kj

// Counts the heap allocations a piece of code makes. A program that includes
// this links bench/common/HeapCount.cpp, which replaces the global operator
// new and delete for the whole program.
#pragma once

#include <functional>

namespace qv::bench {

// How many times operator new ran while `body` ran.
long AllocationsIn(const std::function<void()>& body);

}  // namespace qv::bench

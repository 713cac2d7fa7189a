#pragma once
// How many threads a group of helpers of one kind gets (sealers, frame
// openers, forwarding loops): half the cores, so the threads they serve keep
// theirs, at least one and at most four, past which the hand-overs cost more
// than the extra cores bring.
#include <algorithm>
#include <cstddef>
#include <thread>

namespace base {

inline size_t HelperThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

}  // namespace base

#pragma once
// How many threads a group of helpers of one kind gets (sealers, frame
// openers, forwarding loops): half the cores, so the threads they serve keep
// theirs, at least one and at most four, past which the hand-overs cost more
// than the extra cores bring.
#include <algorithm>
#include <cstddef>
#include <thread>

namespace base {

// Tells the core that this thread is spinning, so a sibling hardware thread
// gets the time meanwhile.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

inline size_t HelperThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

}  // namespace base

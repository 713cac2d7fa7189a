#pragma once
// For threads that wait a moment for another by spinning instead of sleeping.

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

}  // namespace base

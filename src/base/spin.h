#pragma once
// For threads that wait a moment for another by spinning instead of sleeping.
#include <chrono>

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

// How long a thread of the data path looks for its next piece of work before
// it sleeps: under load the next one is a few microseconds away, and a sleep
// costs the thread that wakes it a system call.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{20};

// Spins until ready() or until `limit` has passed; false when it is still not
// ready (then sleep). The clock is read every few turns only.
template <class Pred>
bool SpinUntil(Pred ready, std::chrono::nanoseconds limit = kSpinBeforeSleep) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned turn = 1; !ready(); ++turn) {
    CpuRelax();
    if (turn % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

}  // namespace base

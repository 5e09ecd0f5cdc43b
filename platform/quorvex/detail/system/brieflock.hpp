// lockBriefly: taking a mutex that is held only for moments, spinning before sleeping.
// Internal: not installed (see README.md here).
#pragma once

#include <mutex>

namespace quorvex::detail {

// Tells the processor that this thread is spinning (x86's PAUSE), so that it spins gently.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes the lock of `guard`, trying for a moment before it sleeps. For locks that the
// other side holds only to move a few items: waiting for one asleep costs a system call
// on both sides, the sleeper's and the unlocking thread's wake-up, each worth many
// holdings of the lock.
inline void lockBriefly(std::unique_lock<std::mutex>& guard) {
  for (int attempt = 0; attempt < 128; ++attempt) {
    if (guard.try_lock()) {
      return;
    }
    cpuRelax();
  }
  guard.lock();
}

}  // namespace quorvex::detail

// ReceivingThread: which threads run a manager's receiving, so that calls that would wait
// for themselves there can fail at once instead.
// Internal: not installed (see README.md here).
#pragma once

namespace quorvex::detail {

// A thread that runs receiving (a manager's own thread, or a receive service's) marks
// itself once, as it starts; stop callbacks that the endings run are then on it too.
class ReceivingThread {
 public:
  ReceivingThread() = delete;

  // Marks the calling thread for the rest of its life.
  static void markCurrent() noexcept;
  // Whether the calling thread runs receiving.
  [[nodiscard]] static bool isCurrent() noexcept;
};

}  // namespace quorvex::detail

// SendTrail: which connection the calling thread last sent on, since it last took an item.
// Internal: not installed; for the library's sockets, Sender and queues.
#pragma once

namespace quorvex::detail {

// A thread that has just sent on a connection and then waits for an item on a queue fed
// by that connection is most likely waiting for the answer, not for a stream: its queue
// then waits on the connection at once instead of spinning. Connections are named by an
// address that is compared, never dereferenced. Per thread; never throws.
class SendTrail {
 public:
  SendTrail() = delete;

  // The calling thread has just sent on `connection` (or handed a Sender a frame for it).
  static void noteSent(const void* connection) noexcept;
  // Whether the calling thread's last send, since it last took an item, was on `connection`.
  [[nodiscard]] static bool sentLastOn(const void* connection) noexcept;
  // The calling thread has taken an item; its sends before are forgotten.
  static void forget() noexcept;
};

}  // namespace quorvex::detail

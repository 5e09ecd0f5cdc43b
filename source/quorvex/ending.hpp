// Ending: how a Manager's receiving ended, as values rather than as an exception's text.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

namespace quorvex {

/// What ended a Manager's receiving.
enum class EndingKind : std::uint8_t {
  shutDown,         ///< this side called shutdown or destroyed the manager
  peerClosed,       ///< the peer closed the connection in order (also inside a frame)
  connectionReset,  ///< the peer reset the connection
  ioError,          ///< another receive failure; Ending::error holds the system's code
  emptyFrame,       ///< protocol violation: a frame announcing length 0
  frameTooShort,    ///< protocol violation: a frame of 1 to 7 bytes, too short for its tag
  frameTooLong,     ///< protocol violation: a frame above the manager's frame length limit
  outOfMemory,      ///< no memory could be had for a received payload
  idleTimedOut,     ///< no byte arrived for ManagerOptions::idleTimeout
  frameTimedOut,    ///< a frame begun was not whole within ManagerOptions::frameTimeout
  tlsFailed,        ///< TLS failed: a record that did not decrypt, an alert, a stream cut
                    ///< short without close_notify; Ending::error says which (tlsCategory)
};

/// The protocol violations as error codes, in their own category ("quorvex protocol").
enum class ProtocolError : std::uint8_t {
  emptyFrame = 1,
  frameTooShort,
  frameTooLong,
};

/// The category of ProtocolError codes, named "quorvex protocol".
[[nodiscard]] const std::error_category& protocolCategory() noexcept;
/// `error` as a std::error_code of protocolCategory (found by argument-dependent lookup).
[[nodiscard]] std::error_code make_error_code(ProtocolError error) noexcept;

/// How a Manager's receiving ended. A plain value; any thread.
struct Ending {
  /// What ended it.
  EndingKind kind = EndingKind::shutDown;
  /// The cause as a code: the system's code for connectionReset (ECONNRESET) and
  /// ioError, a ProtocolError for the protocol violations, std::errc::not_enough_memory
  /// for outOfMemory, std::errc::timed_out for idleTimedOut and frameTimedOut, a code of
  /// tlsCategory with OpenSSL's reason for tlsFailed; empty for
  /// shutDown and peerClosed.
  std::error_code error;
  /// Frames received whole and routed (delivered or dropped) before the end.
  std::uint64_t framesReceived = 0;
  /// Their bytes on the wire, headers included.
  std::uint64_t bytesReceived = 0;

  /// True for emptyFrame, frameTooShort and frameTooLong.
  [[nodiscard]] bool isProtocolViolation() const noexcept;
  /// True for idleTimedOut and frameTimedOut.
  [[nodiscard]] bool isTimeout() const noexcept;

  /// One line for people: what happened, the cause and the counts.
  [[nodiscard]] std::string describe() const;
};

/// The name of `kind` as written above ("peerClosed", ...).
[[nodiscard]] const char* toString(EndingKind kind) noexcept;

}  // namespace quorvex

/// @cond
template <>
struct std::is_error_code_enum<quorvex::ProtocolError> : std::true_type {};
/// @endcond

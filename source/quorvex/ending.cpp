// Ending: the protocol error category and the one-line description.
#include "quorvex/ending.hpp"

namespace quorvex {
namespace {

class ProtocolCategory : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "quorvex protocol"; }
  // A code that matches no enumerator, 0 for instance, falls out of the switch to the text at the
  // end.
  [[nodiscard]] std::string message(int code) const override {
    switch (static_cast<ProtocolError>(code)) {
      case ProtocolError::emptyFrame:
        return "empty frame";
      case ProtocolError::frameTooShort:
        return "frame too short for its tag";
      case ProtocolError::frameTooLong:
        return "frame above the length limit";
    }
    return "unknown protocol error";
  }
};

// Error categories compare by address, so protocolCategory and make_error_code must both hand out
// this one object for their codes to compare equal.
const ProtocolCategory category;

}  // namespace

const std::error_category& protocolCategory() noexcept { return category; }

// The enumerators start at 1 because a std::error_code of value 0 tests as no error, and describe
// would then leave out the cause.
std::error_code make_error_code(ProtocolError error) noexcept { return {static_cast<int>(error), category}; }

// Looks at kind alone, not at error, so a new kind of violation has to be added here as well.
bool Ending::isProtocolViolation() const noexcept {
  return kind == EndingKind::emptyFrame || kind == EndingKind::frameTooShort || kind == EndingKind::frameTooLong;
}

bool Ending::isTimeout() const noexcept {
  return kind == EndingKind::idleTimedOut || kind == EndingKind::frameTimedOut;
}

// Returns string literals, so the pointer stays valid for the whole program and is never null,
// even for a value outside the enumeration.
const char* toString(EndingKind kind) noexcept {
  switch (kind) {
    case EndingKind::shutDown:
      return "shutDown";
    case EndingKind::peerClosed:
      return "peerClosed";
    case EndingKind::connectionReset:
      return "connectionReset";
    case EndingKind::ioError:
      return "ioError";
    case EndingKind::emptyFrame:
      return "emptyFrame";
    case EndingKind::frameTooShort:
      return "frameTooShort";
    case EndingKind::frameTooLong:
      return "frameTooLong";
    case EndingKind::outOfMemory:
      return "outOfMemory";
    case EndingKind::idleTimedOut:
      return "idleTimedOut";
    case EndingKind::frameTimedOut:
      return "frameTimedOut";
    case EndingKind::tlsFailed:
      return "tlsFailed";
  }
  return "unknown";
}

std::string Ending::describe() const {
  std::string text = toString(kind);
  // A code of value 0 adds no parentheses. A frameTooShort ending after 3 frames and 51 bytes
  // reads "frameTooShort (frame too short for its tag) after 3 frames, 51 bytes".
  if (error) {
    text += " (" + error.message() + ")";
  }
  return text + " after " + std::to_string(framesReceived) + " frames, " + std::to_string(bytesReceived) + " bytes";
}

}  // namespace quorvex

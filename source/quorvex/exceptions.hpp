// QuorvexException: the library's one error of its own, for a failed connection.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "quorvex/ending.hpp"

namespace quorvex {

class Manager;

/// Raised on a Manager's receiving thread when its connection fails while it is running,
/// and raised again to the caller of Manager::shutdown. Its message is the text it was
/// made with; one raised by a manager also carries how the receiving ended.
class QuorvexException : public std::runtime_error {
 public:
  /// An error reporting `message` exactly. `manager` names the manager concerned; the
  /// exception does not keep it.
  QuorvexException(const Manager& manager, const std::string& message);

  /// As above, carrying `how` the receiving ended.
  QuorvexException(const Manager& manager, const std::string& message, const Ending& how);

  /// The message text of a QuorvexException: `errMesg` unchanged.
  [[nodiscard]] static std::string generateMessage(const std::string& errMesg);

  /// How the receiving ended, for an exception a manager raised; empty otherwise.
  [[nodiscard]] const std::optional<Ending>& getEnding() const noexcept { return ending; }

 private:
  std::optional<Ending> ending;
};

/// The std::out_of_range that ends a manager's receiving when a frame is too short for its
/// tag: the same type for callers that catch std::out_of_range and the same message as
/// DataMessage::decode gives, plus how the receiving ended.
class FrameTooShortError : public std::out_of_range {
 public:
  /// An error reporting `message`, carrying `how` the receiving ended.
  FrameTooShortError(const std::string& message, const Ending& how) : std::out_of_range(message), ending(how) {}

  /// How the receiving ended.
  [[nodiscard]] const Ending& getEnding() const noexcept { return ending; }

 private:
  Ending ending;
};

}  // namespace quorvex

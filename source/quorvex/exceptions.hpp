// QuorvexException: the library's one error of its own, for a failed connection.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvex {

class Manager;

// Raised on a Manager's watcher thread when its connection fails while it is running,
// and raised again to the caller of Manager::shutdown. Its whole content is its message.
class QuorvexException : public std::runtime_error {
 public:
  // An error reporting `message` exactly. `manager` names the manager concerned; the
  // exception does not keep it.
  QuorvexException(const Manager& manager, const std::string& message);

  // The message text of a QuorvexException: `errMesg` unchanged.
  [[nodiscard]] static std::string generateMessage(const std::string& errMesg);
};

}  // namespace quorvex

// QuorvexException: message text exactly as given.
#include "quorvex/exceptions.hpp"

namespace quorvex {

QuorvexException::QuorvexException(const Manager& /*manager*/, const std::string& message)
    : std::runtime_error(generateMessage(message)) {}

QuorvexException::QuorvexException(const Manager& /*manager*/, const std::string& message, const Ending& how)
    : std::runtime_error(generateMessage(message)), ending(how) {}

std::string QuorvexException::generateMessage(const std::string& errMesg) { return errMesg; }

}  // namespace quorvex

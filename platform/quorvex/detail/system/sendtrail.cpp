// SendTrail: one thread-local address.
#include "quorvex/detail/system/sendtrail.hpp"

namespace quorvex::detail {
namespace {

// Keeps one address per thread, so no lock is needed: each send overwrites the last, and taking an
// item resets it to null.
thread_local const void* lastSentOn = nullptr;

}  // namespace

void SendTrail::noteSent(const void* connection) noexcept { lastSentOn = connection; }

bool SendTrail::sentLastOn(const void* connection) noexcept { return lastSentOn == connection; }

void SendTrail::forget() noexcept { lastSentOn = nullptr; }

}  // namespace quorvex::detail

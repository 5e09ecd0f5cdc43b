// What stands in for TLS in a build without OpenSSL: every use is refused, clearly.
#include <stdexcept>
#include <system_error>

#include "quorvex/detail/tls/tlscontext.hpp"
#include "quorvex/detail/tls/tlssession.hpp"

namespace quorvex {
namespace {

// Carries the same name as the category in the OpenSSL build, but has no reason texts to look up:
// code 7 reads "TLS error 7".
class TlsCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "quorvex tls"; }
  [[nodiscard]] std::string message(int code) const override { return "TLS error " + std::to_string(code); }
};

// The one instance: error categories compare by address, so codes match only when they all refer
// to this object.
const TlsCategory category;

}  // namespace

bool hasTls() noexcept { return false; }

const std::error_category& tlsCategory() noexcept { return category; }

namespace detail {

// Empty, yet it must be defined ahead of the destructors below: std::unique_ptr can delete only a
// complete type.
class TlsContext::Native {};
class TlsSession::Native {};

TlsContext::TlsContext(std::unique_ptr<Native> made, Role side) noexcept : native(std::move(made)), role(side) {}
TlsContext::~TlsContext() = default;

// Throws before looking at the options, so a server without a certificate gets
// protocol_not_supported here, not std::invalid_argument.
std::shared_ptr<const TlsContext> TlsContext::make(const TlsOptions& /*options*/, Role /*role*/,
                                                   const std::string& address) {
  throw std::system_error(std::make_error_code(std::errc::protocol_not_supported),
                          "quorvex was built without TLS: cannot use " + address);
}

std::unique_ptr<TlsSession> TlsContext::newSession(int /*descriptor*/, const std::string& /*host*/) const {
  throw std::system_error(std::make_error_code(std::errc::protocol_not_supported), "quorvex was built without TLS");
}

// No session is ever made: these only complete the type.
TlsSession::TlsSession(std::unique_ptr<Native> made) noexcept : native(std::move(made)) {}
TlsSession::~TlsSession() = default;
// The failed results from here on store no cause; getFailure supplies it.
TlsResult TlsSession::settle(int /*outcome*/) noexcept { return {TlsStatus::failed, 0}; }
TlsResult TlsSession::handshake() noexcept { return {TlsStatus::failed, 0}; }
TlsResult TlsSession::read(std::span<std::int8_t> /*into*/) noexcept { return {TlsStatus::failed, 0}; }
TlsResult TlsSession::write(std::span<const std::int8_t> /*bytes*/) noexcept { return {TlsStatus::failed, 0}; }
void TlsSession::gather(bool /*on*/) noexcept {}
TlsResult TlsSession::flush() noexcept { return {TlsStatus::failed, 0}; }
void TlsSession::notifyClose() noexcept {}
bool TlsSession::hasBuffered() noexcept { return false; }
// Zero promises nothing about bytes to come, the same answer an OpenSSL session gives when it has
// no record layer of its own.
std::size_t TlsSession::bytesStillToCome(std::size_t /*wanted*/) noexcept { return 0; }
// A constant, not a kept failure: it needs no lock and is set even before any call has failed.
std::error_code TlsSession::getFailure() const noexcept {
  return std::make_error_code(std::errc::protocol_not_supported);
}
std::string TlsSession::describeVerification() const { return {}; }
TlsPeer TlsSession::getPeer() const { return {}; }

}  // namespace detail
}  // namespace quorvex

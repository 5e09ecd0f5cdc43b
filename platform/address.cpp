// Address: the URL forms of tcp and unix endpoints.
#include "quorvex/address.hpp"

#include <charconv>
#include <stdexcept>

namespace quorvex {
namespace {

// Takes the whole address, not the part still being parsed, which is why parseUnix and parseTcp
// carry `text` along beside their remainder.
[[noreturn]] void malformed(std::string_view text, const char* why) {
  throw std::invalid_argument("malformed address \"" + std::string(text) + "\": " + why);
}

}  // namespace

Address Address::parse(std::string_view text) {
  constexpr std::string_view tcpPrefix = "tcp://";
  constexpr std::string_view tlsPrefix = "tls+tcp://";
  constexpr std::string_view unixPrefix = "unix:";
  if (text.starts_with(unixPrefix)) {
    return parseUnix(text, text.substr(unixPrefix.size()));
  }
  if (text.starts_with(tlsPrefix)) {
    // parseTcp leaves `tls` false and the scheme at its default, tcp, so the flag is all that sets
    // this form apart.
    Address address = parseTcp(text, text.substr(tlsPrefix.size()));
    address.tls = true;
    return address;
  }
  if (!text.starts_with(tcpPrefix)) {
    malformed(text, "expected tcp://HOST:PORT, tls+tcp://HOST:PORT, unix:PATH or unix:@NAME");
  }
  return parseTcp(text, text.substr(tcpPrefix.size()));
}

Address Address::parseUnix(std::string_view text, std::string_view path) {
  Address address;
  address.scheme = Scheme::unixSocket;
  // The marker goes before the checks below, so the limit counts the name alone: 107 bytes plus
  // the leading NUL of an abstract name, or the closing NUL of a path, fill the 108 bytes of
  // Linux's sun_path.
  if (path.starts_with('@')) {
    address.abstract = true;
    path.remove_prefix(1);
  }
  if (path.empty()) {
    malformed(text, address.abstract ? "no abstract name after '@'" : "no path");
  }
  if (path.size() > maxUnixPathLength) {
    malformed(text, "a unix socket path or name holds at most 107 bytes");
  }
  // As a C string, a path would end at its first NUL and name a different file.
  if (path.find('\0') != std::string_view::npos) {
    malformed(text, "a NUL byte in the path");
  }
  address.host = path;
  return address;
}

Address Address::parseTcp(std::string_view text, std::string_view rest) {
  std::string_view host;
  std::string_view afterHost;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      malformed(text, "an IPv6 address opened with '[' is not closed");
    }
    // For "[::1]:80", `close` is 4, so the host is the 3 characters "::1" and ":80" is left.
    host = rest.substr(1, close - 1);
    afterHost = rest.substr(close + 1);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      malformed(text, "no port");
    }
    host = rest.substr(0, colon);
    // Splitting at the last colon turns "::1:80" into "::1" and "80", but that colon could as well
    // belong to the address, so the unbracketed form is refused.
    if (host.find(':') != std::string_view::npos) {
      malformed(text, "an IPv6 address must be written in brackets");
    }
    // Keeps the colon, as the bracketed branch does, so one check below serves both and also
    // catches "[::1]80".
    afterHost = rest.substr(colon);
  }
  if (host.empty()) {
    malformed(text, "no host");
  }
  if (!afterHost.starts_with(':') || afterHost.size() == 1) {
    malformed(text, "no port");
  }
  const std::string_view portText = afterHost.substr(1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  // from_chars takes no sign or space for an unsigned value and stops at the first non-digit, so
  // "80x" fails on `end`, and a number too big for `value` fails on `error`.
  if (error != std::errc() || end != portText.data() + portText.size() || value > 65535) {
    malformed(text, "the port must be a number from 0 to 65535");
  }
  Address address;
  address.host = host;
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

std::string Address::toString() const {
  if (scheme == Scheme::unixSocket) {
    return (abstract ? "unix:@" : "unix:") + host;
  }
  // Only a bracketed host can hold a colon after parsing, so the brackets are restored and parse
  // accepts the result.
  const bool bracketed = host.find(':') != std::string::npos;
  return (tls ? "tls+tcp://" : "tcp://") + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace quorvex

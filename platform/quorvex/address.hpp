// Address: where a connection goes, written as a URL and parsed in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

/// A parsed endpoint address. Two schemes:
///
///   `tcp://HOST:PORT`   HOST is an IPv4 address, an IPv6 address in brackets
///                      ([::1]) or a host name resolved when connecting or listening;
///                      PORT is 0 to 65535 (0 when listening: any free port).
///   `tls+tcp://HOST:PORT`  the same, encrypted with TLS (see TlsOptions); its scheme is
///                      tcp, and isTls() tells it apart.
///   `unix:PATH`        a socket file at PATH (absolute or relative).
///   `unix:@NAME`       Linux's abstract namespace: no file, gone with the last socket.
///
/// A plain value; any thread.
class Address {
 public:
  /// The two schemes (`unixSocket`, since `unix` itself is a predefined macro in GNU modes).
  enum class Scheme : std::uint8_t { tcp, unixSocket };

  /// Parses `text`. Throws std::invalid_argument naming `text` when it is not one of the
  /// forms above (no or unknown scheme, no host or port, a port that is not a number of
  /// 0 to 65535, an unclosed bracket, an empty or too long path or name).
  [[nodiscard]] static Address parse(std::string_view text);

  /// tcp or unix.
  [[nodiscard]] Scheme getScheme() const noexcept { return scheme; }
  /// tcp: the host as written, without brackets; unix: the path or the name without '@'.
  [[nodiscard]] const std::string& getHost() const noexcept { return host; }
  /// tcp only: the port.
  [[nodiscard]] std::uint16_t getPort() const noexcept { return port; }
  /// unix only: true for an abstract name.
  [[nodiscard]] bool isAbstract() const noexcept { return abstract; }
  /// tcp only: true for `tls+tcp://`.
  [[nodiscard]] bool isTls() const noexcept { return tls; }

  /// The address as a URL, in the form `parse` takes (an IPv6 host in brackets).
  [[nodiscard]] std::string toString() const;

  /// The longest unix path or abstract name a socket address holds.
  static constexpr std::size_t maxUnixPathLength = 107;

 private:
  Address() = default;
  // parse, for `text` past its scheme: the path or abstract name, or HOST:PORT.
  static Address parseUnix(std::string_view text, std::string_view path);
  static Address parseTcp(std::string_view text, std::string_view rest);

  Scheme scheme = Scheme::tcp;
  std::string host;
  std::uint16_t port = 0;
  bool abstract = false;
  bool tls = false;
};

}  // namespace quorvex

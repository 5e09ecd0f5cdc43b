// Little-endian integer load and store, independent of the host's byte order.
// Internal: not installed (see README.md here).
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quorvex {

// Writes the sizeof(T) bytes of `value` at `out`, least significant byte first.
template <std::unsigned_integral T>
constexpr void storeLittleEndian(std::int8_t* out, T value) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      std::memcpy(out, &value, sizeof(T));  // one store: compilers do not merge the loop's bytes
      return;
    }
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::int8_t>(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Reads sizeof(T) bytes at `in` as an unsigned little-endian integer.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T loadLittleEndian(const std::int8_t* in) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      T value;
      std::memcpy(&value, in, sizeof(T));  // one load, at any alignment
      return value;
    }
  }
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(in[i])) << (8 * i));
  }
  return value;
}

}  // namespace quorvex

// Fixed-width integers in stored formats.
//
// Every integer in a file, frame or digest input is read and written through
// these helpers, never by casting pointers: the formats are little-endian
// unless they say otherwise (AES-CTR nonces and a few wire fields are
// big-endian), and the callers' buffers carry no alignment guarantee.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace roz::platform {

template <typename T>
constexpr T load_le(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  }
  return value;
}

template <typename T>
constexpr void store_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

template <typename T>
constexpr T load_be(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>((value << 8) | bytes[offset + i]);
  }
  return value;
}

template <typename T>
constexpr void store_be(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[offset + sizeof(T) - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace roz::platform

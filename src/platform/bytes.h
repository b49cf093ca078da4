// Fixed-width integers in stored formats.
//
// Every integer in a file, frame or digest input is read and written through
// these helpers, never by casting pointers: the formats are little-endian
// unless they say otherwise (AES-CTR nonces and a few wire fields are
// big-endian), and the callers' buffers carry no alignment guarantee.
//
// At run time a value moves with one unaligned copy and, when the host's
// byte order differs, one byte swap: hot decoders (page cells, hashes) read
// through these, and a byte-by-byte loop would cost them several times over.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace roz::platform {

namespace bytes_detail {

template <typename T>
constexpr T to_order(T value, std::endian order) {
  using U = std::make_unsigned_t<T>;
  if (order == std::endian::native) return value;
  return static_cast<T>(std::byteswap(static_cast<U>(value)));
}

}  // namespace bytes_detail

template <typename T>
constexpr T load_le(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  if (!std::is_constant_evaluated()) {
    T raw;
    std::memcpy(&raw, bytes.data() + offset, sizeof(T));
    return bytes_detail::to_order(raw, std::endian::little);
  }
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  }
  return value;
}

template <typename T>
constexpr void store_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  if (!std::is_constant_evaluated()) {
    const T raw = bytes_detail::to_order(value, std::endian::little);
    std::memcpy(bytes.data() + offset, &raw, sizeof(T));
    return;
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

template <typename T>
constexpr T load_be(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  if (!std::is_constant_evaluated()) {
    T raw;
    std::memcpy(&raw, bytes.data() + offset, sizeof(T));
    return bytes_detail::to_order(raw, std::endian::big);
  }
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>((value << 8) | bytes[offset + i]);
  }
  return value;
}

template <typename T>
constexpr void store_be(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  if (!std::is_constant_evaluated()) {
    const T raw = bytes_detail::to_order(value, std::endian::big);
    std::memcpy(bytes.data() + offset, &raw, sizeof(T));
    return;
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[offset + sizeof(T) - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace roz::platform

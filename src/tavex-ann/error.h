// TavexError: the one error type of the ANN package.
//
// Three kinds, each with an owned English message: InvalidInput (bad
// arguments or settings), InvalidFormat (persisted parts that break an
// invariant) and Overflow (a count beyond its 32-bit range, or a failed
// allocation of a large table). The kind prefix is added in `to_string` only.
#pragma once

#include <expected>
#include <string>

namespace roz::tavex {

struct TavexError {
  enum class Kind { InvalidInput, InvalidFormat, Overflow };

  Kind kind;
  std::string message;

  static TavexError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static TavexError invalid_format(std::string m) { return {Kind::InvalidFormat, std::move(m)}; }
  static TavexError overflow(std::string m) { return {Kind::Overflow, std::move(m)}; }

  std::string to_string() const;
  bool operator==(const TavexError&) const = default;
};

template <typename T>
using Result = std::expected<T, TavexError>;

inline std::unexpected<TavexError> invalid_input(std::string m) {
  return std::unexpected(TavexError::invalid_input(std::move(m)));
}
inline std::unexpected<TavexError> invalid_format(std::string m) {
  return std::unexpected(TavexError::invalid_format(std::move(m)));
}
inline std::unexpected<TavexError> overflow(std::string m) {
  return std::unexpected(TavexError::overflow(std::move(m)));
}

}  // namespace roz::tavex

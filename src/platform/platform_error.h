// The one error type of the platform layer: a failed operating-system call
// (its errno and the call's name) or a failure this layer detects itself
// (a kind and a fixed text, e.g. "failed to write whole buffer").
//
// It plays the part of an I/O error value for the layers above: they carry
// it whole inside their own error types and print it with `message()`, the
// platform's own wording. The operation name is kept for diagnostics only.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace roz::platform {

enum class ErrorKind : std::uint8_t {
  Os,             // errno of a failed call
  InvalidInput,   // arguments the operation refuses
  UnexpectedEof,  // a read ran past the end of the data
  OutOfMemory,    // an allocation failed or would not fit
  WriteZero,      // a write made no progress
  Other,          // anything else, described by the text
};

struct PlatformError {
  ErrorKind kind = ErrorKind::Other;
  int code = 0;           // errno for Os, else 0
  std::string operation;  // the call or step that failed, e.g. "fsync"
  std::string text;       // fixed text for non-Os kinds (may be empty for Os)

  static PlatformError from_errno(std::string_view operation, int code);
  // From the current errno.
  static PlatformError last_os_error(std::string_view operation) { return from_errno(operation, errno); }
  static PlatformError of_kind(ErrorKind kind, std::string_view operation, std::string_view text);

  bool is_os(int errno_value) const { return kind == ErrorKind::Os && code == errno_value; }

  // Os: the strerror text, or the text when one is set; otherwise the text.
  std::string message() const;
  // Operation, kind and code, for logs and test failures.
  std::string diagnostic() const;
};

}  // namespace roz::platform

// An operating-system I/O failure, or one the storage code raises itself in
// the same shape (a range overflow, a read past the end, an allocation that
// failed).
//
// Errors from the OS keep their errno and render in the platform's own
// wording (strerror). Errors raised by the engine carry a kind and a fixed
// text. The kind lets callers ask "not found?" without parsing text.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/platform_error.h"

namespace roz::io {

enum class IoErrorKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  UnexpectedEof,
  OutOfMemory,
  Interrupted,
  NotADirectory,
  IsADirectory,
  InvalidData,
  Unsupported,
};

std::string_view io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  // From an errno value; the kind follows from the code.
  static IoError from_errno(int code);
  // From the current errno.
  static IoError last_os_error();
  // An error raised by the engine itself, with its own text.
  static IoError custom(IoErrorKind kind, std::string text);
  // The platform layer's error in this shape: OS errors keep their errno,
  // the platform's own failures their kind and text; an OS call refused for
  // want of memory (ENOMEM) says so, as out_of_memory does, naming the call.
  static IoError from_platform(const platform::PlatformError& error);
  // Memory that ran out (kind OutOfMemory) `doing` something ("while
  // writing the commit's pages"): "out of memory while writing ...". The
  // second form keeps the name an allocation failure was thrown with
  // (platform::OutOfMemory), the more precise one.
  static IoError out_of_memory(std::string_view doing);
  static IoError out_of_memory(const std::bad_alloc& failure, std::string_view doing);

  IoErrorKind kind() const { return kind_; }
  // The errno of an OS error, 0 for a custom one.
  int os_code() const { return os_code_; }
  std::string message() const;
  // "Os { code: 2, kind: NotFound, message: \"...\" }" or
  // "Custom { kind: InvalidInput, message: \"...\" }".
  std::string diagnostic() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, int os_code, std::string text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  IoErrorKind kind_;
  int os_code_;
  std::string text_;
};

}  // namespace roz::io

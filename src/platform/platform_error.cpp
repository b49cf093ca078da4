#include "platform/platform_error.h"

#include <cstring>

namespace roz::platform {
namespace {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Os: return "Os";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Other: return "Other";
  }
  return "Other";
}

std::string os_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}

}  // namespace

PlatformError PlatformError::from_errno(std::string_view operation, int code) {
  return PlatformError{ErrorKind::Os, code, std::string(operation), {}};
}

PlatformError PlatformError::of_kind(ErrorKind kind, std::string_view operation, std::string_view text) {
  return PlatformError{kind, 0, std::string(operation), std::string(text)};
}

std::string PlatformError::message() const {
  if (kind == ErrorKind::Os && text.empty()) return os_text(code);
  return text;
}

std::string PlatformError::diagnostic() const {
  std::string out = "PlatformError { operation: ";
  out += operation;
  out += ", kind: ";
  out += kind_name(kind);
  if (kind == ErrorKind::Os) out += ", code: " + std::to_string(code);
  out += ", message: ";
  out += message();
  out += " }";
  return out;
}

}  // namespace roz::platform

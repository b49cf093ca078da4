#include "io/io_error.h"

#include <cerrno>
#include <cstring>

#include "platform/out_of_memory.h"

namespace roz::io {

namespace {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTSUP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

std::string os_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::Unsupported: return "Unsupported";
  }
  return "Other";
}

IoError IoError::from_errno(int code) { return IoError(kind_of_errno(code), code, {}); }

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError(kind, 0, std::move(text));
}

IoError IoError::out_of_memory(std::string_view doing) {
  return custom(IoErrorKind::OutOfMemory, platform::out_of_memory_text(doing));
}

IoError IoError::out_of_memory(const std::bad_alloc& failure, std::string_view doing) {
  if (dynamic_cast<const platform::OutOfMemory*>(&failure) != nullptr) {
    return custom(IoErrorKind::OutOfMemory, failure.what());
  }
  return out_of_memory(doing);
}

IoError IoError::from_platform(const platform::PlatformError& error) {
  using platform::ErrorKind;
  if (error.is_os(ENOMEM)) return out_of_memory("in " + error.operation);
  if (error.kind == ErrorKind::Os && error.text.empty()) return from_errno(error.code);
  switch (error.kind) {
    case ErrorKind::InvalidInput: return custom(IoErrorKind::InvalidInput, error.message());
    case ErrorKind::UnexpectedEof: return custom(IoErrorKind::UnexpectedEof, error.message());
    case ErrorKind::OutOfMemory: return custom(IoErrorKind::OutOfMemory, error.message());
    case ErrorKind::Os:
    case ErrorKind::WriteZero:
    case ErrorKind::Other: return custom(IoErrorKind::Other, error.message());
  }
  return custom(IoErrorKind::Other, error.message());
}

std::string IoError::message() const { return os_code_ != 0 ? os_text(os_code_) : text_; }

std::string IoError::diagnostic() const {
  std::string out;
  if (os_code_ != 0) {
    out = "Os { code: " + std::to_string(os_code_) + ", kind: ";
  } else {
    out = "Custom { kind: ";
  }
  out += io_error_kind_name(kind_);
  out += ", message: \"" + message() + "\" }";
  return out;
}

}  // namespace roz::io

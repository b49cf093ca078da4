#include "sync/transport.h"

namespace roz::sync {

std::string SyncError::message() const {
  struct Text {
    std::string operator()(const TransportIo& e) const { return "transport I/O error: " + e.error.message(); }
    std::string operator()(const Protocol& e) const { return "protocol error: " + e.error.message(); }
    std::string operator()(const UnexpectedMessage& e) const {
      return "unexpected message: expected " + e.expected + ", got " + e.got;
    }
    std::string operator()(const Remote& e) const { return "remote error: " + e.text; }
    std::string operator()(const TransportClosed&) const { return "transport closed"; }
    // A data rule of the session already reads "sync error: ...".
    std::string operator()(const Database& e) const {
      if (e.error.is<io::StorageError::Sync>()) return e.error.message();
      return "database error: " + e.error.message();
    }
    std::string operator()(const Patch& e) const { return "patch error: " + e.error.message(); }
    std::string operator()(const HandshakeFailed& e) const { return "handshake failed: " + e.text; }
  };
  return std::visit(Text{}, value_);
}

io::StorageError SyncError::into_storage_error() const {
  if (const auto* t = get_if<TransportIo>()) return io::StorageError::io(t->error);
  if (const auto* d = get_if<Database>(); d && d->error.is<io::StorageError::Sync>()) return d->error;
  return io::StorageError::Sync{message()};
}

}  // namespace roz::sync

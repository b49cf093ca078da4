// The message channel of a sync session and the session's error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "io/io_error.h"
#include "io/storage_error.h"
#include "sync/patch.h"
#include "sync/protocol.h"

namespace roz::sync {

class SyncError {
 public:
  struct TransportIo { io::IoError error; };
  struct Protocol { ProtocolError error; };
  struct UnexpectedMessage { std::string expected; std::string got; };
  struct Remote { std::string text; };
  struct TransportClosed {};
  struct Database { io::StorageError error; };
  struct Patch { PatchError error; };
  struct HandshakeFailed { std::string text; };
  using Value = std::variant<TransportIo, Protocol, UnexpectedMessage, Remote, TransportClosed, Database, Patch,
                             HandshakeFailed>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  SyncError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  static SyncError io(io::IoErrorKind kind, std::string text) {
    return TransportIo{io::IoError::custom(kind, std::move(text))};
  }
  // A data rule of the session, shown inside "sync error: {}".
  static SyncError rule(std::string text) { return Database{io::StorageError::Sync{std::move(text)}}; }

  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value_); }
  const Value& value() const { return value_; }
  std::string message() const;
  // A transport I/O error keeps its I/O error; every other becomes a Sync
  // storage error carrying this error's text.
  io::StorageError into_storage_error() const;

 private:
  Value value_;
};

template <typename T>
using SyncResult = std::expected<T, SyncError>;

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual SyncResult<void> send(const SyncMessage& message) = 0;
  virtual SyncResult<SyncMessage> recv() = 0;
  virtual SyncResult<void> close() = 0;
  // Without waiting or reading, and from any thread: the error the next
  // receive would end with because the peer closed or reset the
  // connection; none while it is open, or when this transport cannot tell.
  virtual std::optional<SyncError> hung_up() { return std::nullopt; }
};

}  // namespace roz::sync

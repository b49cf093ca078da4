// NoiseTransport: sync messages over one TCP connection under the Noise
// session of the handshake. Each message goes out as its plaintext length
// (u32 LE) and then chunks (u16 LE length, ciphertext) of at most 65,519
// plaintext bytes each, one transport nonce per chunk. One mutex covers a
// whole send or receive, so frames never interleave. A read or write that
// runs into the socket's time-out fails as an I/O error of kind WouldBlock
// saying how long the peer was quiet. A failed handshake says what
// happened: the peer closed the connection, went quiet, or sent something
// other than a 48-byte handshake message; the sync key is suspected only
// where the peer's message fails to decrypt, and on the initiator where
// the connection closes in order before any byte of the answer, which is
// how a responder under another key ends it. A reset there is the
// listening port closing on a connection it never accepted (the listener
// served another push meanwhile, or is gone), and is said so.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "sync/noise_handshake.h"
#include "sync/socket.h"
#include "sync/transport.h"

namespace roz::sync {

inline constexpr std::size_t kMaxChunkPlaintext = kNoiseMaxMessage - kNoiseTagSize;
inline constexpr int kSyncTimeoutSeconds = 30;

// The listener's one limit on a connection's start: from the accept to the
// pusher's first message after the handshake, every read is given the time
// left, so that a peer without the key cannot hold the listener by sending
// a byte now and then (each read has its own time-out). Past it, the
// handshake fails saying so. After the first message each receive has its
// own time-out again.
inline constexpr std::chrono::milliseconds kHandshakeLimit{30'000};
struct HandshakeDeadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds limit;  // as the refusal names it
  static HandshakeDeadline from_now(std::chrono::milliseconds limit) {
    return {std::chrono::steady_clock::now() + limit, limit};
  }
};

class NoiseTransport final : public SyncTransport {
 public:
  NoiseTransport(Socket socket, TransportKeys keys) : socket_(std::move(socket)), keys_(std::move(keys)) {}
  // Until the first message has come, reads keep to `deadline`; then the
  // socket's receive time-out is `receive_timeout` again.
  NoiseTransport(Socket socket, TransportKeys keys, HandshakeDeadline deadline, std::chrono::microseconds receive_timeout)
      : socket_(std::move(socket)), keys_(std::move(keys)), deadline_(deadline), receive_timeout_(receive_timeout) {}

  SyncResult<void> send(const SyncMessage& message) override;
  SyncResult<SyncMessage> recv() override;
  SyncResult<void> close() override;
  std::optional<SyncError> hung_up() override;
  // One already-encoded frame, for callers that shape the bytes themselves.
  SyncResult<void> send_frame(std::span<const std::uint8_t> frame) { return send_parts(frame, {}); }

 private:
  // One frame given as its head and the rest.
  SyncResult<void> send_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

  SyncResult<SyncMessage> receive();
  // Bytes of a message, within the deadline while one holds.
  IoResult<void> read(std::span<std::uint8_t> bytes);
  SyncError read_error(io::IoError error);

  Socket socket_;
  TransportKeys keys_;
  std::optional<HandshakeDeadline> deadline_;  // until the first message came
  std::chrono::microseconds receive_timeout_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
};

using Psk = std::span<const std::uint8_t, 32>;

SyncResult<std::unique_ptr<NoiseTransport>> initiator_handshake(Socket socket, Psk key);
// The listener's side; with a deadline, it holds until the first message.
SyncResult<std::unique_ptr<NoiseTransport>> responder_handshake(Socket socket, Psk key,
                                                                std::optional<HandshakeDeadline> deadline = std::nullopt);

}  // namespace roz::sync

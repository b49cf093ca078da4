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
#include <memory>
#include <mutex>
#include <span>

#include "sync/noise_handshake.h"
#include "sync/socket.h"
#include "sync/transport.h"

namespace roz::sync {

inline constexpr std::size_t kMaxChunkPlaintext = kNoiseMaxMessage - kNoiseTagSize;
inline constexpr int kSyncTimeoutSeconds = 30;

class NoiseTransport final : public SyncTransport {
 public:
  NoiseTransport(Socket socket, TransportKeys keys) : socket_(std::move(socket)), keys_(std::move(keys)) {}

  SyncResult<void> send(const SyncMessage& message) override;
  SyncResult<SyncMessage> recv() override;
  SyncResult<void> close() override;
  std::optional<SyncError> hung_up() override;
  // One already-encoded frame, for callers that shape the bytes themselves.
  SyncResult<void> send_frame(std::span<const std::uint8_t> frame) { return send_parts(frame, {}); }

 private:
  // One frame given as its head and the rest.
  SyncResult<void> send_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

  Socket socket_;
  TransportKeys keys_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
};

using Psk = std::span<const std::uint8_t, 32>;

SyncResult<std::unique_ptr<NoiseTransport>> initiator_handshake(Socket socket, Psk key);
SyncResult<std::unique_ptr<NoiseTransport>> responder_handshake(Socket socket, Psk key);

}  // namespace roz::sync

#include "sync/noise_transport.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/bytes.h"
#include "sync/text_format.h"

namespace roz::sync {
namespace {

SyncError io_error(io::IoError e) { return SyncError::TransportIo{std::move(e)}; }
SyncError invalid_data(std::string text) { return SyncError::io(io::IoErrorKind::InvalidData, std::move(text)); }
SyncError handshake(std::string text) { return SyncError::HandshakeFailed{std::move(text)}; }

// How long the socket waits (prepare_socket) for the peer to send, or to
// read, before a read or write fails: "sent nothing for 30 s" when
// reading, "stopped reading for 30 s" when writing.
std::string quiet(const Socket& socket, bool reading) {
  timeval limit{};
  socklen_t size = sizeof limit;
  ::getsockopt(socket.fd(), SOL_SOCKET, reading ? SO_RCVTIMEO : SO_SNDTIMEO, &limit, &size);
  const long seconds = limit.tv_sec + (limit.tv_usec > 0 ? 1 : 0);
  return fmt(reading ? "sent nothing for {} s" : "stopped reading for {} s", seconds);
}

bool timed_out(const io::IoError& error) { return error.os_code() == EAGAIN || error.os_code() == EWOULDBLOCK; }

SyncError past_deadline(const HandshakeDeadline& deadline) {
  const auto ms = deadline.limit.count();
  return handshake(fmt("the peer did not finish the handshake within {}",
                       ms % 1000 == 0 ? fmt("{} s", ms / 1000) : fmt("{} ms", ms)));
}

IoResult<void> read_within(const Socket& socket, std::span<std::uint8_t> bytes,
                           const std::optional<HandshakeDeadline>& deadline) {
  return deadline ? read_exact_by(socket, bytes, deadline->at) : read_exact(socket, bytes);
}

// A read or write that ran into the socket's time-out is the peer going
// quiet, said as such.
SyncError stream_error(const Socket& socket, io::IoError error, bool reading) {
  if (!timed_out(error)) return io_error(std::move(error));
  return SyncError::io(io::IoErrorKind::WouldBlock, quiet(socket, reading));
}

// Before the listener's first byte, the pusher's wait ends one of three
// ways. An orderly close is how a listener under another key answers the
// pusher's first message, so that one is blamed on the key. A reset is how
// a listening port that closes ends the connections still waiting to be
// accepted: the listener was serving another push until then, or is gone.
// And a listener serving another push does not answer at all.
enum class Wait { ForAnswer, Other };

// A handshake read that failed, said for what happened.
SyncError handshake_read_error(const Socket& socket, const io::IoError& error, Wait wait) {
  const bool answer = wait == Wait::ForAnswer;
  if (answer && peer_reset(error))
    return handshake("the listener reset the connection without answering (it may be serving another push, or be gone)");
  if (peer_closed(error)) return handshake(answer ? "connection lost (wrong sync key?)" : "the peer closed the connection");
  if (timed_out(error))
    return handshake("the peer " + quiet(socket, true) + (answer ? " (the listener may be serving another push)" : ""));
  return handshake(error.message());
}

SyncResult<void> send_handshake_frame(const Socket& socket, std::span<const std::uint8_t> message, Wait wait) {
  std::vector<std::uint8_t> frame(2 + message.size());
  platform::store_le<std::uint16_t>(frame, 0, static_cast<std::uint16_t>(message.size()));
  std::copy(message.begin(), message.end(), frame.begin() + 2);
  if (auto w = write_all(socket, frame); !w) {
    // Reset before the pusher's first message left: as when waiting.
    if (wait == Wait::ForAnswer && peer_reset(w.error())) return std::unexpected(handshake_read_error(socket, w.error(), wait));
    return std::unexpected(io_error(w.error()));
  }
  return {};
}

// The peer's handshake message. Both messages are 48 bytes, so another
// length (an HTTP request, a port scanner's probe) is refused at once.
SyncResult<std::vector<std::uint8_t>> read_handshake_frame(const Socket& socket, bool initiator,
                                                           const std::optional<HandshakeDeadline>& deadline) {
  const auto failed = [&](const io::IoError& error, Wait wait) {
    return std::unexpected(deadline && timed_out(error) ? past_deadline(*deadline)
                                                        : handshake_read_error(socket, error, wait));
  };
  std::array<std::uint8_t, 2> len{};
  if (auto r = read_within(socket, std::span(len).first(1), deadline); !r)
    return failed(r.error(), initiator ? Wait::ForAnswer : Wait::Other);
  if (auto r = read_within(socket, std::span(len).last(1), deadline); !r) return failed(r.error(), Wait::Other);
  const std::uint16_t size = platform::load_le<std::uint16_t>(len, 0);
  if (size != kNoiseHandshakeMessage)
    return std::unexpected(handshake(fmt("the peer sent something that is not a sync handshake (a {}-byte message, "
                                         "where a handshake message is {} bytes)",
                                         size, kNoiseHandshakeMessage)));
  std::vector<std::uint8_t> message(size);
  if (auto r = read_within(socket, message, deadline); !r) return failed(r.error(), Wait::Other);
  return message;
}

// A listener's deadline goes on to the first message, after which the
// socket's own receive time-out `own_timeout` is back.
SyncResult<std::unique_ptr<NoiseTransport>> finish(Socket socket, NoiseHandshake& state,
                                                   std::optional<HandshakeDeadline> deadline = std::nullopt,
                                                   std::chrono::microseconds own_timeout = {}) {
  auto keys = state.split();
  if (!keys) return std::unexpected(handshake(keys.error()));
  if (!deadline) return std::make_unique<NoiseTransport>(std::move(socket), std::move(*keys));
  return std::make_unique<NoiseTransport>(std::move(socket), std::move(*keys), *deadline, own_timeout);
}

}  // namespace

SyncResult<std::unique_ptr<NoiseTransport>> initiator_handshake(Socket socket, Psk key) {
  auto state = NoiseHandshake::initiator(key);
  if (!state) return std::unexpected(handshake(state.error()));
  auto first = state->write_message();
  if (!first) return std::unexpected(handshake(first.error()));
  if (auto s = send_handshake_frame(socket, *first, Wait::ForAnswer); !s) return std::unexpected(s.error());
  auto reply = read_handshake_frame(socket, true, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (!state->read_message(*reply)) return std::unexpected(handshake("decryption failed (wrong sync key?)"));
  return finish(std::move(socket), *state);
}

SyncResult<std::unique_ptr<NoiseTransport>> responder_handshake(Socket socket, Psk key,
                                                                std::optional<HandshakeDeadline> deadline) {
  auto state = NoiseHandshake::responder(key);
  if (!state) return std::unexpected(handshake(state.error()));
  const std::chrono::microseconds own_timeout = receive_timeout(socket);
  auto first = read_handshake_frame(socket, false, deadline);
  if (!first) return std::unexpected(first.error());
  if (!state->read_message(*first)) return std::unexpected(handshake("decryption failed (wrong sync key?)"));
  auto reply = state->write_message();
  if (!reply) return std::unexpected(handshake(reply.error()));
  if (auto s = send_handshake_frame(socket, *reply, Wait::Other); !s) return std::unexpected(s.error());
  return finish(std::move(socket), *state, deadline, own_timeout);
}

SyncResult<void> NoiseTransport::send(const SyncMessage& message) {
  if (closed_.load()) return std::unexpected<SyncError>(SyncError::TransportClosed{});
  if (const auto* data = std::get_if<msg::PatchData>(&message)) {
    auto head = patch_data_head(data->patch.size());
    if (!head) return std::unexpected<SyncError>(SyncError::Protocol{head.error()});
    return send_parts(*head, data->patch);
  }
  auto frame = encode(message);
  if (!frame) return std::unexpected<SyncError>(SyncError::Protocol{frame.error()});
  return send_frame(*frame);
}

SyncResult<void> NoiseTransport::send_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  if (closed_.load()) return std::unexpected<SyncError>(SyncError::TransportClosed{});
  std::lock_guard lock(mu_);
  const std::size_t size = head.size() + body.size();
  std::array<std::uint8_t, 4> total{};
  platform::store_le<std::uint32_t>(total, 0, static_cast<std::uint32_t>(size));
  if (auto w = write_all(socket_, total); !w) return std::unexpected(stream_error(socket_, w.error(), false));
  std::vector<std::uint8_t> straddling;  // a chunk with bytes of both parts
  for (std::size_t at = 0; at < size; at += kMaxChunkPlaintext) {
    const std::size_t n = std::min(kMaxChunkPlaintext, size - at);
    std::span<const std::uint8_t> slice;
    if (at >= head.size()) {
      slice = body.subspan(at - head.size(), n);
    } else if (at + n <= head.size()) {
      slice = head.subspan(at, n);
    } else {
      straddling.assign(head.begin() + static_cast<std::ptrdiff_t>(at), head.end());
      straddling.insert(straddling.end(), body.begin(),
                        body.begin() + static_cast<std::ptrdiff_t>(at + n - head.size()));
      slice = straddling;
    }
    auto sealed = keys_.send.encrypt({}, slice);
    if (!sealed) return std::unexpected(handshake(sealed.error()));
    std::vector<std::uint8_t> chunk(2 + sealed->size());
    platform::store_le<std::uint16_t>(chunk, 0, static_cast<std::uint16_t>(sealed->size()));
    std::copy(sealed->begin(), sealed->end(), chunk.begin() + 2);
    if (auto w = write_all(socket_, chunk); !w) return std::unexpected(stream_error(socket_, w.error(), false));
  }
  return {};
}

SyncResult<SyncMessage> NoiseTransport::recv() {
  if (closed_.load()) return std::unexpected<SyncError>(SyncError::TransportClosed{});
  std::lock_guard lock(mu_);
  auto message = receive();
  if (deadline_) {
    // The first message, come or not: from now each receive has its own
    // time-out.
    deadline_.reset();
    (void)set_receive_timeout(socket_, receive_timeout_);
  }
  return message;
}

IoResult<void> NoiseTransport::read(std::span<std::uint8_t> bytes) { return read_within(socket_, bytes, deadline_); }

SyncError NoiseTransport::read_error(io::IoError error) {
  if (deadline_ && timed_out(error)) return past_deadline(*deadline_);
  return stream_error(socket_, std::move(error), true);
}

SyncResult<SyncMessage> NoiseTransport::receive() {
  std::array<std::uint8_t, 4> head{};
  if (auto r = read(head); !r) return std::unexpected(read_error(r.error()));
  const std::uint32_t total = platform::load_le<std::uint32_t>(head, 0);
  if (total > kMaxFrameSize) return std::unexpected(invalid_data("message too large: " + std::to_string(total) + " bytes"));
  std::vector<std::uint8_t> frame;
  frame.reserve(total);
  std::vector<std::uint8_t> chunk(kNoiseMaxMessage);
  while (frame.size() < total) {
    std::array<std::uint8_t, 2> len{};
    if (auto r = read(len); !r) return std::unexpected(read_error(r.error()));
    const std::span<std::uint8_t> body(chunk.data(), platform::load_le<std::uint16_t>(len, 0));
    if (auto r = read(body); !r) return std::unexpected(read_error(r.error()));
    auto plain = keys_.recv.decrypt({}, body);
    if (!plain) return std::unexpected(handshake(plain.error()));
    if (plain->empty()) return std::unexpected(invalid_data("Noise frame made no progress"));
    if (frame.size() + plain->size() > total)
      return std::unexpected(invalid_data("Noise chunk exceeds the declared message length"));
    frame.insert(frame.end(), plain->begin(), plain->end());
  }
  if (frame.size() != total) return std::unexpected(invalid_data("Noise message length mismatch"));
  auto message = decode(std::move(frame));
  if (!message) return std::unexpected<SyncError>(SyncError::Protocol{message.error()});
  return std::move(*message);
}

std::optional<SyncError> NoiseTransport::hung_up() {
  if (closed_.load()) return std::nullopt;
  // A send or receive in progress is using the connection and will meet
  // its end itself.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto gone = sync::hung_up(socket_);
  if (!gone) return std::nullopt;
  return stream_error(socket_, std::move(*gone), true);
}

SyncResult<void> NoiseTransport::close() {
  closed_.store(true);
  std::lock_guard lock(mu_);
  ::shutdown(socket_.fd(), SHUT_RDWR);
  return {};
}

}  // namespace roz::sync

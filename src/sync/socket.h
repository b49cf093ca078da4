// TCP sockets for sync: numeric addresses only (no name resolution),
// exact reads and writes, and the socket options both sides set.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/io_error.h"

namespace roz::sync {

// An owned descriptor, closed when released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

template <typename T>
using IoResult = std::expected<T, io::IoError>;

// "1.2.3.4:5" or "[::1]:5", connected within `timeout_seconds`.
IoResult<Socket> connect_numeric(std::string_view address, int timeout_seconds);
// No-delay on, receive and send time-outs.
IoResult<void> prepare_socket(const Socket& socket, int timeout_seconds);

class Listener {
 public:
  // Binds `host` (numeric IPv4) at `port` with address reuse, backlog 128.
  static IoResult<Listener> bind(std::string_view host, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  int fd() const { return socket_.fd(); }
  std::string address() const;
  // Waits without a limit; an interrupted wait is resumed. The peer's
  // "address:port" goes to `peer`.
  IoResult<Socket> accept(std::string* peer);

 private:
  Socket socket_;
  std::string host_;
  std::uint16_t port_ = 0;
};

IoResult<void> write_all(const Socket& socket, std::span<const std::uint8_t> bytes);
IoResult<void> read_exact(const Socket& socket, std::span<std::uint8_t> bytes);
// As read_exact, with every read given only the time left until `deadline`
// (the socket's receive time-out set to it, so that a peer sending a byte
// now and then cannot stretch the wait): past it, the time-out error
// (EAGAIN) that the socket's own time-out gives.
IoResult<void> read_exact_by(const Socket& socket, std::span<std::uint8_t> bytes,
                             std::chrono::steady_clock::time_point deadline);
// The socket's receive time-out (zero: none), and setting it.
std::chrono::microseconds receive_timeout(const Socket& socket);
IoResult<void> set_receive_timeout(const Socket& socket, std::chrono::microseconds timeout);

// Whether a failed read or write says the peer closed the connection (the
// end of the stream, or a reset).
bool peer_closed(const io::IoError& error);
// Whether it says the connection was reset rather than closed in order:
// the peer went without reading what it was sent, as a listening port
// that closes does to the connections still waiting to be accepted.
bool peer_reset(const io::IoError& error);
// Without waiting and without reading: the error a read would end with
// because the peer has closed or reset the connection; none while it is
// open or has bytes waiting to be read.
std::optional<io::IoError> hung_up(const Socket& socket);

}  // namespace roz::sync

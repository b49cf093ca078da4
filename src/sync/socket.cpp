#include "sync/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace roz::sync {
namespace {

io::IoError os_error() { return io::IoError::last_os_error(); }
io::IoError invalid_address() { return io::IoError::custom(io::IoErrorKind::InvalidInput, "invalid socket address syntax"); }

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::string peer_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

IoResult<Socket> connect_numeric(std::string_view address, int timeout_seconds) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid_address());
  std::uint16_t port = 0;
  if (!parse_port(address.substr(colon + 1), port)) return std::unexpected(invalid_address());
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    const std::string h(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1) return std::unexpected(invalid_address());
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    const std::string h(host);
    if (inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1) return std::unexpected(invalid_address());
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  Socket s(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(os_error());
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error());
    pollfd p{s.fd(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_seconds * 1000);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_error());
    if (r == 0) return std::unexpected(io::IoError::from_errno(ETIMEDOUT));
    int error = 0;
    socklen_t elen = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &elen) != 0) return std::unexpected(os_error());
    if (error != 0) return std::unexpected(io::IoError::from_errno(error));
  }
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error());
  return s;
}

IoResult<void> prepare_socket(const Socket& socket, int timeout_seconds) {
  const int one = 1;
  const timeval tv{timeout_seconds, 0};
  if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(os_error());
  return {};
}

IoResult<Listener> Listener::bind(std::string_view host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) return std::unexpected(invalid_address());
  Listener l;
  l.socket_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.socket_.valid()) return std::unexpected(os_error());
  const int one = 1;
  if (::setsockopt(l.socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(l.socket_.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l.socket_.fd(), 128) != 0)
    return std::unexpected(os_error());
  socklen_t len = sizeof addr;
  if (::getsockname(l.socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(os_error());
  l.host_ = h;
  l.port_ = ntohs(addr.sin_port);
  return l;
}

std::string Listener::address() const { return host_ + ":" + std::to_string(port_); }

IoResult<Socket> Listener::accept(std::string* peer) {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer) *peer = peer_text(addr);
      return Socket(fd);
    }
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

IoResult<void> write_all(const Socket& socket, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(socket.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0) return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> read_exact(const Socket& socket, std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::recv(socket.fd(), bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0)
      return std::unexpected(io::IoError::custom(io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> read_exact_by(const Socket& socket, std::span<std::uint8_t> bytes,
                             std::chrono::steady_clock::time_point deadline) {
  using std::chrono::microseconds;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto left = std::chrono::ceil<microseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= microseconds{0}) return std::unexpected(io::IoError::from_errno(EAGAIN));
    // A zero time-out would be none at all; `left` is at least 1 us.
    if (auto set = set_receive_timeout(socket, left); !set) return set;
    if (auto r = read_exact(socket, bytes.subspan(done, 1)); !r) return r;
    ++done;
    // What else has come already is taken without a wait.
    const ssize_t n = ::recv(socket.fd(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  return {};
}

std::chrono::microseconds receive_timeout(const Socket& socket) {
  timeval limit{};
  socklen_t size = sizeof limit;
  ::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, &size);
  return std::chrono::seconds{limit.tv_sec} + std::chrono::microseconds{limit.tv_usec};
}

IoResult<void> set_receive_timeout(const Socket& socket, std::chrono::microseconds timeout) {
  const timeval limit{static_cast<time_t>(timeout.count() / 1'000'000),
                      static_cast<suseconds_t>(timeout.count() % 1'000'000)};
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return std::unexpected(os_error());
  return {};
}

bool peer_closed(const io::IoError& error) {
  const int code = error.os_code();
  return error.kind() == io::IoErrorKind::UnexpectedEof || code == ECONNRESET || code == EPIPE || code == ENOTCONN ||
         code == ECONNABORTED;
}

bool peer_reset(const io::IoError& error) { return error.os_code() == ECONNRESET || error.os_code() == EPIPE; }

std::optional<io::IoError> hung_up(const Socket& socket) {
  pollfd p{socket.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return std::nullopt;
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return io::IoError::custom(io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return os_error();
  return std::nullopt;
}

}  // namespace roz::sync

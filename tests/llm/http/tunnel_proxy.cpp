#include "tunnel_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace roz::test {

namespace {

int loopback_socket(std::uint16_t port, bool listening, std::uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (fd < 0) return -1;
  const bool ok = listening ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                                  ::listen(fd, 4) == 0 &&
                                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0
                            : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(addr.sin_port);
  return fd;
}

bool forward(int from, int to) {
  char buf[16384];
  const ssize_t n = ::recv(from, buf, sizeof buf, 0);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t m = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace

TunnelProxy::TunnelProxy(std::uint16_t target_port, int lifetime_ms) {
  listen_fd_ = loopback_socket(0, true, &port_);
  if (listen_fd_ < 0) {
    std::perror("tunnel proxy");
    std::abort();
  }
  thread_ = std::thread([this, target_port, lifetime_ms] { serve(target_port, lifetime_ms); });
}

TunnelProxy::~TunnelProxy() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string TunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TunnelProxy::request_line() const {
  std::lock_guard lock(mutex_);
  return request_line_;
}

void TunnelProxy::serve(std::uint16_t target_port, int lifetime_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
  const auto running = [&] { return !stop_ && std::chrono::steady_clock::now() < deadline; };
  int client = -1;
  while (running() && client < 0) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (client < 0) return;
  std::string head;
  while (running() && head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    request_line_ = head.substr(0, head.find("\r\n"));
  }
  const int target = loopback_socket(target_port, false, nullptr);
  static constexpr std::string_view kGranted = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (target >= 0 && head.starts_with("CONNECT ") &&
      ::send(client, kGranted.data(), kGranted.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kGranted.size())) {
    while (running()) {
      pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !forward(client, target)) break;
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !forward(target, client)) break;
    }
  }
  if (target >= 0) ::close(target);
  ::close(client);
}

}  // namespace roz::test

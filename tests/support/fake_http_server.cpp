#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace roz::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 5000;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads more bytes, at most `most`, into `buf`; false on close, error or
// time-out.
bool read_some(int fd, std::string& buf, std::size_t most = 16384) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, most), 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

FakeReply http_reply(int status, std::string body, std::string content_type, const HeaderList& headers) {
  FakeReply r;
  r.head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (!content_type.empty()) r.head += "Content-Type: " + content_type + "\r\n";
  for (const auto& [k, v] : headers) r.head += k + ": " + v + "\r\n";
  r.head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r.body = std::move(body);
  return r;
}

FakeHttpServer::FakeHttpServer(std::vector<FakeReply> script, int lifetime_ms) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("fake http server");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, script = std::move(script), lifetime_ms]() mutable { serve(std::move(script), lifetime_ms); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_ = true;
  thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeHttpServer::pause(int ms) const {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
  }
  return !stop_;
}

void FakeHttpServer::serve(std::vector<FakeReply> script, int lifetime_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(lifetime_ms);
  std::size_t next = 0;
  while (next < script.size() && !stop_ && Clock::now() < deadline) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd, script[next++]);
    ::close(fd);
  }
  // Later connections are refused rather than left waiting.
  ::shutdown(listen_fd_, SHUT_RDWR);
}

void FakeHttpServer::handle(int fd, const FakeReply& reply) {
  if (reply.read_piece > 0) {
    const int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  std::string buf;
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_some(fd, buf)) return;
  }
  RecordedRequest req;
  std::string_view head(buf.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  bool expect_continue = false;
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (iequals(line.substr(0, colon), "content-length")) content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    if (iequals(line.substr(0, colon), "expect")) expect_continue = true;
  }
  if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  std::string body = buf.substr(head_end + 4);
  while (body.size() < content_length) {
    if (reply.read_piece > 0 && !pause(reply.read_gap_ms)) return;
    if (!read_some(fd, body, reply.read_piece > 0 ? reply.read_piece : 16384)) break;
  }
  req.body = std::move(body);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(req));
  }

  if (reply.reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return;
  }
  if (reply.head_delay_ms > 0 && !pause(reply.head_delay_ms)) return;
  if (!send_all(fd, reply.head)) return;
  if (reply.trickle == 0) {
    send_all(fd, reply.body);
  } else {
    for (std::size_t at = 0; at < reply.body.size(); at += reply.trickle) {
      if (!pause(reply.trickle_gap_ms)) return;
      if (!send_all(fd, std::string_view(reply.body).substr(at, reply.trickle))) return;
    }
  }
  // Let the client read everything before the close.
  ::shutdown(fd, SHUT_WR);
  std::string drain;
  while (read_some(fd, drain) && drain.size() < 65536) {
  }
}

void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace roz::test

// A scripted HTTP/1.1 server on 127.0.0.1 for testing clients of outside
// services without reaching any.
//
// Each accepted connection reads one request, records its method, target,
// headers (in order, names as sent) and body, then plays the next scripted
// reply and closes. The server serves exactly as many connections as the
// script has replies and stops by itself after that, or after its lifetime
// bound; the destructor stops it early. Delays are bounded and wake on stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace roz::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;

  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct FakeReply {
  std::string head;  // status line and headers, ending in the blank line
  std::string body;
  int head_delay_ms = 0;     // before the first byte of the head
  std::size_t trickle = 0;   // if set, the body goes out this many bytes at a time
  int trickle_gap_ms = 0;    // pause before each piece
  bool reset = false;        // abort the connection instead of answering
  // If set, the request body is read this many bytes at a time, with a
  // pause before each piece, through a small receive buffer.
  std::size_t read_piece = 0;
  int read_gap_ms = 0;
};

// A complete reply with Content-Length; `headers` come after Content-Type.
FakeReply http_reply(int status, std::string body, std::string content_type = "application/json",
                     const HeaderList& headers = {});

class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::vector<FakeReply> script, int lifetime_ms = 30000);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "") const;
  std::vector<RecordedRequest> requests() const;

 private:
  void serve(std::vector<FakeReply> script, int lifetime_ms);
  void handle(int fd, const FakeReply& reply);
  bool pause(int ms) const;

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// Removes the proxy variables of the environment so that local exchanges
// go straight to the test's own server.
void clear_proxy_environment();

}  // namespace roz::test

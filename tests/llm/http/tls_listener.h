// An HTTPS listener on 127.0.0.1 with a certificate made for the test and
// signed by itself, so that no trusted root vouches for it. It accepts one
// connection, attempts the TLS handshake and answers any request that gets
// through with a 200; it stops by itself after that or after its lifetime.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace roz::test {

class TlsListener {
 public:
  explicit TlsListener(int lifetime_ms = 20000);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // "https://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }
  bool handshake_completed() const { return handshake_completed_; }

 private:
  void serve(int lifetime_ms);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshake_completed_{false};
  std::thread thread_;
};

}  // namespace roz::test

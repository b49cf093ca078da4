// An HTTP proxy on 127.0.0.1 that grants one CONNECT tunnel: it accepts one
// connection, records the request line, answers 200 and relays bytes
// between the client and a fixed port on 127.0.0.1, whatever host the
// CONNECT names, so a test never reaches anything but loopback. It stops
// when either side closes, or after its lifetime.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace roz::test {

class TunnelProxy {
 public:
  explicit TunnelProxy(std::uint16_t target_port, int lifetime_ms = 20000);
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  // "http://127.0.0.1:{port}".
  std::string url() const;
  // The request line of the connection it accepted, empty before.
  std::string request_line() const;

 private:
  void serve(std::uint16_t target_port, int lifetime_ms);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string request_line_;
  std::thread thread_;
};

}  // namespace roz::test

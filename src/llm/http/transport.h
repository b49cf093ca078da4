// The HTTP exchange every LLM client makes: one JSON body posted to one URL,
// one JSON answer read back, every way it can fail turned into an
// `LlmClientError`.
//
// A `Transport` is the configuration derived from one request time-out T
// (seconds): an overall deadline of T + 60 s, 15 s to connect, max(T / 2,
// 30) s to send the request head, T s to wait for the response head and T s
// to read the body. Sending the request body has no limit of its own: a
// large prompt to a slow reader goes on until the overall deadline. A phase limit of 0 expires at once; it never means "no
// limit". The calling thread's wait deadline (wait_interrupt.h), when it is
// nearer, ends the exchange at that moment instead, and Ctrl-C as its
// interruption check sees it. Copies share the configuration; a transport holds no per-request
// state, so one may serve several threads at once.
//
// Every call opens its own connection and closes it (nothing is kept for
// reuse), follows no redirect (a 3xx is an HTTP error: a redirect must never
// carry a key to another host), verifies TLS certificates against the
// system's roots, goes through the proxy `proxy_for_url` chooses (never one
// for a loopback host) and decodes gzip. What a proxy answers to CONNECT,
// a refusal included, and a TLS failure behind a proxy are transport
// failures, never an answer of the service.
// Bodies are read up to 10 MiB; a 2xx body must be exactly one JSON value
// (nested at most as deep as the JSON reader allows) followed by nothing but
// white space. There is no retry and no waiting: one call sends at most one
// request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/llm_error.h"
#include "sql/json/json_value.h"

namespace roz::llm {

inline constexpr std::uint64_t kDefaultRequestTimeoutSecs = 120;
inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;

// Phase limits in seconds; sums saturate instead of wrapping.
struct TransportTimeouts {
  std::uint64_t overall = 0;
  std::uint64_t connect = 0;
  std::uint64_t send_head = 0;
  std::uint64_t wait_head = 0;
  std::uint64_t read_body = 0;
  friend bool operator==(const TransportTimeouts&, const TransportTimeouts&) = default;
};

TransportTimeouts transport_timeouts(std::uint64_t timeout_secs);

class Transport {
 public:
  // Configured for the default time-out.
  Transport();
  const TransportTimeouts& timeouts() const { return *timeouts_; }

 private:
  friend Transport configure_transport(std::uint64_t timeout_secs);
// With each phase limit given, for stand-in services.
Transport configure_transport(const TransportTimeouts& timeouts);
  friend Transport configure_transport(const TransportTimeouts& timeouts);
  explicit Transport(TransportTimeouts timeouts);
  std::shared_ptr<const TransportTimeouts> timeouts_;
};

Transport configure_transport(std::uint64_t timeout_secs);
// With each phase limit given, for stand-in services.
Transport configure_transport(const TransportTimeouts& timeouts);

using HttpHeader = std::pair<std::string, std::string>;

// Headers go out in list order; without a content-type among them
// "content-type: application/json; charset=utf-8" is added. Fails as
// Transport, Http or Backend, never Unsupported. `key`, the caller's own
// secret among the headers, is in no error text (error_reply.h).
std::expected<sql::json::JsonValue, LlmClientError> post_json(const Transport& transport, std::string_view url,
                                                              const std::vector<HttpHeader>& headers,
                                                              const sql::json::JsonValue& body,
                                                              std::string_view key = {});

}  // namespace roz::llm

#include "llm/http/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "llm/wait_interrupt.h"
#include "support/fake_http_server.h"
#include "tls_listener.h"
#include "tunnel_proxy.h"

namespace roz::llm {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::http_reply;
using sql::json::JsonValue;

class PostJson : public testing::Test {
 protected:
  void SetUp() override { test::clear_proxy_environment(); }

  static JsonValue body() { return *sql::json::parse_json_text(R"({"b":[1.50,true],"a":"x"})"); }

  // One exchange with one scripted reply.
  static std::expected<JsonValue, LlmClientError> exchange(FakeReply reply, std::uint64_t timeout = 5) {
    FakeHttpServer server({std::move(reply)});
    return post_json(configure_transport(timeout), server.url("/v1/x"), {}, body());
  }
};

std::string show(const std::expected<JsonValue, LlmClientError>& result) {
  if (result) return "ok " + sql::json::to_json_text(*result);
  const LlmClientError& e = result.error();
  std::string out = std::string(e.kind_text()) + " " + e.message();
  if (e.retry_after()) out += " retry_after=" + std::to_string(*e.retry_after());
  return out;
}

TEST_F(PostJson, ScriptedReplies) {
  const std::string big(kMaxResponseBody - 2, 'a');
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expect;
  };
  const Case cases[] = {
      {"good, then white space", http_reply(200, "{\"a\":1} \r\n\t"), R"(ok {"a":1})"},
      {"any 2xx", http_reply(201, "[]"), "ok []"},
      {"trailing characters", http_reply(200, R"({"a":1}x)"),
       "backend llm backend error: malformed response body: json: trailing characters at line 1 column 8"},
      {"empty 200", http_reply(200, ""),
       "backend llm backend error: malformed response body: json: EOF while parsing a value at line 1 column 0"},
      {"204", http_reply(204, "", ""),
       "backend llm backend error: malformed response body: json: EOF while parsing a value at line 1 column 0"},
      {"exactly the limit", http_reply(200, "\"" + big + "\""), "ok \"" + big + "\""},
      {"over the limit", http_reply(200, "\"" + big + "x\""),
       "backend llm backend error: malformed response body: response body exceeds 10485760 bytes"},
      {"127 deep", http_reply(200, std::string(127, '[') + std::string(127, ']')),
       "ok " + std::string(127, '[') + std::string(127, ']')},
      {"deeper than 128", http_reply(200, std::string(129, '[') + std::string(129, ']')),
       "backend llm backend error: malformed response body: json: recursion limit exceeded at line 1 column 128"},
      {"invalid UTF-8 in a 2xx body", http_reply(200, "[\"\xff\"]"),
       "backend llm backend error: malformed response body: json: invalid unicode code point at line 1 column 3"},
      {"429 with seconds", http_reply(429, "slow down", "text/plain", {{"Retry-After", " 30 "}}),
       "http llm http 429: slow down retry_after=30"},
      {"429 with a date", http_reply(429, "", "text/plain", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       "http llm http 429: "},
      {"first retry-after wins", http_reply(503, "", "", {{"retry-after", "x"}, {"retry-after", "4"}}),
       "http llm http 503: "},
      {"500, 501 characters", http_reply(500, std::string(501, 'e'), "text/plain"),
       "http llm http 500: " + std::string(500, 'e') + "..."},
      {"502 octet-stream, invalid UTF-8", http_reply(502, "bad\xfe", "application/octet-stream"),
       "http llm http 502: <no body>"},
      {"502 text, invalid UTF-8", http_reply(502, "bad\xfe", "text/plain"), "http llm http 502: bad\uFFFD"},
      {"error body over the limit", http_reply(500, std::string(kMaxResponseBody + 1, 'e'), "text/plain"),
       "http llm http 500: <no body>"},
      // A redirect is never followed: a key must not travel to another host.
      {"redirect", http_reply(302, "", "", {{"Location", "http://127.0.0.1:1/elsewhere"}}), "http llm http 302: "},
  };
  // No case is about a time-out: the limit is far above what a loaded
  // machine (or a sanitizer) takes to move the 10 MiB bodies, so only the
  // body limit can end those exchanges.
  constexpr std::uint64_t kNoTimeOut = 3600;
  for (const Case& c : cases) {
    EXPECT_EQ(show(exchange(c.reply, kNoTimeOut)).substr(0, 600), c.expect.substr(0, 600)) << c.name;
  }
}

TEST_F(PostJson, BrokenExchangesAreTransportFailures) {
  FakeReply reset;
  reset.reset = true;
  FakeReply slow_head = http_reply(200, "{}");
  slow_head.head_delay_ms = 4000;
  FakeReply trickle = http_reply(200, "[" + std::string(40, ' ') + "]");
  trickle.trickle = 2;
  trickle.trickle_gap_ms = 250;
  FakeReply big_header = http_reply(200, "{}", "application/json", {{"X-Big", std::string(2 << 20, 'a')}});
  struct Case {
    const char* name;
    FakeReply reply;
    std::uint64_t timeout;
    std::string expect;  // a prefix
  };
  const Case cases[] = {
      {"reset before the head", reset, 5, "transport "},
      {"slow head", slow_head, 1, "transport llm transport error: timed out waiting for the response head after 1 s"},
      // 0 is a limit that expires at once, not "no limit".
      {"zero time-out", slow_head, 0, "transport llm transport error: timed out waiting for the response head after 0 s"},
      {"trickled body", trickle, 1, "transport llm transport error: timed out reading the response body after 1 s"},
      // libcurl reports this as running out of memory.
      {"a 2 MiB header line", big_header, 5,
       "transport llm transport error: a line of the response head is over the limit of 102400 bytes"},
  };
  for (const Case& c : cases) {
    const std::string got = show(exchange(c.reply, c.timeout));
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.name << ": " << got;
  }
}

TEST_F(PostJson, AWaitingThreadsInterruptionEndsTheExchange) {
  FakeReply slow_head = http_reply(200, "{}");
  slow_head.head_delay_ms = 4000;
  int asked = 0;
  const InterruptCheck check = [&] { return ++asked >= 2; };
  std::string got;
  {
    const WaitInterruptScope scope(check);
    got = show(exchange(slow_head, 30));
    EXPECT_TRUE(wait_interrupted());
  }
  EXPECT_EQ(got, "transport llm transport error: the request was interrupted");
  EXPECT_EQ(asked, 3) << "asked until it said yes, then once here";
  EXPECT_FALSE(wait_interrupted()) << "the scope is gone";
  EXPECT_EQ(asked, 3);
}

TEST_F(PostJson, AWaitDeadlineCutsTheExchangeOff) {
  FakeReply slow_head = http_reply(200, "{}");
  slow_head.head_delay_ms = 4000;
  const std::string cut = "transport llm transport error: the request was cut off at the run's wall-time cap";
  {
    const WaitDeadlineScope scope(WaitClock::now() + std::chrono::milliseconds(200));
    EXPECT_EQ(show(exchange(slow_head, 30)), cut);
    // A later, farther deadline does not lift the nearer one.
    const WaitDeadlineScope later(WaitClock::now() + std::chrono::hours(1));
    ASSERT_TRUE(wait_deadline());
    EXPECT_LT(*wait_deadline(), WaitClock::now() + std::chrono::minutes(1));
  }
  EXPECT_FALSE(wait_deadline()) << "the scopes are gone";
  // Past the deadline nothing is sent.
  FakeHttpServer server({http_reply(200, "{}")});
  const WaitDeadlineScope passed(WaitClock::now() - std::chrono::milliseconds(1));
  EXPECT_EQ(show(post_json(configure_transport(30), server.url("/v1/x"), {}, body())), cut);
  EXPECT_TRUE(server.requests().empty());
}

// The head limit bounds the request head alone: a large prompt taken in
// slowly goes on while the call's deadline allows, and is then cut off by
// it, named as such.
TEST_F(PostJson, TheRequestBodyIsBoundedByTheDeadlineNotTheHeadLimit) {
  FakeReply slow_reader = http_reply(200, "{}");
  slow_reader.read_piece = 16384;
  slow_reader.read_gap_ms = 5;
  // 12 MiB at about 3 MB/s: seconds beyond what the socket buffers hold.
  const JsonValue prompt = JsonValue::string(std::string(12 << 20, 'p'));
  struct Case {
    TransportTimeouts timeouts;  // overall, connect, send head, wait head, read body
    std::string expect;
  };
  const Case cases[] = {
      {{600, 15, 1, 600, 600}, "ok {}"},
      {{1, 15, 600, 600, 600},
       "transport llm transport error: timed out sending the request body at the call's deadline of 1 s"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server({slow_reader});
    EXPECT_EQ(show(post_json(configure_transport(c.timeouts), server.url("/v1/x"), {}, prompt)), c.expect);
  }
}

TEST_F(PostJson, BodyCutShortIsMalformed) {
  FakeReply cut;
  cut.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  cut.body = "{\"a\":";
  const std::string got = show(exchange(cut));
  const std::string prefix = "backend llm backend error: malformed response body: ";
  EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
  cut.head = "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n";
  EXPECT_EQ(show(exchange(cut)), "http llm http 500: <no body>");
}

TEST_F(PostJson, RequestAsSent) {
  FakeHttpServer server({http_reply(200, "{}"), http_reply(200, "{}")});
  ASSERT_TRUE(post_json(Transport(), server.url("/v1/messages"),
                        {{"x-api-key", ""}, {"content-type", "application/json"}, {"x-b", "2"}}, body()));
  ASSERT_TRUE(post_json(Transport(), server.url("/v1/other"), {{"authorization", "Bearer k"}}, body()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].body, R"({"a":"x","b":[1.50,true]})");
  EXPECT_EQ(requests[0].header("x-api-key"), "");
  EXPECT_EQ(requests[0].header_count("content-type"), 1u);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer k");
}

TEST_F(PostJson, RefusedBeforeSending) {
  FakeHttpServer server({http_reply(200, "{}")});
  struct Case {
    const char* name;
    std::string url;
    std::vector<HttpHeader> headers;
  };
  const Case cases[] = {
      {"line feed in a value", server.url("/"), {{"x-api-key", "a\nb"}}},
      {"delete byte in a value", server.url("/"), {{"x-api-key", "a\x7f"}}},
      {"space in a name", server.url("/"), {{"bad name", "v"}}},
      {"empty name", server.url("/"), {{"", "v"}}},
      {"unparsable URL", "http://[::1", {}},
      {"no scheme", "/chat/completions", {}},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", {}},
  };
  for (const Case& c : cases) {
    auto result = post_json(Transport(), c.url, c.headers, body());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), LlmClientError::Kind::Transport) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
  // A tab is allowed in a value.
  EXPECT_TRUE(post_json(Transport(), server.url("/"), {{"x-v", "a\tb"}}, body()).has_value());
}

TEST_F(PostJson, ConnectionRefused) {
  // A bound socket that does not listen refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto result = post_json(Transport(), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, body());
  ::close(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), LlmClientError::Kind::Transport);
  EXPECT_TRUE(result.error().retryable());
}

TEST_F(PostJson, SelfSignedCertificateIsRefused) {
  test::TlsListener listener;
  auto result = post_json(Transport(), listener.url("/v1/messages"), {{"x-api-key", "secret"}}, body());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), LlmClientError::Kind::Transport) << result.error().message();
  EXPECT_NE(result.error().text().find("certificate"), std::string::npos) << result.error().text();
  EXPECT_FALSE(listener.handshake_completed());
}

// A host the route does not count as loopback, though it is one: were the
// proxy skipped, the request would still stay on this machine.
constexpr const char* kProxiedHost = "https://[::ffff:127.0.0.1]:9/v1/x";

TEST_F(PostJson, LoopbackRequestsNeverGoThroughAProxy) {
  FakeHttpServer proxy({http_reply(200, "{}")});
  FakeHttpServer server({http_reply(200, "{}")});
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "https_proxy"}) {
    ::setenv(name, proxy.url().c_str(), 1);
  }
  auto result = post_json(Transport(), server.url("/v1/x"), {{"authorization", "Bearer sk-secret-123"}}, body());
  test::clear_proxy_environment();
  EXPECT_TRUE(result.has_value()) << show(result);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(PostJson, ProxyRefusalsAndTlsFailuresBehindAProxyAreTransportFailures) {
  {
    FakeHttpServer refusing({http_reply(403, "")});
    ::setenv("https_proxy", refusing.url().c_str(), 1);
    const auto result = post_json(Transport(), kProxiedHost, {}, body());
    test::clear_proxy_environment();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LlmClientError::Kind::Transport) << show(result);
    EXPECT_NE(result.error().text().find("403"), std::string::npos) << show(result);
    ASSERT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(refusing.requests()[0].method, "CONNECT");
  }
  test::TlsListener listener;
  test::TunnelProxy tunnel(listener.port());
  ::setenv("https_proxy", tunnel.url().c_str(), 1);
  const auto result = post_json(Transport(), kProxiedHost, {{"x-api-key", "secret"}}, body());
  test::clear_proxy_environment();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), LlmClientError::Kind::Transport) << show(result);
  EXPECT_NE(result.error().text().find("certificate"), std::string::npos) << show(result);
  EXPECT_EQ(tunnel.request_line(), "CONNECT [::ffff:127.0.0.1]:9 HTTP/1.1");
  EXPECT_FALSE(listener.handshake_completed());
}

TEST(TransportTimeouts, FromTheRequestTimeout) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t t;
    TransportTimeouts expect;
  };
  const Case cases[] = {
      {120, {180, 15, 60, 120, 120}}, {20, {80, 15, 30, 20, 20}}, {300, {360, 15, 150, 300, 300}},
      {0, {60, 15, 30, 0, 0}},        {max, {max, 15, max / 2, max, max}},
  };
  for (const Case& c : cases) EXPECT_EQ(transport_timeouts(c.t), c.expect) << c.t;
  EXPECT_EQ(Transport().timeouts(), transport_timeouts(120));
}

}  // namespace
}  // namespace roz::llm

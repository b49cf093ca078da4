#include "llm/http/url_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "support/fake_http_server.h"

namespace roz::llm {
namespace {

TEST(UrlPolicy, KeysGoOverHttpsOrToLoopback) {
  test::clear_proxy_environment();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example/v1", true},
      {"HTTPS://api.example/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.9.8.7/v1", true},
      {"http://localhost:11434/v1", true},
      {"http://LocalHost/v1", true},
      {"http://[::1]:8000/v1", true},
      {"http://api.example/v1", false},
      {"HTTP://api.example/v1", false},
      {"http://10.0.0.5:8000/v1", false},
      {"http://127.0.0.1.example/v1", false},
      {"http://localhost.example/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://[::2]/v1", false},
      // Left to the transport, which reports what it cannot parse.
      {"not a url", true},
  };
  for (const Case& c : cases) EXPECT_EQ(check_key_destination(c.url).has_value(), c.allowed) << c.url;
  EXPECT_EQ(check_key_destination("http://api.example/v1").error().kind(), LlmClientError::Kind::Transport);
}

// Nothing here connects anywhere: the guard judges a route before sending.
TEST(UrlPolicy, PlainHttpKeysNeverGoThroughAProxyOffLoopback) {
  struct Case {
    const char* url;
    const char* proxy;  // nullptr: direct
    std::string expect;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "http://192.0.2.1:3128",
       "llm transport error: refusing to send an API key over plain http through the proxy 192.0.2.1; use https"},
      {"http://127.0.0.1:8080/v1", "socks5h://proxy.invalid:1080",
       "llm transport error: refusing to send an API key over plain http through the proxy proxy.invalid; use https"},
      {"http://127.0.0.1:8080/v1", "https://user:pw@proxy.invalid",
       "llm transport error: refusing to send an API key over plain http through the proxy proxy.invalid; use https"},
      {"http://127.0.0.1:8080/v1", "proxy.invalid:3128",
       "llm transport error: refusing to send an API key over plain http through the proxy proxy.invalid; use https"},
      {"http://127.0.0.1:8080/v1", "http://[", "llm transport error: refusing to send an API key over plain http "
                                              "through an unreadable proxy; use https"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:3128", "ok"},
      {"http://127.0.0.1:8080/v1", "socks5://localhost:1080", "ok"},
      {"http://127.0.0.1:8080/v1", nullptr, "ok"},
      {"https://api.example/v1", "http://192.0.2.1:3128", "ok"},
      {"http://api.example/v1", "http://127.0.0.1:3128",
       "llm transport error: refusing to send an API key over plain http to api.example; use https"},
  };
  for (const Case& c : cases) {
    const auto proxy = c.proxy ? std::optional<std::string>(c.proxy) : std::nullopt;
    const auto result = check_key_route(c.url, proxy);
    EXPECT_EQ(result ? std::string("ok") : result.error().message(), c.expect) << c.url << " via " << (c.proxy ? c.proxy : "-");
  }
}

TEST(UrlPolicy, TheProxyComesFromTheEnvironmentAndNeverServesLoopback) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    Env env;
    const char* url;
    const char* proxy;  // nullptr: direct
  };
  const Case cases[] = {
      {{{"http_proxy", "http://p:1"}, {"all_proxy", "socks5://p:2"}}, "http://127.0.0.1:5/v1", nullptr},
      {{{"http_proxy", "http://p:1"}}, "http://localhost/v1", nullptr},
      {{{"all_proxy", "socks5://p:2"}}, "https://[::1]:8/v1", nullptr},
      {{{"http_proxy", "http://p:1"}}, "http://api.example/v1", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://api.example/v1", nullptr},
      {{{"HTTPS_PROXY", "http://p:3"}}, "https://api.example/v1", "http://p:3"},
      {{{"https_proxy", "http://p:3"}, {"HTTPS_PROXY", "http://p:4"}}, "https://api.example/v1", "http://p:3"},
      {{{"http_proxy", "http://p:1"}}, "https://api.example/v1", nullptr},
      {{{"all_proxy", "socks5h://p:2"}}, "http://api.example/v1", "socks5h://p:2"},
      {{{"ALL_PROXY", "socks4://p:2"}}, "https://api.example/v1", "socks4://p:2"},
      {{{"http_proxy", ""}, {"all_proxy", "http://p:2"}}, "http://api.example/v1", "http://p:2"},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", "example"}}, "http://api.example/v1", nullptr},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", ".Example."}}, "http://API.example/v1", nullptr},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", "api.example"}}, "http://api.example/v1", nullptr},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", "i.example"}}, "http://api.example/v1", "http://p:2"},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", "other, api.example"}}, "http://api.example/v1", nullptr},
      {{{"all_proxy", "http://p:2"}, {"NO_PROXY", "*"}}, "http://api.example/v1", nullptr},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/v1", nullptr},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.1.2.3/v1", "http://p:2"},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", "fd00::/8"}}, "http://[fd12::1]/v1", nullptr},
      {{{"all_proxy", "http://p:2"}, {"no_proxy", "10.1.2.3"}}, "http://10.1.2.3/v1", nullptr},
  };
  for (const Case& c : cases) {
    test::clear_proxy_environment();
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    const std::optional<std::string> got = proxy_for_url(c.url);
    EXPECT_EQ(got.value_or("direct"), c.proxy ? c.proxy : "direct") << c.url << " " << c.env.front().first;
  }
  test::clear_proxy_environment();
}

}  // namespace
}  // namespace roz::llm

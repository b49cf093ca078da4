#include "llm/http/url_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

namespace roz::llm {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

struct UrlPart {
  char* text = nullptr;
  ~UrlPart() { curl_free(text); }
};

struct SchemeAndHost {
  std::string scheme;  // lower case
  std::string host;    // as the URL writes it, an IPv6 address in brackets
};

std::optional<SchemeAndHost> scheme_and_host(std::string_view url, unsigned int flags = 0) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  const std::string text(url);
  UrlPart scheme;
  UrlPart host;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host.text, 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  if (!ok) return std::nullopt;
  return SchemeAndHost{lower(scheme.text), host.text};
}

// A set, non-empty variable (the HTTP client treats an empty one as unset).
std::optional<std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The address's bytes, 4 for IPv4 and 16 for IPv6; none for a name.
std::optional<std::string> address_bytes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string s(text);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) return std::string(bytes.begin(), bytes.begin() + 4);
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return std::string(bytes.begin(), bytes.end());
  return std::nullopt;
}

// An address against one no_proxy entry: the same address, or a block
// "address/bits" holding it.
bool address_matches(const std::string& host, std::string_view entry) {
  std::size_t bits = std::string_view::npos;
  const std::size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    bits = static_cast<std::size_t>(std::stoi(std::string(digits)));
    entry = entry.substr(0, slash);
  }
  const std::optional<std::string> block = address_bytes(entry);
  if (!block || block->size() != host.size()) return false;
  if (bits == std::string_view::npos) return *block == host;
  if (bits > host.size() * 8) return false;
  for (std::size_t i = 0; i < bits; ++i) {
    const auto mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((static_cast<unsigned char>((*block)[i / 8]) & mask) != (static_cast<unsigned char>(host[i / 8]) & mask)) {
      return false;
    }
  }
  return true;
}

bool excluded_by(std::string_view list, std::string_view host_text) {
  std::string host = lower(host_text);
  while (host.ends_with('.')) host.pop_back();
  const std::optional<std::string> address = address_bytes(host);
  const auto is_separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  std::size_t i = 0;
  bool only_star = true;
  bool any = false;
  while (i < list.size()) {
    while (i < list.size() && is_separator(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !is_separator(list[j])) ++j;
    std::string entry = lower(list.substr(i, j - i));
    i = j;
    if (entry.empty()) continue;
    any = true;
    only_star = only_star && entry == "*";
    if (address) {
      if (address_matches(*address, entry)) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.erase(0, 1);
    while (entry.ends_with('.')) entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return any && only_star;
}

std::optional<std::string> proxy_for(const SchemeAndHost& target) {
  if (is_loopback_host(target.host)) return std::nullopt;
  std::optional<std::string> no_proxy = variable("no_proxy");
  if (!no_proxy) no_proxy = variable("NO_PROXY");
  if (no_proxy && excluded_by(*no_proxy, target.host)) return std::nullopt;
  const std::string own = target.scheme + "_proxy";
  if (auto p = variable(own)) return p;
  // The upper-case HTTP_PROXY is never read: web servers set it from a
  // request's "Proxy" header.
  if (target.scheme != "http") {
    if (auto p = variable(upper(own))) return p;
  }
  if (auto p = variable("all_proxy")) return p;
  return variable("ALL_PROXY");
}

LlmClientError refused(std::string where) {
  return LlmClientError::transport("refusing to send an API key over plain http " + where + "; use https");
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // 127.a.b.c in dotted-quad form only.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= h.size()) {
    const std::size_t dot = std::min(h.find('.', i), h.size());
    const std::string_view piece = std::string_view(h).substr(i, dot - i);
    if (piece.empty() || piece.size() > 3 ||
        !std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(std::string(piece)) > 255) {
      return false;
    }
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

std::optional<std::string> proxy_for_url(std::string_view url) {
  const std::optional<SchemeAndHost> target = scheme_and_host(url);
  if (!target) return std::nullopt;
  return proxy_for(*target);
}

std::expected<void, LlmClientError> check_key_route(std::string_view url, const std::optional<std::string>& proxy) {
  const std::optional<SchemeAndHost> target = scheme_and_host(url);
  if (!target || target->scheme != "http") return {};
  if (!is_loopback_host(target->host)) return std::unexpected(refused("to " + target->host));
  if (!proxy) return {};
  // A proxy written without a scheme is an HTTP proxy; one of a scheme the
  // client does not fetch from (socks) still names its host the same way.
  const std::optional<SchemeAndHost> via = scheme_and_host(*proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (via && is_loopback_host(via->host)) return {};
  // Never the proxy text itself: it may carry the proxy's credentials.
  return std::unexpected(refused(via ? "through the proxy " + via->host : std::string("through an unreadable proxy")));
}

std::expected<void, LlmClientError> check_key_destination(std::string_view url) {
  return check_key_route(url, proxy_for_url(url));
}

}  // namespace roz::llm

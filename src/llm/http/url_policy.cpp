#include "llm/http/url_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace roz::llm {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct UrlPart {
  char* text = nullptr;
  ~UrlPart() { curl_free(text); }
};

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

std::expected<void, LlmClientError> check_key_destination(std::string_view url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  const std::string text(url);
  UrlPart scheme;
  UrlPart host;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host.text, 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  if (!ok) return {};
  if (lower(scheme.text) != "http" || is_loopback_host(host.text)) return {};
  return std::unexpected(LlmClientError::transport("refusing to send an API key over plain http to " +
                                                   std::string(host.text) + "; use https"));
}

}  // namespace roz::llm

// Where a request goes, and whether a secret may go with it.
//
// The route: a request to a loopback host (127.0.0.0/8, ::1, localhost)
// never goes through a proxy. Any other request takes its proxy from the
// environment, by the rules the HTTP client applies to it: no_proxy (else
// NO_PROXY) lists hosts reached directly ("*" is every host; a name matches
// itself and every name under it, a leading "." ignored; an address matches
// itself or a CIDR block); otherwise "{scheme}_proxy" (for https also
// HTTPS_PROXY, never the upper-case HTTP_PROXY, which web servers set from a
// request header), then all_proxy, then ALL_PROXY. A variable set to the
// empty text counts as unset. The transport hands the client exactly this
// choice, so the guard below judges the route the request really takes.
//
// The guard: a key sent over plain HTTP travels in clear text to whatever
// reads the connection, so a client that would send one refuses a plain-http
// URL whose host is not loopback, and a plain-http route through a proxy
// (of any kind: http, https, socks) that is not on loopback; HTTPS is always
// allowed, a proxy then only relays the encrypted tunnel. A URL that does not
// parse is left to the transport, which reports it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/llm_error.h"

namespace roz::llm {

bool is_loopback_host(std::string_view host);

// The proxy of a request to `url`, as its variable gives it; none for a
// direct request (and for a URL that does not parse).
std::optional<std::string> proxy_for_url(std::string_view url);

// The guard for a request to `url` through `proxy` (none: direct). Fails as
// Transport; nothing is sent.
std::expected<void, LlmClientError> check_key_route(std::string_view url, const std::optional<std::string>& proxy);

// The guard for the route `proxy_for_url` gives.
std::expected<void, LlmClientError> check_key_destination(std::string_view url);

}  // namespace roz::llm

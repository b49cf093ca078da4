// Where a client may send a secret. A key sent over plain HTTP to another
// machine travels in clear text, so a client that would send one refuses a
// plain-http URL whose host is not loopback (127.0.0.0/8, ::1, localhost);
// HTTPS is always allowed. A URL that does not parse is left to the
// transport, which reports it.
#pragma once

#include <expected>
#include <string_view>

#include "llm/llm_error.h"

namespace roz::llm {

bool is_loopback_host(std::string_view host);

// Fails as Transport; nothing is sent.
std::expected<void, LlmClientError> check_key_destination(std::string_view url);

}  // namespace roz::llm

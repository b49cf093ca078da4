// Idempotency digests: how a caller's idempotency key and the request made
// under it are reduced to the two digests that `memory_idempotency` stores.
//
// The key itself is never stored. `key_mac` digests (kind, key), so a key is
// scoped to an atom kind; `request_mac` digests the request as the caller
// gave it (never a computed embedding or a defaulted creation time), so an
// identical retry digests alike and any changed field does not. Every field
// is length-prefixed or fixed-width, little-endian, so no two requests
// share a message. An encrypted region digests with BLAKE3 keyed by its
// identity MAC key; a plaintext region with plain BLAKE3. The message
// buffers hold the raw key and are zeroed before they are freed. The labels
// and layouts are part of the stored format: changing them turns every
// existing binding into a miss.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mem/memory_error.h"
#include "platform/secret.h"
#include "sql/json/json_value.h"

namespace roz::mem {

struct AtomInput;

// 64 lowercase hex characters of BLAKE3 over `message`, keyed when a key is
// given.
std::string idempotency_digest(const platform::SecretKey* mac_key, std::span<const std::uint8_t> message);

// The key digest of (kind, key).
std::string build_key_info(const platform::SecretKey* mac_key, std::string_view kind, std::string_view key);

// The request digest; `payload_json` is the atom's compact payload text and
// `sources` are sorted and unique.
std::string request_digest(const platform::SecretKey* mac_key, std::string_view key_mac, const AtomInput& atom,
                           std::string_view payload_json, std::span<const std::int64_t> sources,
                           const std::optional<sql::json::JsonValue>& evidence);

}  // namespace roz::mem

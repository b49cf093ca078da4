// The text form of a sync key: 32 bytes as standard base64 with "="
// padding (44 characters). The decoder accepts only canonical text.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace roz::sync {

inline constexpr std::size_t kSyncKeySize = 32;

std::string encode_key(std::span<const std::uint8_t, kSyncKeySize> key);
// The 32 key bytes, or the decoder's description of the fault.
std::expected<platform::SecretKey, std::string> decode_key(std::string_view text);

}  // namespace roz::sync

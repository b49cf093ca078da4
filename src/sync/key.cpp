#include "sync/key.h"

#include <array>
#include "sync/text_format.h"
#include <vector>

namespace roz::sync {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string encode_key(std::span<const std::uint8_t, kSyncKeySize> key) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= key.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{key[i]} << 16) | (std::uint32_t{key[i + 1]} << 8) | key[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // 32 bytes leave two: three symbols and one "=".
  const std::uint32_t v = (std::uint32_t{key[i]} << 16) | (std::uint32_t{key[i + 1]} << 8);
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(kAlphabet[(v >> 6) & 63]);
  out.push_back('=');
  return out;
}

std::expected<platform::SecretKey, std::string> decode_key(std::string_view text) {
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool pad = i >= symbols;
    if ((pad && text[i] != '=') || (!pad && symbol_value(text[i]) < 0))
      return std::unexpected(fmt("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  }
  if (symbols % 4 == 1) return std::unexpected(fmt("Invalid input length: {}", symbols));
  if (text.size() - symbols != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  const bool stray_bits = bits > 0 && (acc & ((1u << bits) - 1)) != 0;
  std::array<std::uint8_t, kSyncKeySize> key{};
  std::string fault;
  if (stray_bits) {
    fault = fmt("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]), symbols - 1);
  } else if (bytes.size() != kSyncKeySize) {
    fault = fmt("expected {} bytes, got {}", kSyncKeySize, bytes.size());
  } else {
    std::copy(bytes.begin(), bytes.end(), key.begin());
  }
  platform::secure_wipe(bytes);
  acc = 0;
  if (!fault.empty()) return std::unexpected(fault);
  platform::SecretKey out{std::span<const std::uint8_t, kSyncKeySize>(key)};
  platform::secure_wipe(key);
  return out;
}

}  // namespace roz::sync

#include "llm/client_descriptor.h"

#include <cstdint>

#include "llm/hex_text.h"
#include "platform/sha256.h"

namespace roz::llm {

namespace {

constexpr std::string_view kEndpointLabel = "rozaradiz-llm-endpoint-sha-v1";
constexpr std::string_view kWireDefaultsLabel = "rozaradiz-llm-wire-defaults-sha-v1";
static_assert(kEndpointLabel.size() == 29 && kWireDefaultsLabel.size() == 34);

void absorb_u64(platform::Sha256& sha, std::uint64_t n) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  sha.update(std::span<const std::uint8_t>(bytes, 8));
}

void absorb_prefixed(platform::Sha256& sha, std::string_view text) {
  absorb_u64(sha, text.size());
  sha.update(text);
}

std::string finish_hex(platform::Sha256& sha) { return lower_hex(sha.finalize()); }

}  // namespace

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string endpoint_sha256(std::string_view endpoint) {
  platform::Sha256 sha;
  absorb_prefixed(sha, kEndpointLabel);
  absorb_prefixed(sha, trim_trailing_slashes(endpoint));
  return finish_hex(sha);
}

std::string wire_defaults_sha256(const std::vector<WireDefault>& wire_defaults) {
  platform::Sha256 sha;
  absorb_prefixed(sha, kWireDefaultsLabel);
  absorb_u64(sha, wire_defaults.size());
  for (const auto& [key, value] : wire_defaults) {
    absorb_prefixed(sha, key);
    absorb_prefixed(sha, value);
  }
  return finish_hex(sha);
}

ClientDescriptor ClientDescriptor::make(std::string_view provider, std::string_view endpoint,
                                        const std::vector<WireDefault>& wire_defaults) {
  return {std::string(provider), llm::endpoint_sha256(endpoint), llm::wire_defaults_sha256(wire_defaults)};
}

ClientDescriptor ClientDescriptor::in_process() {
  return make("in-process", "in-process://llm-client", {{"wire", "completion-request-v1"}});
}

}  // namespace roz::llm

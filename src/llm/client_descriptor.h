// The identity of a client as recorded with every model call: the provider
// text, and SHA-256 digests of its endpoint and of the wire-level defaults
// it applies, so that a recorded call can be tied to the exact wire
// behaviour that produced it.
//
// Both digests frame every input as its length (8 bytes, little-endian)
// followed by its bytes, under a label of their own; the labels never change
// while the formats they name stay the same. Trailing "/" of the endpoint do
// not count; the order of the wire defaults does.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roz::llm {

using WireDefault = std::pair<std::string_view, std::string_view>;

struct ClientDescriptor {
  std::string provider;
  std::string endpoint_sha256;       // 64 lower-case hex characters
  std::string wire_defaults_sha256;  // 64 lower-case hex characters

  static ClientDescriptor make(std::string_view provider, std::string_view endpoint,
                               const std::vector<WireDefault>& wire_defaults);
  // The descriptor of every client that answers inside the process (mock,
  // replay, host-supplied).
  static ClientDescriptor in_process();

  friend bool operator==(const ClientDescriptor&, const ClientDescriptor&) = default;
};

std::string endpoint_sha256(std::string_view endpoint);
std::string wire_defaults_sha256(const std::vector<WireDefault>& wire_defaults);

// The endpoint without its trailing "/" (all of them).
std::string_view trim_trailing_slashes(std::string_view url);

}  // namespace roz::llm

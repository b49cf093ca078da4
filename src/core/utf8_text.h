// UTF-8 checks and the lossy conversion of path bytes to text that the
// audit log records (invalid sequences become U+FFFD, one per maximal
// invalid subpart, as the Unicode standard recommends).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace roz::core {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace roz::core

// UTF-8 well-formedness, as the decoders of stored rows and keys check it.
//
// Well-formed means RFC 3629: shortest forms only, no surrogate code points,
// nothing above U+10FFFF.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace roz::sql {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace roz::sql

// Unsigned decimal texts as the LLM layer reads them (header values,
// environment values, model-id pieces, JSON counts): an optional leading
// "+", then one or more ASCII digits and nothing else, within 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace roz::llm {

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace roz::llm

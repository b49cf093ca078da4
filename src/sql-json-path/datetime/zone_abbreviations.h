// The zone abbreviations that datetime recognition understands after a time
// ("12:00:00EST"): a table of fixed offsets, and a table of names whose
// offset comes from a zone's history. Names compare ASCII
// case-insensitively; no name is in both tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace roz::jsonpath {

std::optional<std::int32_t> fixed_abbreviation_offset(std::string_view name);
// The IANA zone whose history gives the abbreviation's offset.
std::optional<std::string_view> abbreviation_zone(std::string_view name);

}  // namespace roz::jsonpath

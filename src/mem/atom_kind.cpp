#include "mem/atom_kind.h"

#include "sql/types/utf8.h"

namespace roz::mem {

bool is_blank(std::string_view text) { return sql::trim_unicode_whitespace(text).empty(); }

std::optional<std::string> blank_refusal(std::string_view text, std::string_view field) {
  if (!is_blank(text)) return std::nullopt;
  return std::string(field) + " must not be empty";
}

std::optional<std::string> kind_refusal(std::string_view kind, std::string_view field) {
  if (auto blank = blank_refusal(kind, field)) return blank;
  if (kind.size() > kMaxKindBytes) {
    return std::string(field) + " must be at most " + std::to_string(kMaxKindBytes) + " bytes";
  }
  return std::nullopt;
}

std::optional<std::string> reserved_kind_refusal(std::string_view kind, std::string_view field) {
  constexpr std::string_view kReserved[] = {"audit", "self_model", "llm_trace"};
  for (std::string_view reserved : kReserved) {
    if (kind == reserved) {
      return std::string(field) + " '" + std::string(kind) + "' is reserved for the belief graph's own records";
    }
  }
  return std::nullopt;
}

}  // namespace roz::mem

#include "sql/fts/text_search_config.h"

#include <string>

#include "sql/types/ascii_text.h"

namespace roz::sql {

std::expected<std::uint8_t, SqlError> resolve_ts_config(std::string_view name) {
  std::string lowered = ascii_lower(name);
  if (lowered == "simple") return kTsConfigSimple;
  if (lowered == "english" || lowered == "pg_catalog.english") return kTsConfigEnglish;
  return std::unexpected(SqlError::unsupported("unknown text search configuration: " + lowered));
}

std::optional<TsFunctionKind> ts_function_kind(std::string_view upper_name) {
  if (upper_name == "TO_TSVECTOR") return TsFunctionKind::ToTsVector;
  if (upper_name == "TO_TSQUERY") return TsFunctionKind::ToTsQuery;
  if (upper_name == "PLAINTO_TSQUERY") return TsFunctionKind::PlainToTsQuery;
  if (upper_name == "PHRASETO_TSQUERY") return TsFunctionKind::PhraseToTsQuery;
  if (upper_name == "WEBSEARCH_TO_TSQUERY") return TsFunctionKind::WebSearchToTsQuery;
  return std::nullopt;
}

}  // namespace roz::sql

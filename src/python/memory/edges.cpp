#include "python/memory/edges.h"

#include <string>

#include "sql/types/ascii_text.h"

namespace roz::python {

PyResult<mem::EdgeKind> edge_kind_from_name(std::string_view name) {
  const std::string lowered = sql::ascii_lower(name);
  for (std::uint8_t tag = 0; tag <= static_cast<std::uint8_t>(mem::EdgeKind::SimilarTo); ++tag) {
    const auto kind = static_cast<mem::EdgeKind>(tag);
    if (mem::edge_kind_name(kind) == lowered) return kind;
  }
  return fail(PyFailure::value_error(
      "unknown edge kind '" + lowered +
      "' (causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to)"));
}

}  // namespace roz::python

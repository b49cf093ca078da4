// Stored expression texts read back: every DEFAULT, CHECK, GENERATED,
// partial-index predicate and index-key expression is kept in the catalog as
// SQL text and parsed again whenever a schema is loaded or DDL re-reads it.
//
// The text is parsed as one expression with the system's dialect (nesting
// limited to `parser::kNestingLimit` levels), then, when that fails, once more with the generic
// dialect; if both fail the error is `Parse` "sql parser error: {}" with the
// first attempt's text ("recursion limit exceeded" for a too-deep text). A
// parsed text is converted into the engine's expression tree; conversion
// errors pass through unchanged.
#pragma once

#include <expected>
#include <string_view>

#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<Expr, SqlError> parse_stored_expr(std::string_view sql);

}  // namespace roz::sql

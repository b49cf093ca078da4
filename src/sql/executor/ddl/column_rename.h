// Carrying a column rename into a stored expression: its SQL text (the
// stored truth) and the tree parsed from it.
//
// The text is rewritten at the references the parsed tree makes to the
// column (a plain name, or the column part of a qualified one), nowhere
// else: string literals, function names and qualifiers stay. The result is
// accepted only when parsing it gives exactly the tree the old text gives
// with the references renamed; otherwise the rename is refused, so that a
// stored text never stands beside a tree it does not produce.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

struct RenamedExpr {
  std::string sql;
  ExprPtr expr;
};

// None when the expression does not name the column `from` (both names
// lower-cased); else the rewritten text and its tree. `Unsupported`
// "cannot rename column '{}': stored expression '{}' cannot be rewritten"
// when no rewrite gives the renamed tree.
std::expected<std::optional<RenamedExpr>, SqlError> rename_column_in_expr(std::string_view sql, std::string_view from,
                                                                          std::string_view to);

}  // namespace roz::sql

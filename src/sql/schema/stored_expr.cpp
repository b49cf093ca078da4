#include "sql/schema/stored_expr.h"

#include "sql/convert/expr_conversion.h"
#include "sql/frontend/statement_syntax.h"
#include "sql/parser/parser.h"

namespace roz::sql {

std::expected<Expr, SqlError> parse_stored_expr(std::string_view sql) {
  auto parsed = parser::parse_expression(sql, parser::kestrix_dialect());
  if (!parsed) {
    auto second = parser::parse_expression(sql, parser::generic_dialect());
    if (!second) return std::unexpected(parser_error(parsed.error()));
    parsed = std::move(second);
  }
  return convert_expr(*parsed);
}

}  // namespace roz::sql

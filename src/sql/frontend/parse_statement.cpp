#include "sql/frontend/parse_statement.h"

#include "sql/convert/scope_check.h"
#include "sql/convert/statement_conversion.h"
#include "sql/convert/wildcard_probe.h"
#include "sql/frontend/script_split.h"
#include "sql/frontend/statement_syntax.h"

namespace roz::sql {
namespace {

std::expected<void, SqlError> check_scopes(Statement& statement, bool lenient) {
  ScopeContext context;
  context.lenient = lenient;
  return check_statement_scopes(context, statement);
}

// A statement refused as unsupported may hold a qualified wildcard whose
// table names no source: then that is its fault, as for `nosuch.a`. The
// statement is converted again with its wildcards as `t.*` references and
// scope-checked; any other outcome keeps the refusal.
SqlError unknown_wildcard_table_or(SqlError refusal, const parser::Statement& syntax, bool lenient) {
  if (refusal.kind() != SqlErrorKind::Unsupported) return refusal;
  auto probed = [&] {
    const QualifiedWildcardProbe probe;
    return convert_statement(syntax);
  }();
  if (!probed) return refusal;
  auto checked = check_scopes(*probed, lenient);
  if (checked || checked.error().kind() != SqlErrorKind::ColumnNotFound) return refusal;
  const std::string_view column = checked.error().text();
  const std::string wildcard = std::string(".") + kProbedWildcardColumn;
  if (!column.ends_with(wildcard)) return refusal;
  return SqlError::table_not_found(std::string(column.substr(0, column.size() - wildcard.size())));
}

std::expected<Statement, SqlError> converted(const parser::Statement& syntax, bool lenient) {
  auto statement = convert_statement(syntax);
  if (!statement) return std::unexpected(unknown_wildcard_table_or(std::move(statement.error()), syntax, lenient));
  return statement;
}

}  // namespace

std::expected<Statement, SqlError> parse_statement(std::string_view sql, bool lenient) {
  auto parsed = parse_statement_syntax(sql);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // REFRESH MATERIALIZED VIEW and REINDEX come finished.
  if (auto* finished = std::get_if<Statement>(&*parsed)) return std::move(*finished);
  auto statement = converted(std::get<parser::Statement>(*parsed), lenient);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto checked = check_scopes(*statement, lenient); !checked) return std::unexpected(std::move(checked.error()));
  return std::move(*statement);
}

std::expected<std::vector<Statement>, SqlError> split_and_parse_script(std::string_view sql, bool lenient) {
  StrippedScript stripped = strip_with_no_data(sql);
  std::vector<Statement> out;
  // Range by range, so that a conversion error in one statement wins over a
  // parse error in a later one.
  for (std::string_view range : split_statement_ranges(stripped.text)) {
    auto parsed = parse_script_range(range);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    for (ParsedStatement& p : *parsed) {
      if (auto* finished = std::get_if<Statement>(&p)) {
        out.push_back(std::move(*finished));
        continue;
      }
      auto statement = converted(std::get<parser::Statement>(p), lenient);
      if (!statement) return std::unexpected(std::move(statement.error()));
      out.push_back(std::move(*statement));
    }
  }
  if (out.empty()) return std::unexpected(SqlError::parse("empty SQL"));
  // One pre-pass flag per materialised-view definition, in text order.
  std::size_t k = 0;
  for (Statement& s : out) {
    if (k >= stripped.with_no_data.size()) break;
    auto* matview = s.get_if<CreateMatviewStmt>();
    if (!matview) continue;
    if (stripped.with_no_data[k]) matview->with_data = false;
    ++k;
  }
  for (Statement& s : out) {
    if (auto checked = check_scopes(s, lenient); !checked) return std::unexpected(std::move(checked.error()));
  }
  return out;
}

}  // namespace roz::sql

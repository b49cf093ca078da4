#include "sql/executor/row_checks.h"

#include <algorithm>

#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"

namespace roz::sql {

namespace {

bool check_fails(const Value& v) {
  return (v.kind() == ValueKind::Integer && v.as_integer() == 0) || (v.kind() == ValueKind::Boolean && !v.as_boolean());
}

}  // namespace

bool condition_holds(const Value& v) {
  if (v.is_null()) return false;
  return !check_fails(v);
}

bool has_check_constraints(const TableSchema& table) {
  if (!table.check_constraints.empty()) return true;
  return std::any_of(table.columns().begin(), table.columns().end(),
                     [](const ColumnDef& c) { return c.check_expr != nullptr; });
}

std::expected<void, SqlError> check_row_constraints(const TableSchema& table, const ColumnResolver& resolver,
                                                    std::span<const Value> row, const json::CancelFlag* cancel) {
  const EvalContext context = row_context(resolver, row, cancel);
  for (const ColumnDef& c : table.columns()) {
    if (!c.check_expr) continue;
    ROZ_EX_TRY(v, evaluate(*c.check_expr, context));
    if (check_fails(v)) return std::unexpected(SqlError::check_violation(c.check_name ? *c.check_name : c.name));
  }
  for (const StoredCheckConstraint& check : table.check_constraints) {
    ROZ_EX_TRY(v, evaluate(*check.expr, context));
    if (check_fails(v)) return std::unexpected(SqlError::check_violation(check.name ? *check.name : check.sql));
  }
  return {};
}

std::expected<void, SqlError> check_row_not_null(const TableSchema& table, std::span<const Value> row) {
  for (const ColumnDef& c : table.columns()) {
    if (!c.nullable && c.position < row.size() && row[c.position].is_null()) {
      return std::unexpected(SqlError::not_null_violation(c.name));
    }
  }
  return {};
}

}  // namespace roz::sql

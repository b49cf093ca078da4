#include "sql/executor/write/row_checks.h"

#include <algorithm>

#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"

namespace roz::sql {

namespace {

bool check_fails(const Value& v) {
  return (v.kind() == ValueKind::Integer && v.as_integer() == 0) || (v.kind() == ValueKind::Boolean && !v.as_boolean());
}

std::expected<void, SqlError> check_column(const ColumnDef& c, const EvalContext& context) {
  ROZ_EX_TRY(v, evaluate(*c.check_expr, context));
  if (check_fails(v)) return std::unexpected(SqlError::check_violation(c.check_name ? *c.check_name : c.name));
  return {};
}

std::expected<void, SqlError> check_table_constraints(const TableSchema& table, const EvalContext& context) {
  for (const StoredCheckConstraint& check : table.check_constraints) {
    ROZ_EX_TRY(v, evaluate(*check.expr, context));
    if (check_fails(v)) return std::unexpected(SqlError::check_violation(check.name ? *check.name : check.sql));
  }
  return {};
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
    if (c.check_expr) ROZ_EX_CHECK(check_column(c, context));
  }
  return check_table_constraints(table, context);
}

std::expected<void, SqlError> check_changed_row(const TableSchema& table, std::span<const Value> row,
                                                const json::CancelFlag* cancel) {
  const bool checks = has_check_constraints(table);
  const std::shared_ptr<const ColumnResolver> resolver = checks ? table.resolver() : nullptr;
  EvalContext context;
  if (checks) context = row_context(*resolver, row, cancel);
  for (const ColumnDef& c : table.columns()) {
    if (!c.nullable && (c.position >= row.size() || row[c.position].is_null())) {
      return std::unexpected(SqlError::not_null_violation(c.name));
    }
    if (c.check_expr) ROZ_EX_CHECK(check_column(c, context));
  }
  return checks ? check_table_constraints(table, context) : std::expected<void, SqlError>{};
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

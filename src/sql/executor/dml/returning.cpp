#include "sql/executor/dml/returning.h"

#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {

namespace {

std::expected<void, SqlError> append_columns(const TableSchema& table, const std::optional<Row>& row, Row& out) {
  for (const ColumnDef& c : table.columns()) {
    if (!row) {
      out.push_back(Value::null());
      continue;
    }
    if (c.position >= row->size())
      return std::unexpected(SqlError::internal_fault("a stored row shorter than its table"));
    out.push_back((*row)[c.position]);
  }
  return {};
}

}  // namespace

std::expected<QueryResult, SqlError> evaluate_returning(const TableSchema& table, std::span<const SelectColumn> items,
                                                        std::span<const ReturningPair> pairs,
                                                        const json::CancelFlag* cancel) {
  QueryResult result;
  for (const SelectColumn& item : items) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      result.columns.push_back(e->alias ? *e->alias : expr_to_sql(e->expr));
    } else {
      for (const ColumnDef& c : table.columns()) result.columns.push_back(c.name);
    }
  }
  const auto resolver = table.resolver();
  result.rows.reserve(pairs.size());
  for (const ReturningPair& pair : pairs) {
    const std::optional<Row>& base = pair.new_row ? pair.new_row : pair.old_row;
    if (!base) return std::unexpected(SqlError::internal_fault("a RETURNING pair without a row"));
    EvalContext context = row_context(*resolver, *base, cancel);
    context.trigger_resolver = resolver.get();
    if (pair.old_row) context.old_row = std::span<const Value>(*pair.old_row);
    if (pair.new_row) context.new_row = std::span<const Value>(*pair.new_row);
    Row out;
    out.reserve(result.columns.size());
    for (const SelectColumn& item : items) {
      if (item.is<SelectColumn::AllColumns>()) {
        ROZ_EX_CHECK(append_columns(table, base, out));
      } else if (item.is<SelectColumn::AllFromOld>()) {
        ROZ_EX_CHECK(append_columns(table, pair.old_row, out));
      } else if (item.is<SelectColumn::AllFromNew>()) {
        ROZ_EX_CHECK(append_columns(table, pair.new_row, out));
      } else {
        ROZ_EX_TRY(value, evaluate(item.as<SelectColumn::ExprItem>().expr, context));
        out.push_back(std::move(value));
      }
    }
    result.rows.push_back(std::move(out));
  }
  return result;
}

}  // namespace roz::sql

#include "sql/executor/dml/insert_source.h"

#include <string>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/dml/dml.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/subquery/expr_rewriter.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/stmt/deep_copy.h"
#include "sql/types/ascii_text.h"
#include "sql/types/coerce.h"

namespace roz::sql {

std::expected<void, SqlError> push_column_position(std::span<const ColumnDef> columns, std::string_view name,
                                                   std::vector<std::size_t>& target_list) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (equals_ignoring_ascii_case(columns[i].name, name)) {
      target_list.push_back(i);
      return {};
    }
  }
  return std::unexpected(SqlError::column_not_found(std::string(name)));
}

SqlError source_column_count_mismatch(std::size_t expected, std::size_t got) {
  return SqlError::invalid_value("INSERT ... SELECT column count mismatch: expected " + std::to_string(expected) +
                                 ", got " + std::to_string(got));
}

std::expected<void, SqlError> check_source_column_count(std::size_t result_columns, std::size_t expected) {
  if (result_columns != expected) return std::unexpected(source_column_count_mismatch(expected, result_columns));
  return {};
}

std::expected<void, SqlError> place_source_row(std::span<const Value> source_row, std::span<Value> full_row,
                                               std::span<const std::size_t> target_list, const TableSchema& table) {
  if (source_row.size() != target_list.size()) {
    return std::unexpected(source_column_count_mismatch(target_list.size(), source_row.size()));
  }
  for (std::size_t k = 0; k < source_row.size(); ++k) {
    const std::size_t c = target_list[k];
    if (c >= full_row.size() || c >= table.columns().size()) {
      return std::unexpected(SqlError::internal_fault("an INSERT target outside the table"));
    }
    auto converted = coerce_to_column_type(source_row[k], table.columns()[c].data_type, table.strict);
    if (!converted) return std::unexpected(std::move(converted.error()));
    full_row[c] = std::move(*converted);
  }
  return {};
}

std::expected<std::optional<std::vector<std::vector<Expr>>>, SqlError> prepare_values_rows(
    const std::vector<std::vector<Expr>>& rows, txn::WriteTxn& txn, SchemaCache& schema,
    std::vector<DeferredFkCheck>* deferred_fk, const CteBindings& ctes, std::span<const Value> params) {
  using Prepared = std::optional<std::vector<std::vector<Expr>>>;
  const bool any = std::ranges::any_of(rows, [](const std::vector<Expr>& row) {
    return std::ranges::any_of(row, [](const Expr& e) { return contains_subquery(e); });
  });
  if (!any) return Prepared();
  QueryContext context = write_query_context(txn, schema, deferred_fk);
  const SelectExecutor executor(context, ctes);
  std::vector<std::vector<Expr>> prepared = deep_copy(rows);
  for (std::vector<Expr>& row : prepared) {
    for (Expr& e : row) {
      if (!contains_subquery(e)) continue;
      if (!has_subquery_in_conditional(e)) {
        ROZ_EX_CHECK(rewrite_expr_in_place(e, run_every_subquery(executor)));
        continue;
      }
      SubquerySlots slots(executor, ScopeChain{});
      ROZ_EX_CHECK(slots.hoist(e));
      EvalContext eval;
      eval.params = params;
      eval.cancel = context.cancel();
      ROZ_EX_TRY(value, evaluate(e, EvalFrame(eval, &slots)));
      e = Expr::literal(std::move(value));
    }
  }
  return Prepared(std::move(prepared));
}

}  // namespace roz::sql

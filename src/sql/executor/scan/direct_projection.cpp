#include "sql/executor/scan/direct_projection.h"

#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/scan/entry_projection.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/subquery/query_shape.h"

namespace roz::sql {
namespace {

bool plain_single_table(const SelectStmt& stmt) {
  return !stmt.where_clause && stmt.order_by.empty() && !stmt.limit && !stmt.offset && stmt.joins.empty() &&
         stmt.group_by.empty() && !stmt.having && !stmt.distinct && !stmt.from_subquery && !stmt.from_args &&
         !stmt.from_json_table && !select_contains_subquery(stmt);
}

std::vector<std::string> output_names(const SelectStmt& stmt, const TableSchema& table) {
  std::vector<std::string> names;
  for (const SelectColumn& item : stmt.columns) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      names.push_back(select_item_name(*e));
    } else {
      for (const ColumnDef& c : table.columns()) names.push_back(c.name);
    }
  }
  return names;
}

template <class Txn>
std::expected<std::optional<QueryResult>, SqlError> project_table(Txn& txn, const SelectStmt& stmt,
                                                                  const TableSchema& table) {
  if (!plain_single_table(stmt)) return std::optional<QueryResult>();
  const std::optional<EntryProjectionPlan> plan = plan_entry_projection(stmt.columns, table);
  if (!plan) return std::optional<QueryResult>();
  const json::CancelFlag* cancel = flag_of_token(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  ProjectedEntries entries{*plan, table, cancel, {}, {}, std::nullopt};
  auto step = [&entries](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    return collect_projected_entry(entries, key, value);
  };
  if constexpr (std::is_same_v<Txn, txn::ReadTxn>) {
    ROZ_EX_CHECK(full_scan_walk(txn, table.name, step));
  } else {
    ROZ_EX_CHECK(visit_table_rows(txn, table.name, Bytes(), step));
  }
  if (entries.error) return std::unexpected(std::move(*entries.error));
  ROZ_EX_CHECK(check_cancel(cancel));
  return std::optional<QueryResult>(QueryResult{output_names(stmt, table), std::move(entries.rows)});
}

}  // namespace

std::expected<std::optional<QueryResult>, SqlError> execute_direct_projection(txn::ReadTxn& txn,
                                                                              const SelectStmt& stmt,
                                                                              const TableSchema& table) {
  return project_table(txn, stmt, table);
}

std::expected<std::optional<QueryResult>, SqlError> execute_direct_projection(txn::WriteTxn& txn,
                                                                              const SelectStmt& stmt,
                                                                              const TableSchema& table) {
  return project_table(txn, stmt, table);
}

}  // namespace roz::sql

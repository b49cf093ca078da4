#include "sql/executor/scan/catalog_count.h"

#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/order/offset_limit.h"
#include "txn/named_tables.h"

namespace roz::sql {

bool selects_only_count_star(const SelectStmt& stmt) {
  if (stmt.columns.size() != 1 || !stmt.group_by.empty() || stmt.having) return false;
  const auto* item = stmt.columns[0].get_if<SelectColumn::ExprItem>();
  return item != nullptr && item->expr.is<Expr::CountStar>();
}

std::expected<QueryResult, SqlError> count_star_result(const SelectStmt& stmt, std::uint64_t count,
                                                       const json::CancelFlag* token) {
  QueryResult out;
  out.columns.push_back(stmt.columns[0].as<SelectColumn::ExprItem>().alias.value_or("COUNT(*)"));
  Row row;
  row.push_back(Value::integer(static_cast<std::int64_t>(count)));
  out.rows.push_back(std::move(row));
  ROZ_EX_CHECK(apply_offset_limit(out.rows, stmt.limit, stmt.offset, token));
  return out;
}

std::expected<std::optional<QueryResult>, SqlError> count_star_from_catalog(QueryContext& context,
                                                                            const SelectStmt& stmt,
                                                                            const TableSchema& table) {
  if (stmt.where_clause || !selects_only_count_star(stmt)) return std::optional<QueryResult>();
  const json::CancelFlag* token = context.cancel();
  std::uint64_t count = 0;
  if (txn::ReadTxn* read = context.read_txn()) {
    ROZ_EX_CHECK(check_cancel(token));
    auto descriptor = read->table(txn::name_bytes(table.name));
    if (!descriptor) return std::unexpected(SqlError::storage(std::move(descriptor.error())));
    ROZ_EX_CHECK(check_cancel(token));
    count = descriptor->entry_count;
  } else {
    auto len = context.write_txn()->table_len(txn::name_bytes(table.name));
    if (!len) return std::unexpected(SqlError::storage(std::move(len.error())));
    count = *len;
  }
  ROZ_EX_TRY(out, count_star_result(stmt, count, token));
  return std::optional<QueryResult>(std::move(out));
}

}  // namespace roz::sql

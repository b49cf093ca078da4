#include "sql/executor/scan/catalog_count.h"

#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/order/offset_limit.h"
#include "txn/named_tables.h"

namespace roz::sql {

std::expected<std::optional<QueryResult>, SqlError> count_star_from_catalog(QueryContext& context,
                                                                            const SelectStmt& stmt,
                                                                            const TableSchema& table) {
  if (stmt.columns.size() != 1 || stmt.where_clause || !stmt.group_by.empty() || stmt.having) {
    return std::optional<QueryResult>();
  }
  const auto* item = stmt.columns[0].get_if<SelectColumn::ExprItem>();
  if (item == nullptr || !item->expr.is<Expr::CountStar>()) return std::optional<QueryResult>();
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
  QueryResult out;
  out.columns.push_back(item->alias.value_or("COUNT(*)"));
  Row row;
  row.push_back(Value::integer(static_cast<std::int64_t>(count)));
  out.rows.push_back(std::move(row));
  ROZ_EX_CHECK(apply_offset_limit(out.rows, stmt.limit, stmt.offset, token));
  return std::optional<QueryResult>(std::move(out));
}

}  // namespace roz::sql

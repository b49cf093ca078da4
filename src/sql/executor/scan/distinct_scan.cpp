#include "sql/executor/scan/distinct_scan.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/row_key_set.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {

namespace {

struct DistinctScanItem {
  std::optional<std::size_t> key_part;
  std::size_t slot = 0;
  Value default_value;
  std::string name;
};

std::optional<std::vector<DistinctScanItem>> scan_items(const SelectStmt& stmt, const TableSchema& table) {
  if (!stmt.distinct || stmt.where_clause || !stmt.group_by.empty() || stmt.having || !stmt.joins.empty() ||
      !stmt.order_by.empty() || stmt.columns.empty()) {
    return std::nullopt;
  }
  std::vector<DistinctScanItem> items;
  const auto& keys = table.key_positions();
  for (const SelectColumn& column : stmt.columns) {
    const auto* e = column.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) return std::nullopt;
    const std::optional<std::size_t> index = resolve_column_ref(e->expr, *table.resolver());
    if (!index) return std::nullopt;
    const ColumnDef& def = table.columns()[*index];
    if (def.generated_kind == GeneratedKind::Virtual) return std::nullopt;
    DistinctScanItem item;
    item.name = e->alias.value_or(expr_to_sql(e->expr));
    if (auto k = std::find(keys.begin(), keys.end(), *index); k != keys.end()) {
      item.key_part = static_cast<std::size_t>(k - keys.begin());
    } else {
      const std::optional<std::size_t> slot = stored_slot(table, *index);
      if (!slot) return std::nullopt;
      item.slot = *slot;
      const MissingColumnDefault d = missing_column_default(def, table.strict, nullptr);
      if (d.kind == MissingColumnDefault::Kind::NotCompilable) return std::nullopt;
      if (d.kind == MissingColumnDefault::Kind::Value) item.default_value = d.value;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::expected<std::optional<QueryResult>, SqlError> execute_distinct_scan(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                          const TableSchema& table) {
  std::optional<std::vector<DistinctScanItem>> items = scan_items(stmt, table);
  if (!items) return std::optional<QueryResult>();
  const json::CancelFlag* cancel = flag_of_token(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  RowKeySet seen(select_list_collations(stmt.columns, *table.resolver()), 0);
  const bool reads_key = std::any_of(items->begin(), items->end(), [](const auto& i) { return i.key_part.has_value(); });
  QueryResult out;
  for (const DistinctScanItem& item : *items) out.columns.push_back(item.name);
  ROZ_EX_CHECK(full_scan_walk(txn, table.name, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    std::vector<Value> key_values;
    if (reads_key) {
      ROZ_EX_TRY(decoded, decode_key_values(key, table.key_positions().size()));
      key_values = std::move(decoded);
    }
    Row row;
    row.reserve(items->size());
    for (const DistinctScanItem& item : *items) {
      if (item.key_part) {
        row.push_back(key_values[*item.key_part]);
        continue;
      }
      ROZ_EX_TRY(column, decode_column(value, item.slot));
      if (column.state == StoredColumn::State::Missing) {
        row.push_back(item.default_value);
      } else if (column.state == StoredColumn::State::Null) {
        row.emplace_back();
      } else {
        ROZ_EX_TRY(v, column.ref.to_value());
        row.push_back(std::move(v));
      }
    }
    if (seen.insert(row)) out.rows.push_back(std::move(row));
    return true;
  }));
  ROZ_EX_CHECK(check_cancel(cancel));
  ROZ_EX_CHECK(apply_offset_limit(out.rows, stmt.limit, stmt.offset, cancel));
  return std::optional<QueryResult>(std::move(out));
}

}  // namespace roz::sql

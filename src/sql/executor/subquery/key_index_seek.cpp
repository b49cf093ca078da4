#include "sql/executor/subquery/key_index_seek.h"

#include <variant>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/schema/index_fill.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

std::vector<std::uint8_t> integer_prefix(std::int64_t key) {
  std::vector<std::uint8_t> prefix;
  encode_key_value(Value::integer(key), prefix);
  return prefix;
}

}  // namespace

std::optional<KeySeekIndex> key_seek_index(const TableSchema& table, std::size_t position) {
  if (position >= table.columns().size()) return std::nullopt;
  const ColumnDef& column = table.columns()[position];
  if (column.data_type.kind != ValueKind::Integer || column.generated_sql) return std::nullopt;
  for (const IndexDef& index : table.indexes) {
    if (!index.is_plain_column_index() || index.keys.empty()) continue;
    const auto& first = std::get<IndexKeyColumn>(index.keys.front());
    if (first.position == position && first.collation == Collation::Binary) {
      return KeySeekIndex{table.name, index_tree_name(table.name, index.name), index.unique, index.keys.size(),
                          table.primary_key().size()};
    }
  }
  return std::nullopt;
}

std::expected<bool, SqlError> index_holds_integer(txn::ReadTxn& txn, std::string_view tree, std::int64_t key) {
  const std::vector<std::uint8_t> prefix = integer_prefix(key);
  bool found = false;
  const Bytes bytes(prefix);
  LeafWalkOptions options{bytes, bytes, CancelPoll::PerLeaf};
  options.charge_inline = false;
  ROZ_EX_CHECK(leaf_walk(txn, tree, options, [&](Bytes, Bytes) -> std::expected<bool, SqlError> {
    found = true;
    return false;
  }));
  return found;
}

std::expected<void, SqlError> rows_holding_integer(txn::ReadTxn& txn, const KeySeekIndex& index,
                                                   const RowDecodePlan& plan, std::int64_t key, std::vector<Row>& rows) {
  rows.clear();
  const std::vector<std::uint8_t> prefix = integer_prefix(key);
  const Bytes bytes(prefix);
  std::vector<std::vector<std::uint8_t>> keys;
  ROZ_EX_CHECK(leaf_walk(txn, index.tree, LeafWalkOptions{bytes, bytes, CancelPoll::PerLeaf},
                         [&](Bytes entry, Bytes value) -> std::expected<bool, SqlError> {
                           ROZ_EX_TRY(pk, primary_key_from_index_entry(entry, value, index.pk_in_value,
                                                                       index.index_columns, index.pk_columns));
                           keys.push_back(std::move(pk));
                           return true;
                         }));
  const json::CancelFlag* cancel = flag_of_token(txn.cancel_token());
  for (const std::vector<std::uint8_t>& pk : keys) {
    auto value = txn.get(txn::name_bytes(index.table), pk);
    if (!value) return std::unexpected(SqlError::storage(std::move(value.error())));
    // An entry whose row is gone (a damaged file) names no row.
    if (!*value) continue;
    Row row;
    ROZ_EX_CHECK(plan.decode_row(pk, **value, row, cancel));
    rows.push_back(std::move(row));
  }
  return {};
}

std::expected<std::uint64_t, SqlError> stored_row_count(txn::ReadTxn& txn, std::string_view table) {
  auto descriptor = txn.table(txn::name_bytes(table));
  if (!descriptor) return std::unexpected(SqlError::storage(std::move(descriptor.error())));
  return descriptor->entry_count;
}

}  // namespace roz::sql

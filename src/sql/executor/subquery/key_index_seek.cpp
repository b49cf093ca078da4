#include "sql/executor/subquery/key_index_seek.h"

#include <variant>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/schema/index_fill.h"
#include "txn/named_tables.h"

namespace roz::sql {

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

const std::vector<std::uint8_t>& IntegerKeySeeks::prefix(std::int64_t key) {
  prefix_.clear();
  encode_key_value(Value::integer(key), prefix_);
  return prefix_;
}

std::expected<bool, SqlError> IntegerKeySeeks::holds(txn::ReadTxn& txn, std::int64_t key) {
  const Bytes bytes(prefix(key));
  bool found = false;
  LeafWalkOptions options{bytes, bytes, CancelPoll::PerLeaf};
  options.charge_inline = false;
  ROZ_EX_CHECK(leaf_walk(txn, index_.tree, options, [&](Bytes, Bytes) -> std::expected<bool, SqlError> {
    found = true;
    return false;
  }));
  return found;
}

std::expected<std::span<Row>, SqlError> IntegerKeySeeks::rows(txn::ReadTxn& txn, const RowDecodePlan& plan,
                                                              std::int64_t key) {
  used_ = 0;
  const Bytes bytes(prefix(key));
  const json::CancelFlag* cancel = flag_of_token(txn.cancel_token());
  const auto table = txn::name_bytes(index_.table);
  ROZ_EX_CHECK(leaf_walk(txn, index_.tree, LeafWalkOptions{bytes, bytes, CancelPoll::PerLeaf},
                         [&](Bytes entry, Bytes value) -> std::expected<bool, SqlError> {
                           ROZ_EX_TRY(pk, primary_key_from_index_entry(entry, value, index_.pk_in_value,
                                                                       index_.index_columns, index_.pk_columns));
                           auto stored = txn.get(table, pk);
                           if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
                           // An entry whose row is gone (a damaged file) names no row.
                           if (!*stored) return true;
                           if (used_ == rows_.size()) rows_.emplace_back();
                           ROZ_EX_CHECK(plan.decode_row(pk, **stored, rows_[used_], cancel));
                           ++used_;
                           return true;
                         }));
  return std::span<Row>(rows_.data(), used_);
}

std::expected<std::uint64_t, SqlError> stored_row_count(txn::ReadTxn& txn, std::string_view table) {
  auto descriptor = txn.table(txn::name_bytes(table));
  if (!descriptor) return std::unexpected(SqlError::storage(std::move(descriptor.error())));
  return descriptor->entry_count;
}

}  // namespace roz::sql

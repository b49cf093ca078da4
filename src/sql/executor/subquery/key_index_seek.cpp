#include "sql/executor/subquery/key_index_seek.h"

#include <variant>
#include <vector>

#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/schema/index_fill.h"
#include "txn/named_tables.h"

namespace roz::sql {

std::optional<std::string> key_seek_index_tree(const TableSchema& table, std::size_t position) {
  if (position >= table.columns().size()) return std::nullopt;
  const ColumnDef& column = table.columns()[position];
  if (column.data_type.kind != ValueKind::Integer || column.generated_sql) return std::nullopt;
  for (const IndexDef& index : table.indexes) {
    if (!index.is_plain_column_index() || index.keys.empty()) continue;
    const auto& first = std::get<IndexKeyColumn>(index.keys.front());
    if (first.position == position && first.collation == Collation::Binary) {
      return index_tree_name(table.name, index.name);
    }
  }
  return std::nullopt;
}

std::expected<bool, SqlError> index_holds_integer(txn::ReadTxn& txn, std::string_view tree, std::int64_t key) {
  std::vector<std::uint8_t> prefix;
  encode_key_value(Value::integer(key), prefix);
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

std::expected<std::uint64_t, SqlError> stored_row_count(txn::ReadTxn& txn, std::string_view table) {
  auto descriptor = txn.table(txn::name_bytes(table));
  if (!descriptor) return std::unexpected(SqlError::storage(std::move(descriptor.error())));
  return descriptor->entry_count;
}

}  // namespace roz::sql

#include "sql/executor/write/table_changes.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/executor/exec_support.h"

namespace roz::sql {

bool has_single_integer_key(const TableSchema& table) {
  const auto& key = table.key_positions();
  return key.size() == 1 && key[0] < table.columns().size() &&
         table.columns()[key[0]].data_type.kind == ValueKind::Integer;
}

void record_insert(SchemaCache& schema, std::string_view table, bool has_conflict_clause, bool single_integer_key,
                   bool key_seen, std::int64_t lowest_key, std::uint64_t rows_written) {
  if (has_conflict_clause) {
    schema.mark_table_dirty(table);
  } else if (single_integer_key) {
    if (key_seen) schema.record_append(table, lowest_key);
  } else if (rows_written != 0) {
    schema.mark_table_dirty(table);
  }
}

std::expected<void, SqlError> drop_ann_segment_table(txn::WriteTxn& txn, std::string_view table) {
  const std::string name = ann_segment_table_name(table);
  auto dropped = txn.drop_table(txn::name_bytes(name));
  if (!dropped && !dropped.error().is<io::StorageError::TableNotFound>()) {
    return std::unexpected(SqlError::storage(std::move(dropped.error())));
  }
  return {};
}

bool has_ann_index(const TableSchema& table) {
  for (const IndexDef& index : table.indexes) {
    if (index.kind.tag() == IndexKind::kAnnTag) return true;
  }
  return false;
}

bool changes_ann_input(const TableSchema& table, std::span<const std::size_t> changed) {
  const auto& columns = table.columns();
  const auto reached = [&](std::size_t p) {
    return p >= columns.size() || columns[p].generated_kind ||
           std::find(changed.begin(), changed.end(), p) != changed.end();
  };
  bool indexed = false;
  for (const IndexDef& index : table.indexes) {
    if (index.kind.tag() != IndexKind::kAnnTag) continue;
    indexed = true;
    for (const IndexKey& key : index.keys) {
      const auto* column = std::get_if<IndexKeyColumn>(&key);
      if (column == nullptr || reached(column->position)) return true;
    }
    if (std::any_of(index.ann_filter_cols.begin(), index.ann_filter_cols.end(), reached)) return true;
  }
  return indexed && std::any_of(table.key_positions().begin(), table.key_positions().end(), reached);
}

bool assigns_ann_input(const TableSchema& table, std::span<const Assignment> assignments) {
  std::vector<std::size_t> changed;
  changed.reserve(assignments.size());
  for (const Assignment& a : assignments) {
    const auto position = table.find_column(a.column);
    if (!position) return true;
    changed.push_back(*position);
  }
  return changes_ann_input(table, changed);
}

void record_row_changes(SchemaCache& schema, const TableSchema& table, bool ann_input_changed) {
  if (ann_input_changed || !has_ann_index(table)) schema.mark_table_dirty(table.name);
}

std::expected<void, SqlError> record_row_deletes(SchemaCache& schema, const TableSchema& table,
                                                 std::span<const RowTarget> targets) {
  if (!has_ann_index(table) || !has_single_integer_key(table)) {
    schema.mark_table_dirty(table.name);
    return {};
  }
  std::vector<std::int64_t> keys;
  keys.reserve(targets.size());
  for (const RowTarget& target : targets) {
    ROZ_EX_TRY(key, decode_integer_key(target.key));
    keys.push_back(key);
  }
  schema.record_deleted_keys(table.name, keys);
  return {};
}

}  // namespace roz::sql

#include "sql/executor/ddl/alter_columns.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/decode_plan.h"
#include "sql/executor/ddl/constraint_definitions.h"
#include "sql/executor/ddl/create_table.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/foreign_key/fk_validation.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/executor/write/table_changes.h"
#include "sql/schema/catalog_source.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

constexpr std::size_t kMaxPhysicalColumns = 32767;

// Whether the table holds a row; a count that cannot be read counts as none.
bool has_rows(txn::WriteTxn& txn, const std::string& table) {
  auto count = txn.table_len(txn::name_bytes(table));
  return count && *count > 0;
}

bool names_column(const Expr* expr, const std::string& column) {
  if (expr == nullptr) return false;
  std::vector<std::string> refs;
  collect_column_refs(*expr, refs);
  return std::find(refs.begin(), refs.end(), column) != refs.end();
}

// Whether the index reads the column: a plain key part on it, or a key
// expression or predicate that names it.
bool index_reads(const IndexDef& index, std::uint16_t position, const std::string& name) {
  for (const IndexKey& key : index.keys) {
    if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
      if (column->position == position) return true;
    } else if (names_column(std::get<IndexKeyExpression>(key).expr.get(), name)) {
      return true;
    }
  }
  return names_column(index.predicate_expr.get(), name);
}

std::expected<void, SqlError> check_droppable(const SchemaCache& cache, const TableSchema& table,
                                              const ColumnDef& column) {
  const std::string& name = column.name;
  const auto& key = table.primary_key();
  if (std::find(key.begin(), key.end(), column.position) != key.end()) {
    return std::unexpected(SqlError::unsupported("cannot drop primary key column"));
  }
  for (const IndexDef& index : table.indexes) {
    if (index_reads(index, column.position, name)) {
      return std::unexpected(
          SqlError::unsupported("column '" + name + "' is indexed by '" + index.name + "'; drop the index first"));
    }
  }
  for (const ForeignKeyConstraint& fk : table.foreign_keys) {
    if (std::find(fk.columns.begin(), fk.columns.end(), column.position) != fk.columns.end()) {
      return std::unexpected(SqlError::unsupported("column '" + name + "' is part of a foreign key"));
    }
  }
  for (const FkChild& child : cache.fk_children(table.name)) {
    if (child.table == table.name) continue;
    const TableSchema* child_table = cache.get_table(child.table);
    if (child_table == nullptr || child.foreign_key >= child_table->foreign_keys.size()) continue;
    const auto& referred = child_table->foreign_keys[child.foreign_key].referred_columns;
    if (std::find(referred.begin(), referred.end(), name) != referred.end()) {
      return std::unexpected(
          SqlError::unsupported("column '" + name + "' is referenced by a foreign key in '" + child.table + "'"));
    }
  }
  for (const StoredCheckConstraint& check : table.check_constraints) {
    if (ascii_lower(check.sql).find(name) != std::string::npos) {
      return std::unexpected(SqlError::unsupported("column '" + name + "' is used in CHECK constraint '" +
                                                   check.name.value_or("<unnamed>") + "'"));
    }
  }
  for (const ColumnDef& other : table.columns()) {
    // A column's own CHECK goes with it; one on another column would refuse every later write.
    if (other.position != column.position && names_column(other.check_expr.get(), name)) {
      return std::unexpected(SqlError::unsupported("column '" + name + "' is used in CHECK constraint '" +
                                                   other.check_name.value_or("<unnamed>") + "'"));
    }
    if (other.position != column.position && names_column(other.generated_expr.get(), name)) {
      return std::unexpected(
          SqlError::unsupported("column '" + name + "' is referenced by generated column '" + other.name + "'"));
    }
  }
  return {};
}

std::uint16_t shifted(std::uint16_t position, std::uint16_t removed) {
  return position > removed ? static_cast<std::uint16_t>(position - 1) : position;
}

}  // namespace

std::expected<TableSchema, SqlError> rebuild_schema(const TableSchema& like, std::vector<ColumnDef> columns,
                                                    std::vector<std::uint16_t> primary_key,
                                                    std::vector<IndexDef> indexes,
                                                    std::vector<StoredCheckConstraint> checks,
                                                    std::vector<ForeignKeyConstraint> foreign_keys,
                                                    std::vector<std::uint16_t> dropped) {
  auto table = TableSchema::create(like.name, std::move(columns), std::move(primary_key), std::move(indexes),
                                   std::move(checks), std::move(foreign_keys), std::move(dropped));
  if (!table) return std::unexpected(SqlError::internal_fault("unrepresentable schema column layout"));
  table->strict = like.strict;
  return table;
}

std::expected<TableSchema, SqlError> schema_without_column(const TableSchema& table, std::uint16_t position) {
  const auto& value_columns = table.value_columns();
  const auto it = std::find(value_columns.begin(), value_columns.end(), position);
  if (it == value_columns.end()) return std::unexpected(SqlError::internal_fault("cannot drop PK column via without_column"));
  std::vector<std::uint16_t> dropped = table.dropped_positions();
  dropped.push_back(table.value_column_slots()[static_cast<std::size_t>(it - value_columns.begin())]);
  std::sort(dropped.begin(), dropped.end());

  std::vector<ColumnDef> columns;
  for (const ColumnDef& column : table.columns()) {
    if (column.position == position) continue;
    columns.push_back(column);
    columns.back().position = static_cast<std::uint16_t>(columns.size() - 1);
  }
  std::vector<std::uint16_t> primary_key;
  for (std::uint16_t p : table.primary_key()) primary_key.push_back(shifted(p, position));
  std::vector<IndexDef> indexes = table.indexes;
  for (IndexDef& index : indexes) {
    for (IndexKey& key : index.keys) {
      if (auto* column = std::get_if<IndexKeyColumn>(&key)) column->position = shifted(column->position, position);
    }
    std::erase(index.ann_filter_cols, position);
    for (std::uint16_t& p : index.ann_filter_cols) p = shifted(p, position);
  }
  std::vector<ForeignKeyConstraint> foreign_keys = table.foreign_keys;
  for (ForeignKeyConstraint& fk : foreign_keys) {
    for (std::uint16_t& p : fk.columns) p = shifted(p, position);
  }
  const std::string name = ascii_lower(table.columns()[position].name);
  std::vector<StoredCheckConstraint> checks;
  for (const StoredCheckConstraint& check : table.check_constraints) {
    if (ascii_lower(check.sql).find(name) == std::string::npos) checks.push_back(check);
  }
  return rebuild_schema(table, std::move(columns), std::move(primary_key), std::move(indexes), std::move(checks),
                 std::move(foreign_keys), std::move(dropped));
}

std::expected<void, SqlError> execute_add_column(DdlContext& ctx, const std::string& table_name,
                                                 const AlterTableOp::AddColumn& op) {
  const TableSchema* table = ctx.cache.get_table(table_name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(table_name));
  const ColumnSpec& new_column = op.column;
  if (table->find_column(new_column.name)) {
    if (op.if_not_exists) return {};
    return std::unexpected(SqlError::duplicate_column(new_column.name));
  }
  if (new_column.is_primary_key) return std::unexpected(SqlError::unsupported("cannot add PRIMARY KEY column via ALTER TABLE"));
  if (table->columns().size() >= kMaxTableColumns) {
    return std::unexpected(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  }
  if (table->physical_width() >= kMaxPhysicalColumns) {
    return std::unexpected(
        SqlError::invalid_value("encoded row exceeds " + std::to_string(kMaxPhysicalColumns) + " physical columns"));
  }
  if (!new_column.nullable && !new_column.default_expr && !new_column.generated_kind) {
    if (has_rows(ctx.txn, table->name)) {
      return std::unexpected(SqlError::unsupported("cannot add NOT NULL column without DEFAULT to non-empty table"));
    }
  } else if (new_column.generated_kind == GeneratedKind::Stored && has_rows(ctx.txn, table->name)) {
    return std::unexpected(SqlError::unsupported(
        "cannot add STORED generated column to non-empty table; use VIRTUAL or recreate the table"));
  }
  if (new_column.check_expr && contains_subquery(*new_column.check_expr)) {
    return std::unexpected(SqlError::unsupported("subquery in CHECK constraint"));
  }

  const auto position = static_cast<std::uint16_t>(table->columns().size());
  std::vector<ColumnDef> columns = table->columns();
  columns.push_back(column_def_from_declaration(new_column, position));
  ROZ_EX_CHECK(check_generated_column_refs(columns));
  if (new_column.check_expr) ROZ_EX_CHECK(check_constraint_column_refs(*new_column.check_expr, table->name, columns));
  std::vector<ForeignKeyConstraint> foreign_keys = table->foreign_keys;
  if (op.foreign_key) foreign_keys.push_back(foreign_key_from_def(*op.foreign_key, {position}));
  ROZ_EX_TRY(altered, rebuild_schema(*table, std::move(columns), table->primary_key(), table->indexes,
                              table->check_constraints, std::move(foreign_keys), table->dropped_positions()));
  // The rows already there read the new column as its DEFAULT. A default
  // that is one value must fit the column's type whether or not there are
  // rows, or every older row would fail to read; one that breaks the
  // column's own constraints refuses the column before anything is written.
  const ColumnDef& column = altered.columns()[position];
  if (column.default_expr && is_bound_deterministic(*column.default_expr)) {
    ROZ_EX_CHECK(eval_column_default(*column.default_expr, column.data_type, true, column.name, altered.strict,
                                     cancel_flag_of(ctx.txn.cancel_token())));
  }
  ROZ_EX_CHECK(validate_rows_for_added_column(ctx, altered, position));
  ROZ_EX_CHECK(drop_ann_segment_table(ctx.txn, altered.name));
  if (op.foreign_key) {
    ROZ_EX_CHECK(check_foreign_key_targets(ctx.cache, altered));
    ROZ_EX_CHECK(add_foreign_key_indexes(ctx.txn, ctx.cache, altered));
  }
  ROZ_EX_CHECK(save_table_schema(ctx.txn, altered));
  const std::string stored = altered.name;
  ctx.cache.put_table(std::move(altered));
  if (!op.foreign_key) return {};
  // The rows are checked against the new definition, so that a key naming
  // its own table finds the added column; a violation fails the statement
  // and the connection restores the cache.
  const TableSchema& checked = *ctx.cache.get_table(stored);
  const ForeignKeyConstraint* added = &checked.foreign_keys.back();
  return validate_rows_against_fks(ctx, checked, std::span(&added, 1));
}

std::expected<void, SqlError> execute_drop_column(DdlContext& ctx, const std::string& table_name,
                                                  const AlterTableOp::DropColumn& op) {
  const TableSchema* table = ctx.cache.get_table(table_name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(table_name));
  const auto position = table->find_column(op.name);
  if (!position) {
    if (op.if_exists) return {};
    return std::unexpected(SqlError::column_not_found(op.name));
  }
  ROZ_EX_CHECK(check_droppable(ctx.cache, *table, table->columns()[*position]));
  ROZ_EX_TRY(altered, schema_without_column(*table, *position));
  ROZ_EX_CHECK(save_table_schema(ctx.txn, altered));
  ctx.cache.put_table(std::move(altered));
  return {};
}

}  // namespace roz::sql

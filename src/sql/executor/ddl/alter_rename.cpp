#include "sql/executor/ddl/alter_rename.h"

#include <algorithm>
#include <vector>

#include "sql/executor/ddl/alter_columns.h"
#include "sql/executor/ddl/column_rename.h"
#include "sql/executor/ddl/drop_table.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/index_fill.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

// Renames the column in one stored text and its tree, when they name it.
std::expected<void, SqlError> rewrite(std::optional<std::string>& sql, ExprPtr& expr, const std::string& from,
                                      const std::string& to) {
  if (!sql) return {};
  ROZ_EX_TRY(renamed, rename_column_in_expr(*sql, from, to));
  if (renamed) {
    sql = std::move(renamed->sql);
    expr = std::move(renamed->expr);
  }
  return {};
}

std::expected<void, SqlError> rewrite(std::string& sql, ExprPtr& expr, const std::string& from,
                                      const std::string& to) {
  std::optional<std::string> text = std::move(sql);
  auto done = rewrite(text, expr, from, to);
  sql = std::move(*text);
  return done;
}

void rename_in(std::vector<std::string>& names, const std::string& from, const std::string& to) {
  std::replace(names.begin(), names.end(), from, to);
}

// The tables other than `table` whose foreign keys reference it, each once.
std::vector<std::string> child_tables(const SchemaCache& cache, const std::string& table) {
  std::vector<std::string> out;
  for (const FkChild& child : cache.fk_children(table)) {
    if (child.table != table && std::find(out.begin(), out.end(), child.table) == out.end()) {
      out.push_back(child.table);
    }
  }
  return out;
}

// Writes every child's definition with `edit` applied to its foreign keys
// that reference `parent`, and installs it.
template <class Edit>
std::expected<void, SqlError> update_children(DdlContext& ctx, const std::string& parent, Edit&& edit) {
  for (const std::string& name : child_tables(ctx.cache, parent)) {
    const TableSchema* child = ctx.cache.get_table(name);
    if (child == nullptr) continue;
    TableSchema copy = *child;
    for (ForeignKeyConstraint& fk : copy.foreign_keys) {
      if (fk.foreign_table == parent) edit(fk);
    }
    ROZ_EX_CHECK(save_table_schema(ctx.txn, copy));
    ctx.cache.put_table(std::move(copy));
  }
  return {};
}

std::expected<void, SqlError> rename_table_tree(txn::WriteTxn& txn, const std::string& from, const std::string& to) {
  if (auto renamed = txn.rename_table(txn::name_bytes(from), txn::name_bytes(to)); !renamed) {
    return std::unexpected(SqlError::storage(renamed.error()));
  }
  return {};
}

}  // namespace

std::expected<void, SqlError> execute_rename_column(DdlContext& ctx, const std::string& table_name,
                                                    const AlterTableOp::RenameColumn& op) {
  const TableSchema* table = ctx.cache.get_table(table_name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(table_name));
  const auto position = table->find_column(op.old_name);
  if (!position) return std::unexpected(SqlError::column_not_found(op.old_name));
  if (table->find_column(op.new_name)) return std::unexpected(SqlError::duplicate_column(op.new_name));
  const std::string from = table->columns()[*position].name;
  const std::string to = ascii_lower(op.new_name);
  const std::string& name = table->name;

  // Every rewrite before any write.
  std::vector<ColumnDef> columns = table->columns();
  columns[*position].name = to;
  for (ColumnDef& column : columns) {
    ROZ_EX_CHECK(rewrite(column.check_sql, column.check_expr, from, to));
    ROZ_EX_CHECK(rewrite(column.generated_sql, column.generated_expr, from, to));
  }
  std::vector<StoredCheckConstraint> checks = table->check_constraints;
  for (StoredCheckConstraint& check : checks) ROZ_EX_CHECK(rewrite(check.sql, check.expr, from, to));
  std::vector<IndexDef> indexes = table->indexes;
  for (IndexDef& index : indexes) {
    for (IndexKey& key : index.keys) {
      if (auto* e = std::get_if<IndexKeyExpression>(&key)) ROZ_EX_CHECK(rewrite(e->sql, e->expr, from, to));
    }
    ROZ_EX_CHECK(rewrite(index.predicate_sql, index.predicate_expr, from, to));
  }
  std::vector<ForeignKeyConstraint> foreign_keys = table->foreign_keys;
  for (ForeignKeyConstraint& fk : foreign_keys) {
    if (fk.foreign_table == name) rename_in(fk.referred_columns, from, to);
  }
  ROZ_EX_TRY(renamed, rebuild_schema(*table, std::move(columns), table->primary_key(), std::move(indexes),
                                     std::move(checks), std::move(foreign_keys), table->dropped_positions()));

  ROZ_EX_CHECK(update_children(ctx, name, [&](ForeignKeyConstraint& fk) { rename_in(fk.referred_columns, from, to); }));
  ROZ_EX_CHECK(save_table_schema(ctx.txn, renamed));
  ctx.cache.put_table(std::move(renamed));
  return {};
}

std::expected<void, SqlError> execute_rename_table(DdlContext& ctx, const std::string& table_name,
                                                   const AlterTableOp::RenameTable& op) {
  const std::string to = ascii_lower(op.new_name);
  if (to == kSchemaCatalogTable) return std::unexpected(SqlError::unsupported("cannot rename to internal table name"));
  const TableSchema* table = ctx.cache.get_table(table_name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(table_name));
  if (ctx.cache.name_taken(to)) return std::unexpected(SqlError::table_already_exists(op.new_name));
  if (ctx.cache.get_view(to) != nullptr) return std::unexpected(SqlError::view_already_exists(op.new_name));
  TableSchema renamed = *table;
  const std::string from = table->name;

  ROZ_EX_CHECK(rename_table_tree(ctx.txn, from, to));
  for (const IndexDef& index : renamed.indexes) {
    ROZ_EX_CHECK(rename_table_tree(ctx.txn, index_tree_name(from, index.name), index_tree_name(to, index.name)));
  }
  ROZ_EX_CHECK(update_children(ctx, from, [&](ForeignKeyConstraint& fk) { fk.foreign_table = to; }));

  // The table's triggers go with it.
  std::vector<TriggerDef> triggers;
  if (auto list = ctx.cache.triggers().find(from); list != ctx.cache.triggers().end()) triggers = list->second;
  for (TriggerDef& trigger : triggers) {
    trigger.target = to;
    ROZ_EX_CHECK(store_trigger(ctx.txn, trigger));
  }

  ROZ_EX_CHECK(delete_schema_row(ctx.txn, from));
  renamed.name = to;
  for (ForeignKeyConstraint& fk : renamed.foreign_keys) {
    if (fk.foreign_table == from) fk.foreign_table = to;
  }
  ROZ_EX_CHECK(save_table_schema(ctx.txn, renamed));
  for (TriggerDef& trigger : triggers) {
    ctx.cache.remove_trigger(trigger.name);
    ROZ_EX_CHECK(ctx.cache.add_trigger(std::move(trigger)));
  }
  ctx.cache.remove_table(from);
  ctx.cache.put_table(std::move(renamed));
  if (ctx.deferred_fk_checks != nullptr) rename_deferred_fk_table(*ctx.deferred_fk_checks, from, to);
  return {};
}

}  // namespace roz::sql

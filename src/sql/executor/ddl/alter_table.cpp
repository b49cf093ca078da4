#include "sql/executor/ddl/alter_table.h"

#include <vector>

#include "sql/executor/ddl/alter_columns.h"
#include "sql/executor/ddl/alter_rename.h"
#include "sql/executor/ddl/create_table.h"
#include "sql/executor/ddl/trigger_ddl.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/write/table_changes.h"
#include "sql/schema/catalog_entries.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

std::expected<void, SqlError> set_trigger(DdlContext& ctx, const AlterTableStmt& stmt, const std::string& name,
                                          bool enabled) {
  const auto found = ctx.cache.find_trigger(name);
  if (!found) return std::unexpected(SqlError::unsupported("trigger '" + name + "' not found"));
  if (trigger_list_key(ctx.cache, stmt.table) != found->table) {
    return std::unexpected(trigger_not_on_table(name, stmt.table));
  }
  TriggerDef def = *found->trigger;
  def.enabled = enabled;
  ROZ_EX_CHECK(store_trigger(ctx.txn, def));
  ctx.cache.set_trigger_enabled(name, enabled);
  return {};
}

std::expected<void, SqlError> set_all_triggers(DdlContext& ctx, const AlterTableStmt& stmt, bool enabled) {
  const auto list = ctx.cache.triggers().find(trigger_list_key(ctx.cache, stmt.table));
  if (list == ctx.cache.triggers().end()) return {};
  std::vector<TriggerDef> defs = list->second;
  for (TriggerDef& def : defs) {
    def.enabled = enabled;
    ROZ_EX_CHECK(store_trigger(ctx.txn, def));
  }
  for (const TriggerDef& def : defs) ctx.cache.set_trigger_enabled(def.name, enabled);
  return {};
}

bool drops_segment_first(const AlterTableOp& op) {
  return op.is<AlterTableOp::DropColumn>() || op.is<AlterTableOp::RenameColumn>() ||
         op.is<AlterTableOp::RenameTable>();
}

}  // namespace

std::expected<ExecutionResult, SqlError> execute_alter_table_entry(DdlContext& ctx, const AlterTableStmt& stmt) {
  ROZ_EX_CHECK(ensure_schema_table(ctx.txn));
  return execute_alter_table(ctx, stmt);
}

std::expected<ExecutionResult, SqlError> execute_alter_table(DdlContext& ctx, const AlterTableStmt& stmt) {
  const std::string table = ascii_lower(stmt.table);
  if (table == kSchemaCatalogTable) return std::unexpected(SqlError::unsupported("cannot alter internal table"));
  // A materialised view's table takes its shape from the view's query only.
  if (ctx.cache.get_matview(table) != nullptr) {
    return std::unexpected(SqlError::unsupported("'" + stmt.table + "' is not a table"));
  }
  if (drops_segment_first(stmt.op)) ROZ_EX_CHECK(drop_ann_segment_table(ctx.txn, table));
  std::expected<void, SqlError> done;
  if (const auto* op = stmt.op.get_if<AlterTableOp::AddColumn>()) {
    done = execute_add_column(ctx, table, *op);
  } else if (const auto* op = stmt.op.get_if<AlterTableOp::DropColumn>()) {
    done = execute_drop_column(ctx, table, *op);
  } else if (const auto* op = stmt.op.get_if<AlterTableOp::RenameColumn>()) {
    done = execute_rename_column(ctx, table, *op);
  } else if (const auto* op = stmt.op.get_if<AlterTableOp::RenameTable>()) {
    done = execute_rename_table(ctx, table, *op);
  } else if (const auto* op = stmt.op.get_if<AlterTableOp::DisableTrigger>()) {
    done = set_trigger(ctx, stmt, op->name, false);
  } else if (const auto* op = stmt.op.get_if<AlterTableOp::EnableTrigger>()) {
    done = set_trigger(ctx, stmt, op->name, true);
  } else {
    done = set_all_triggers(ctx, stmt, stmt.op.is<AlterTableOp::EnableAllTriggers>());
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return ExecutionResult::done();
}

}  // namespace roz::sql

#include "sql/executor/ddl/trigger_ddl.h"

#include "sql/convert/expr_restrictions.h"
#include "sql/executor/ddl/drop_table.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/stored_expr.h"
#include "sql/stmt/render.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

bool allowed_in_body(const Statement& statement) {
  switch (statement.kind()) {
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Select: return true;
    default: return false;
  }
}

std::expected<void, SqlError> check_when(const CreateTriggerStmt& stmt) {
  std::optional<Expr> parsed;
  if (stmt.when_sql) {
    ROZ_EX_TRY(when, parse_stored_expr(*stmt.when_sql));
    parsed = std::move(when);
  }
  if ((stmt.when_expr && contains_subquery(*stmt.when_expr)) || (parsed && contains_subquery(*parsed))) {
    return std::unexpected(SqlError::unsupported("subqueries are not supported in trigger WHEN conditions"));
  }
  return {};
}

}  // namespace

std::string trigger_list_key(const SchemaCache& cache, std::string_view target) {
  if (const TableSchema* table = cache.get_table(target)) return ascii_lower(table->name);
  return ascii_lower(target);
}

SqlError trigger_not_on_table(std::string_view trigger, std::string_view table) {
  return SqlError::unsupported("trigger '" + std::string(trigger) + "' not found on table '" + std::string(table) +
                               "'");
}

std::expected<ExecutionResult, SqlError> execute_create_trigger(DdlContext& ctx, const CreateTriggerStmt& stmt) {
  const std::string target = ascii_lower(stmt.target);
  const bool on_view = ctx.cache.get_view(target) != nullptr;
  const TableSchema* table = ctx.cache.get_table(target);
  if (stmt.timing == TriggerTiming::InsteadOf) {
    if (!on_view) return std::unexpected(SqlError::unsupported("INSTEAD OF triggers can only be created on views"));
    if (stmt.granularity == TriggerGranularity::ForEachStatement) {
      return std::unexpected(SqlError::unsupported("INSTEAD OF triggers must be FOR EACH ROW"));
    }
  } else if (!on_view && table == nullptr) {
    return std::unexpected(SqlError::table_not_found(stmt.target));
  }
  ROZ_EX_CHECK(check_when(stmt));
  for (const Statement& statement : stmt.body) {
    if (!allowed_in_body(statement)) {
      return std::unexpected(
          SqlError::unsupported("trigger body may only contain INSERT/UPDATE/DELETE/SELECT, got: " + render(statement)));
    }
  }
  if (ctx.cache.find_trigger(stmt.name)) {
    if (stmt.if_not_exists) return ExecutionResult::done();
    return std::unexpected(SqlError::unsupported("trigger '" + stmt.name + "' already exists"));
  }

  TriggerDef def;
  def.name = ascii_lower(stmt.name);
  def.timing = stmt.timing;
  def.events = stmt.events;
  def.target = table != nullptr ? table->name : target;
  def.granularity = stmt.granularity;
  def.referencing = stmt.referencing;
  def.when_sql = stmt.when_sql;
  def.body_sql = stmt.body_sql;
  def.enabled = true;
  def.created_at = ddl_clock_micros(ctx);
  ROZ_EX_CHECK(store_trigger(ctx.txn, def));
  ROZ_EX_CHECK(ctx.cache.add_trigger(std::move(def)));
  return ExecutionResult::done();
}

std::expected<ExecutionResult, SqlError> execute_drop_trigger(DdlContext& ctx, const DropTriggerStmt& stmt) {
  const auto found = ctx.cache.find_trigger(stmt.name);
  if (!found) {
    if (stmt.if_exists) return ExecutionResult::done();
    return std::unexpected(SqlError::unsupported("trigger '" + stmt.name + "' not found"));
  }
  if (stmt.table && trigger_list_key(ctx.cache, *stmt.table) != found->table) {
    if (stmt.if_exists) return ExecutionResult::done();
    return std::unexpected(trigger_not_on_table(stmt.name, *stmt.table));
  }
  ROZ_EX_CHECK(delete_trigger_row(ctx.txn, stmt.name));
  ctx.cache.remove_trigger(stmt.name);
  return ExecutionResult::done();
}

}  // namespace roz::sql

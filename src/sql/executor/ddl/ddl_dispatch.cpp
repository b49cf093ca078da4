#include "sql/executor/ddl/ddl_dispatch.h"

#include "sql/executor/ddl/alter_table.h"
#include "sql/executor/ddl/create_index.h"
#include "sql/executor/ddl/create_table.h"
#include "sql/executor/ddl/drop_index.h"
#include "sql/executor/ddl/drop_table.h"
#include "sql/executor/ddl/matview_drop.h"
#include "sql/executor/ddl/matviews.h"
#include "sql/executor/ddl/reindex.h"
#include "sql/executor/ddl/trigger_ddl.h"
#include "sql/executor/ddl/view_ddl.h"
#include "txn/named_tables.h"

namespace roz::sql {

bool has_ddl_executor(StatementKind kind) {
  switch (kind) {
    case StatementKind::CreateTable:
    case StatementKind::DropTable:
    case StatementKind::CreateIndex:
    case StatementKind::DropIndex:
    case StatementKind::CreateView:
    case StatementKind::DropView:
    case StatementKind::CreateMaterializedView:
    case StatementKind::RefreshMaterializedView:
    case StatementKind::DropMaterializedView:
    case StatementKind::Reindex:
    case StatementKind::CreateTrigger:
    case StatementKind::DropTrigger:
    case StatementKind::AlterTable:
    case StatementKind::Truncate: return true;
    default: return false;
  }
}

std::expected<ExecutionResult, SqlError> execute_ddl_statement(DdlContext& ctx, const Statement& statement) {
  if (const auto* s = statement.get_if<CreateTableStmt>()) return execute_create_table(ctx, *s);
  if (const auto* s = statement.get_if<DropTableStmt>()) return execute_drop_table(ctx, *s);
  if (const auto* s = statement.get_if<CreateIndexStmt>()) return execute_create_index(ctx, *s);
  if (const auto* s = statement.get_if<DropIndexStmt>()) return execute_drop_index(ctx, *s);
  if (const auto* s = statement.get_if<CreateViewStmt>()) return execute_create_view(ctx, *s);
  if (const auto* s = statement.get_if<DropViewStmt>()) return execute_drop_view(ctx, *s);
  if (const auto* s = statement.get_if<CreateMatviewStmt>()) return execute_create_matview(ctx, *s);
  if (const auto* s = statement.get_if<RefreshMatviewStmt>()) return execute_refresh_matview(ctx, *s);
  if (const auto* s = statement.get_if<DropMatviewStmt>()) return execute_drop_matview(ctx, *s);
  if (const auto* s = statement.get_if<ReindexTarget>()) return execute_reindex(ctx, *s);
  if (const auto* s = statement.get_if<CreateTriggerStmt>()) return execute_create_trigger(ctx, *s);
  if (const auto* s = statement.get_if<DropTriggerStmt>()) return execute_drop_trigger(ctx, *s);
  if (const auto* s = statement.get_if<AlterTableStmt>()) return execute_alter_table_entry(ctx, *s);
  if (const auto* s = statement.get_if<TruncateStmt>()) return execute_truncate(ctx, *s);
  return std::unexpected(SqlError::internal_fault("schema statement dispatch: not a schema statement"));
}

std::expected<std::optional<std::uint64_t>, SqlError> write_table_entry_count(txn::WriteTxn& txn,
                                                                              std::string_view table) {
  auto count = txn.table_len(txn::name_bytes(table));
  if (count) return std::optional<std::uint64_t>(*count);
  if (count.error().is<io::StorageError::TableNotFound>()) return std::optional<std::uint64_t>();
  return std::unexpected(SqlError::storage(count.error()));
}

}  // namespace roz::sql

#include "sql/connection/concurrent_refresh.h"

#include <optional>
#include <utility>

#include "sql/connection/statement_transaction.h"
#include "sql/dispatch/exec_context.h"
#include "sql/executor/query/query.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_format.h"

namespace roz::sql {

StatementResult refresh_matview_concurrently(ConnectionState& state, core::Database& database,
                                             const RefreshMatviewStmt& refresh) {
  auto prepared = prepare_refresh_in_snapshot(state, database, refresh);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return apply_prepared_refresh(state, database, *prepared);
}

std::expected<PreparedMatviewRefresh, SqlError> prepare_refresh_in_snapshot(ConnectionState& state,
                                                                            core::Database& database,
                                                                            const RefreshMatviewStmt& refresh) {
  txn::ReadTxn read = database.begin_read();
  if (auto refreshed = state.schema.refresh(read, database); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  if (const auto& reason = state.schema.legacy_recovery_reason()) {
    return std::unexpected(legacy_recovery_error(*reason));
  }
  const MatviewDef* view = state.schema.get_matview(refresh.name);
  if (view == nullptr) return std::unexpected(SqlError::table_not_found(refresh.name));
  auto backing = check_concurrent_refresh(state.schema, *view, refresh.name);
  if (!backing) return std::unexpected(std::move(backing.error()));
  PreparedMatviewRefresh prepared;
  prepared.shown_name = refresh.name;
  auto view_entry = encode_matview_entry(*view);
  if (!view_entry) return std::unexpected(std::move(view_entry.error()));
  prepared.view_entry = std::move(*view_entry);
  auto backing_entry = encode_table_schema(**backing);
  if (!backing_entry) return std::unexpected(std::move(backing_entry.error()));
  prepared.backing_entry = std::move(*backing_entry);
  auto query = parse_matview_query(*view);
  if (!query) return std::unexpected(std::move(query.error()));
  QueryContext context(read, state.schema);
  auto result = execute_query(context, *query, CteBindings{});
  if (!result) return std::unexpected(std::move(result.error()));
  auto rows = refresh_rows(std::move(*result));
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto retyped = retyped_backing(**backing, *rows);
  if (!retyped) return std::unexpected(std::move(retyped.error()));
  auto fitted = fit_matview_rows(*retyped ? **retyped : **backing, *rows);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  prepared.rows = std::move(*rows);
  return prepared;
}

StatementResult apply_prepared_refresh(ConnectionState& state, core::Database& database,
                                       const PreparedMatviewRefresh& prepared) {
  StatementTransaction own(state, database);
  if (auto begun = own.begin_write(CacheUndo::NameSets); !begun) return std::unexpected(std::move(begun.error()));
  if (const auto& reason = state.schema.legacy_recovery_reason()) {
    return own.end(std::unexpected(legacy_recovery_error(*reason)));
  }
  DdlContext ddl{own.write().txn, state.schema, statement_clock_micros(), &own.write().deferred_fk_checks};
  if (auto applied = apply_concurrent_refresh(ddl, prepared); !applied) {
    return own.end(std::unexpected(std::move(applied.error())));
  }
  return own.end(ExecutionResult::done());
}

}  // namespace roz::sql

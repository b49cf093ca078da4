// REFRESH MATERIALIZED VIEW CONCURRENTLY outside a transaction: the view's
// query runs in a read snapshot while other connections may still write;
// only the keyed diff of the result against the stored rows takes the
// single writer, in a short write transaction of its own that commits.
//
// The write phase compares the view's catalog entry and its table's stored
// definition with the bytes the snapshot read: a change in between (an
// index created, the view dropped and created again) fails the refresh with
// "materialized view definition changed during concurrent refresh" rather
// than applying rows computed for another definition. Rows of the queried
// tables committed after the snapshot are not reflected. The connection has
// no transaction before, during or after; a failure of either phase leaves
// nothing behind and the schema cache as it was. Inside an explicit
// transaction the statement takes the ordinary REFRESH route instead.
#pragma once

#include <expected>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/connection/statement_execution.h"
#include "sql/executor/ddl/matviews.h"

namespace roz::sql {

// Both phases, with nothing in between.
StatementResult refresh_matview_concurrently(ConnectionState& state, core::Database& database,
                                             const RefreshMatviewStmt& refresh);

// Phase 1 in a read snapshot of its own.
std::expected<PreparedMatviewRefresh, SqlError> prepare_refresh_in_snapshot(ConnectionState& state,
                                                                            core::Database& database,
                                                                            const RefreshMatviewStmt& refresh);
// Phase 2: its write transaction, committed.
StatementResult apply_prepared_refresh(ConnectionState& state, core::Database& database,
                                       const PreparedMatviewRefresh& prepared);

}  // namespace roz::sql

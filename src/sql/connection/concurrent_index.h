// CREATE INDEX CONCURRENTLY outside a transaction: the expensive part, every
// entry of the new index computed from the table's rows, runs in a read
// snapshot while other connections may still write; only the installation
// (tree, entries, the table's stored definition) takes the single writer,
// in a short write transaction of its own.
//
// The entries computed in the snapshot are used only when no commit came
// between the snapshot and the write transaction (the commit generation
// tells); otherwise they are computed again inside the write transaction, so
// the index always equals the table as committed. The connection has no
// transaction before, during or after; a failure of either phase leaves
// nothing behind and the schema cache as it was. Inside an explicit
// transaction the statement takes the ordinary CREATE INDEX route instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/connection/statement_execution.h"
#include "sql/schema/index_key_plan.h"

namespace roz::sql {

// What phase 1 computed: the new index's entries and the commit generation
// its snapshot showed.
struct SnapshotIndexEntries {
  FtsIndexInput entries;
  std::uint64_t generation = 0;
};

// Both phases, with nothing in between.
StatementResult create_index_concurrently(ConnectionState& state, core::Database& database,
                                          const CreateIndexStmt& create);

// Phase 1 in a read snapshot of its own; none when the index already
// exists (phase 2 decides what that means).
std::expected<std::optional<SnapshotIndexEntries>, SqlError> prepare_index_in_snapshot(
    ConnectionState& state, core::Database& database, const CreateIndexStmt& create);
// Phase 2: its write transaction, committed, and the cache updated.
StatementResult install_prepared_index(ConnectionState& state, core::Database& database,
                                       const CreateIndexStmt& create, std::optional<SnapshotIndexEntries> prepared);

}  // namespace roz::sql

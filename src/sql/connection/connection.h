// Connection: the SQL session through which every client of the engine
// (the Python Database object, the shell, the memory engine) runs
// statements on one shared `Database` handle.
//
// Opening drains the database's deferred TEMP drops (at the first open of a
// handle also the TEMP tables a dead process left), loads the catalog into a
// schema cache of the connection's own and, when the catalog still lacks a
// constraint index, builds it in a write transaction before the connection
// is handed out. Closing (the destructor) rolls back an open transaction
// and queues the connection's TEMP tables for dropping; it cannot fail.
//
// Entry points: `execute` (with the SHOW rewrites and the literal-INSERT
// path), `execute_params`, `query` (rows, or inside a read-budget scope a
// bounded read-only SELECT), `execute_script` (stops at the first error),
// the catalog listings, `refresh_schema` and the uncancelled recovery batch
// of INSERT, UPDATE and DELETE statements that commits all or nothing.
//
// A connection is driven by one thread at a time; its owner serialises
// access. An entry point called while another is running on the same
// connection (a host callback re-entering it) is refused with an
// internal-fault error and changes nothing. Connections of one database
// meet only through its single write transaction and its shared-state
// registry.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/executor/ann/ann_cache_entry.h"
#include "sql/executor/ann/ann_persist.h"
#include "sql/executor/execution_result.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// How a column's ANN queries are served: by the cached index, loaded or
// built; or, with none cached, by exact scans because the build last asked
// for failed (since the table last changed), with its error.
struct AnnCacheStatus {
  struct Refused {
    std::string reason;
  };
  std::variant<AnnCacheEntry::Loaded, AnnCacheEntry::Built, Refused> source;
  // The cached index's DML generation; for a refusal, the generation of the
  // snapshot the failed build read.
  std::uint64_t generation = 0;
};

struct RecoveryStatement {
  std::string sql;
  std::vector<Value> parameters;
};

class Connection {
 public:
  static std::expected<Connection, SqlError> open(std::shared_ptr<core::Database> database);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<ExecutionResult, SqlError> execute(std::string_view sql);
  std::expected<ExecutionResult, SqlError> execute_params(std::string_view sql, std::span<const Value> parameters);
  std::expected<QueryResult, SqlError> query(std::string_view sql, std::span<const Value> parameters = {});
  std::expected<std::vector<ExecutionResult>, SqlError> execute_script(std::string_view script);

  // Stored table names, in no promised order.
  std::expected<std::vector<std::string>, SqlError> tables();
  std::expected<std::optional<TableSchema>, SqlError> table_schema(std::string_view name);
  // How the column's ANN queries are served; first waits for the builds
  // queries of the table asked for, unless `wait` is false.
  std::expected<std::optional<AnnCacheStatus>, SqlError> ann_cache_status(std::string_view table,
                                                                          std::string_view column, bool wait = true);
  // Freezes the ANN index of a VECTOR column into the database file; refused
  // inside an explicit transaction.
  std::expected<AnnPersistReport, SqlError> persist_ann_segment(std::string_view table, std::string_view column);
  // Brings the schema cache up to date when no transaction is open.
  std::expected<void, SqlError> refresh_schema();

  // For a cache of a table's rows kept beside the database: from the next
  // commit on the database records which rows of `table` each commit
  // changes, whoever makes it.
  std::expected<void, SqlError> watch_row_changes(std::string_view table);
  // The primary keys (one value per key column) of the rows of `table`
  // that the commits after generation `after` inserted, changed or deleted
  // up to the snapshot of the open read-only transaction (and maybe others
  // stored beside them), and that snapshot's generation; no keys when the
  // database cannot tell (not watched since then, or changed whole).
  struct RowChanges {
    std::uint64_t generation = 0;
    std::optional<std::vector<std::vector<Value>>> keys;
  };
  std::expected<RowChanges, SqlError> changed_rows(std::string_view table, std::uint64_t after);

  // Runs the statements (INSERT, UPDATE or DELETE only) in one write
  // transaction of their own that no cancellation reaches.
  std::expected<std::vector<ExecutionResult>, SqlError> execute_recovery_batch(
      std::span<const RecoveryStatement> batch);
  std::expected<ExecutionResult, SqlError> execute_recovery_statement(std::string_view sql,
                                                                      std::span<const Value> parameters);

  // How long a statement that needs the writer (an autocommit write, BEGIN
  // of a write transaction, DDL) waits while another thread holds it
  // before it fails with WriterBusy; none (as opened): it fails at once.
  // The thread that holds the writer itself is refused at once either way.
  void set_busy_timeout(txn::WriterPatience timeout) { state_->busy_timeout = timeout; }

  // Ends the open transaction without committing it, as ROLLBACK does, for
  // a client whose code a fault (an exhausted heap, any exception) unwinds
  // through after its BEGIN (rollback_on_fault.h). It cannot fail: what it
  // cannot reload now the schema cache reloads at the next statement.
  // Nothing happens while an entry point of this connection is running.
  void roll_back_after_fault() noexcept;

  bool in_transaction() const { return state_->transaction.is_open(); }
  std::uint64_t id() const { return state_->connection_id; }
  // The session state, for inspection.
  const ConnectionState& state() const { return *state_; }
  core::Database& database() const { return *database_; }

 private:
  class Borrow;
  Connection(std::shared_ptr<core::Database> database, std::unique_ptr<ConnectionState> state);

  std::shared_ptr<core::Database> database_;
  // 0 free, -1 held exclusively, n > 0 held by n readers.
  long borrow_ = 0;
  std::unique_ptr<ConnectionState> state_;
};

// The connection id of the next connection: the low 32 bits of the wall
// clock in microseconds above a process-wide counter's low 32 bits.
std::uint64_t next_connection_id();

}  // namespace roz::sql

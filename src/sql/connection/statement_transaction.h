// StatementTransaction: the transaction a statement (or the recovery
// batch) opens for itself when none is open, ended with it on every way
// out.
//
// `begin_write` takes the write transaction (waiting its turn by the busy
// timeout; `adopt_write` takes one the caller began), `begin_read` a read
// snapshot; either brings the schema cache up to date for it and keeps the
// undo a failure needs (schema_undo.h: the snapshot the write refresh
// handed back when it built constraint indexes, else what `CacheUndo`
// asks for) and the number of TEMP names. `install` puts the transaction in
// the connection's slot while the statement runs: that is the implicit
// transaction, which the statement owns (`statement_owns_transaction`);
// otherwise the guard holds it. `fix_clock` gives it a transaction start
// time and a time-zone scope, as BEGIN does.
//
// `end` finishes it with the statement's result: after a success a write
// transaction commits (a sync apply's unique keys, the deferred foreign-key
// checks, then the commit with ANN bookkeeping) and a read snapshot is
// dropped; after a failure, a failed commit included, the transaction is
// dropped, the cache undo restored and the TEMP names the statement added
// forgotten. `roll_back` does the latter on purpose.
//
// A fault that unwinds through the statement instead (an exhausted heap, any
// exception) meets the destructor, which rolls back the same way before the
// fault goes on: the connection is never left holding a transaction nobody
// ends, so a later statement begins its own, reads committed data, and what
// it writes commits. The destructor never fails; what it cannot restore the
// schema cache reloads (schema_undo.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/dispatch/executor_dispatch.h"
#include "sql/schema/schema_undo.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

// What a failed statement puts back of the schema cache, besides the
// snapshot a write refresh hands back when it built constraint indexes.
enum class CacheUndo : std::uint8_t {
  WholeCache,  // DDL
  NameSets,    // DML: the write transaction's trackers
  BuiltOnly,   // nothing more: the statement changes the cache only after its commit
};

class StatementTransaction {
 public:
  StatementTransaction(ConnectionState& state, core::Database& database) noexcept
      : state_(state), database_(database), undo_(state.schema) {}
  ~StatementTransaction();
  StatementTransaction(const StatementTransaction&) = delete;
  StatementTransaction& operator=(const StatementTransaction&) = delete;

  std::expected<void, SqlError> begin_write(CacheUndo undo);
  std::expected<void, SqlError> adopt_write(txn::WriteTxn begun, CacheUndo undo);
  std::expected<void, SqlError> begin_read();
  void install() noexcept;
  void fix_clock();

  // The write transaction, held or installed; only after a begin.
  WriteTransaction& write();

  StatementResult end(StatementResult result);
  void roll_back() noexcept;

 private:
  void take_back() noexcept;
  void close(bool committed) noexcept;

  ConnectionState& state_;
  core::Database& database_;
  SchemaUndo undo_;
  std::unique_ptr<WriteTransaction> write_;
  std::optional<txn::ReadTxn> read_;
  std::size_t temp_tables_ = 0;
  bool open_ = false;
  bool installed_ = false;
  bool clock_ = false;
};

}  // namespace roz::sql

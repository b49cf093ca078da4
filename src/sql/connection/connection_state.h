// ConnectionState: everything one SQL session keeps between statements.
//
// The schema cache (current for the last transaction a statement began),
// the open transaction (none, the database's write transaction with the
// SQL layer's records for it, or a read snapshot), the session time zone
// and, during an explicit transaction, the zone to reinstate when it ends,
// the fixed transaction start time, the savepoint stack, the names of the
// TEMP tables this session created, the statement cache and the busy
// timeout.
//
// An explicit transaction is one BEGIN opened (or the recovery batch): it
// lives until COMMIT or ROLLBACK. A statement run with no transaction open
// gets an implicit one for itself alone; `statement_owns_transaction` is
// true only while it runs. A savepoint's undo record (a schema snapshot, a
// write-transaction savepoint, the lengths of the TEMP names and of the
// deferred checks) is captured lazily, before the first mutating statement
// after it; savepoints taken with nothing changed in between share one.
//
// The state is owned by its `Connection` and used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/connection/statement_cache.h"
#include "sql/datetime/time_zone.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/schema/schema_cache.h"
#include "sql/types/value.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"
#include "txn/writer_turn.h"

namespace roz::sql {

struct TimeZoneSetting {
  std::string name = "UTC";  // as the user gave it
  TimeZone zone = TimeZone::utc();
};

// The write transaction and what the SQL layer records beside it for
// exactly its life.
struct WriteTransaction {
  explicit WriteTransaction(txn::WriteTxn begun) : txn(std::move(begun)) {}
  txn::WriteTxn txn;
  std::vector<DeferredFkCheck> deferred_fk_checks;
  // The TEMP aliases when BEGIN opened it: a DROP TABLE of a TEMP table
  // removes its alias at once, and a rollback must bring it back.
  AliasMap aliases_at_begin;
};

struct SavepointUndo {
  SchemaSnapshot schema;
  std::optional<txn::WriteTxnSavepoint> txn;
  std::size_t temp_tables = 0;
  std::size_t deferred_fk_checks = 0;
};

struct Savepoint {
  TimeZoneSetting time_zone;
  TimeZoneSetting commit_time_zone;  // what a commit would have kept then
  std::shared_ptr<SavepointUndo> undo;
  std::string name;
};

// Rollback member first, commit member second.
using TransactionTimeZone = std::pair<TimeZoneSetting, TimeZoneSetting>;

// At most one of the two is set.
struct OpenTransaction {
  std::unique_ptr<WriteTransaction> write;
  std::optional<txn::ReadTxn> read;

  bool is_open() const { return write != nullptr || read.has_value(); }
};

// A text the literal-key path recognised (literal_where.h): the text with
// each key integer replaced by $1, $2, ..., and those integers in order.
struct LiteralWhere {
  std::string rewritten;
  std::vector<Value> values;
};

struct ConnectionState {
  explicit ConnectionState(SchemaCache loaded, std::uint64_t id)
      : schema(std::move(loaded)), statement_cache(id * 0x9E3779B97F4A7C15ULL + 1), connection_id(id) {}

  SchemaCache schema;
  std::optional<std::int64_t> transaction_timestamp;
  TimeZoneSetting time_zone;
  std::optional<TransactionTimeZone> transaction_time_zone;
  std::vector<Savepoint> savepoints;
  std::vector<std::string> temp_tables;
  OpenTransaction transaction;
  StatementCache statement_cache;
  std::uint64_t connection_id = 0;
  bool statement_owns_transaction = false;
  // The budget of a bounded query's implicit read snapshot while it runs.
  txn::SharedReadBudget implicit_read_budget;
  // Filled afresh for each recognised text; kept so that its buffers are.
  LiteralWhere literal_where;
  // How long a statement that needs the writer waits while another thread
  // holds it; none: it is refused at once (the engine's own connections,
  // which may hold locks a waiting writer would need).
  txn::WriterPatience busy_timeout;
};

}  // namespace roz::sql

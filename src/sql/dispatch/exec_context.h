// ExecContext: what an executor receives from the connection for the one
// statement it runs. The connection builds it, hands it down by reference
// and drops it when the executor returns; nothing in it may be kept beyond
// the call.
//
// Executors may rely on this:
// - Exactly one of `write` and `read` is set. Write routes (DDL, INSERT,
//   UPDATE, DELETE, TRUNCATE, SELECT and EXPLAIN inside a write transaction)
//   set `write`; read routes set `read`. The connection alone begins, commits
//   and rolls back transactions; an executor never ends the one it is given.
// - `schema` is the connection's cache, current for that transaction.
//   Executors change it only through its own methods (put_table, ...); the
//   connection restores it if the statement or its commit fails.
// - The transaction's cancellation-token slot holds the statement's token
//   (`cancel_flag()` gives the flag to poll, null when there is none).
// - The statement clock (the transaction time: what NOW() reads), the
//   statement start time, the session time zone and the JSON session scope
//   are installed in the calling thread's date/time context, and the
//   parameters in its parameter cell, for the whole call.
// - `parameters` are the statement's positional parameters ($1 is the first).
// - `deferred_fk_checks` is the write transaction's list of deferred
//   foreign-key checks: a row write of a DEFERRABLE INITIALLY DEFERRED key
//   appends to it instead of checking; the commit runs them. Null on read
//   routes.
// - `database` gives the registry of shared per-database objects
//   (`database.shared_state()`, also `schema.shared_state()`), the
//   transaction manager and the commit generation.
// - `connection_id` is the session's identity (TEMP tables embed it).
// - A failure is returned as the statement's error; the connection then
//   marks an explicit transaction that the statement changed as failed, or
//   drops an implicit one, and restores the schema cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/database.h"
#include "sql/datetime/datetime_context.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/schema_cache.h"
#include "sql/types/value.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct ExecContext {
  core::Database& database;
  SchemaCache& schema;
  txn::WriteTxn* write = nullptr;
  txn::ReadTxn* read = nullptr;
  std::vector<DeferredFkCheck>* deferred_fk_checks = nullptr;
  std::span<const Value> parameters;
  std::uint64_t connection_id = 0;

  const json::CancelFlag* cancel_flag() const {
    if (write != nullptr) return cancel_flag_of(write->cancel_token());
    if (read != nullptr) return cancel_flag_of(read->cancel_token());
    return nullptr;
  }
  bool cancelled() const {
    const json::CancelFlag* flag = cancel_flag();
    return flag != nullptr && flag->load(std::memory_order_relaxed);
  }
};

// The time the connection fixed for the running statement (microseconds
// since the epoch), none outside a statement.
inline std::optional<std::int64_t> statement_clock_micros() { return current_datetime_context().statement_clock; }

}  // namespace roz::sql

// DdlContext: what a schema statement's executor works with. The
// connection owns all of it and lends it for one statement: the single
// write transaction, its schema cache, the statement's clock and the queue
// of foreign-key checks deferred to the commit.
//
// Executors write the catalog tables first and change the cache only after
// those writes succeeded. An executor that fails does not undo its own
// writes: the connection's handling of a failed statement decides what stays
// in the transaction (and restores the cache from its snapshot).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/schema/schema_cache.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct DdlContext {
  txn::WriteTxn& txn;
  SchemaCache& cache;
  // The time the connection fixed for the statement, in microseconds since
  // the Unix epoch; none when no time is fixed (the wall clock is read).
  std::optional<std::int64_t> statement_clock_micros;
  // The transaction's deferred foreign-key checks; null when the caller
  // keeps no queue, and then deferred keys are checked at once.
  std::vector<DeferredFkCheck>* deferred_fk_checks = nullptr;
};

// The statement's time, else the wall clock, in microseconds since the Unix
// epoch: the creation time a new catalog object records.
inline std::int64_t ddl_clock_micros(const DdlContext& ctx) {
  if (ctx.statement_clock_micros) return *ctx.statement_clock_micros;
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs `body` (returning `expected<void, SqlError>`) under a savepoint of
// the write transaction and a snapshot of the cache, for the statements that
// are all or nothing on their own: when it fails, both are put back (an
// error of the rollback itself is returned instead of the body's).
template <class Body>
std::expected<void, SqlError> run_all_or_nothing(DdlContext& ctx, Body&& body) {
  SchemaSnapshot snapshot = ctx.cache.snapshot();
  auto savepoint = ctx.txn.savepoint();
  if (!savepoint) return std::unexpected(SqlError::storage(std::move(savepoint.error())));
  std::expected<void, SqlError> result = body();
  if (result) return result;
  auto back = ctx.txn.rollback_to(std::move(*savepoint));
  ctx.cache.restore(std::move(snapshot));
  if (!back) return std::unexpected(SqlError::storage(std::move(back.error())));
  return result;
}

}  // namespace roz::sql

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

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/connection/foreign_key_check.h"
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

}  // namespace roz::sql

// The compiled join body of a cached SELECT plan: a plain SELECT whose FROM
// and JOIN items all name catalog tables with time-independent stored
// expressions.
//
// A joined table after the first that the join read whole at the first run
// of a commit generation is read once more and kept in the plan's join
// cache for the later runs of that generation; one the join read by the
// keys of its left rows, or on an index, is read so at every run (a copy
// of a large table would cost more than the reads it saves). The first
// (driving) table is read at every
// run, by one key lookup when the WHERE fixes its whole primary key with
// literals and parameters (and no RIGHT or FULL join can give it NULLs),
// else whole. The rows then go through the same join and SELECT pipeline as
// the general path, so the result is the general path's. The cache lock is
// held while the tables are read; an error leaves the cache as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/planner/generation_cache.h"
#include "sql/planner/plan_analysis.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/query.h"
#include "txn/read_txn.h"

namespace roz::sql {

struct JoinPlan {
  TableSchema driver;
  // The driving table's whole primary key, from the WHERE.
  std::optional<std::vector<KeySource>> driver_key;
};

// The joined tables after the first, as one generation read them; a table
// not `kept` is read by the join at every run.
struct JoinedTables {
  std::vector<TableSchema> schemas;
  std::vector<std::vector<Row>> rows;
  std::vector<bool> kept;
};

struct JoinCache {
  GenerationCache<JoinedTables> tables;
  // Per joined table, whether the latest run without the cache read it
  // whole: only those are worth keeping.
  std::mutex learned_mu;
  std::vector<std::uint8_t> read_whole;
};

std::optional<JoinPlan> compile_join_plan(const SchemaCache& schema, const SelectStmt& select);

std::expected<QueryResult, SqlError> execute_cached_join(txn::ReadTxn& txn, const SchemaCache& schema,
                                                         const SelectStmt& select, const JoinPlan& plan,
                                                         JoinCache& cache);

}  // namespace roz::sql

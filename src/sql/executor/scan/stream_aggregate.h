// The stream aggregate: a SELECT of COUNT(*), COUNT, SUM, AVG, MIN and MAX
// over one table answered in one pass, every stored row folded into one
// running state per aggregate where it lies, giving one result row.
//
// With a WHERE the rows of its access path are walked (a key range from its
// start to its end, a B-tree index range in index order with each row
// fetched as its entry is met) and each row tested on its bytes where the
// WHERE compiles; a row the bytes accept, or one of a path that guarantees
// the whole WHERE, is folded from its stored cells without being decoded. A
// COUNT(*) whose WHERE is exactly the range of a B-tree index counts index
// entries and never reads the table. Without a WHERE the leaves are read in key order, and a table
// of at least 256 leaf pages whose aggregates all merge exactly is cut into
// shards of 32 leaves that the worker pool scans at once; the shards' states
// are merged in shard order, so the answer is that of one sequential scan
// whatever the number of threads, and the first failing shard in shard
// order gives the error. The leaves are read in batches of a few shards per
// worker that are released before the next batch is read, and never enter
// the snapshot's page map, so the scan holds memory bounded by the batch
// whatever the size of the table. OFFSET and LIMIT then apply to the one row. No
// partial result is returned. Inside the write transaction the same plan
// runs over the transaction's own pages on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "platform/worker_pool.h"
#include "sql/executor/query_result.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/planner/access_path.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

inline constexpr std::size_t kParallelLeafThreshold = 256;
inline constexpr std::size_t kShardLeaves = 32;
inline constexpr unsigned kParallelPoolThreshold = 2;

std::expected<QueryResult, SqlError> execute_stream_aggregate(txn::ReadTxn& txn, const SelectStmt& select,
                                                              const TableSchema& table,
                                                              const StreamAggregatePlan& plan,
                                                              platform::WorkerPool& pool = platform::WorkerPool::shared());

std::expected<QueryResult, SqlError> execute_stream_aggregate(txn::WriteTxn& txn, const SelectStmt& select,
                                                              const TableSchema& table,
                                                              const StreamAggregatePlan& plan);

// One row of a walk with a WHERE: tested, and absorbed when it passes.
std::expected<void, SqlError> filter_and_accumulate_row(const StreamAggregatePlan& plan, Bytes key, Bytes value,
                                                        const TableSchema& table, const Expr& where,
                                                        std::span<AggregateAccumulator> states,
                                                        const json::CancelFlag* cancel);

// Every conjunct of the WHERE is an equality on a distinct column of the
// index scan's prefix or a bound on the key after it, as many as the path
// has.
bool where_covered_by_index_scan(const TableSchema& table, const Expr& where, const AccessPath& path);

std::expected<QueryResult, SqlError> finish_stream_aggregate(const StreamAggregatePlan& plan,
                                                             std::span<const AggregateAccumulator> states,
                                                             const SelectStmt& select, const json::CancelFlag* cancel);

// One fresh accumulator per aggregate, in order; the stream GROUP BY starts
// each group with these too.
std::vector<AggregateAccumulator> initial_states(std::span<const AggregateSpec> aggregates);

}  // namespace roz::sql

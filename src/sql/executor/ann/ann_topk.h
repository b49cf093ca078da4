// ANN top-k: SELECT ... FROM t [WHERE ...] ORDER BY v <->, <#> or <=> q
// LIMIT n [OFFSET m] answered through the ANN index on v, in a read
// snapshot, for a plan `plan_ann_topk` made.
//
// The index comes from the ANN cache only: a query never loads or builds
// one. Without a usable cached index the query is answered by an exact scan
// of the table that ranks rows as a scanning index would (the same
// single-precision distances), and the database's ANN build worker
// (ann_build_worker.h) is asked for the index. A cached index is searched
// for limit + offset hits (and one more, so that every hit at the distance
// of the last one is met) with the pushed equalities as its attribute
// filter; each hit's row is fetched by primary key and tested against the
// residual predicate, and the search is repeated with twice as many hits
// while too few rows pass, or equal distances reach past the hits, and the
// index has more. A statement that reads nothing but the key and leaves no
// residual takes the hits as they are: an index that may serve a snapshot
// holds exactly its rows up to its largest key. Rows added after the index
// was built (keys above its largest row id) are found by an exact scan of
// the table's tail, ranked as the index ranks; a tail of more than 2048
// rows or a quarter of the index is still scanned whole, and the worker is
// asked for a new index. Either scan keeps only the limit + offset best
// rows. Candidates are ordered by distance in IEEE total order (-0 as +0),
// ties by row id. Rows without a distance (a NULL vector; under cosine a
// vector of zeros, which the index holds at distance 1) come after every
// candidate, in key order, when fewer than limit + offset candidates were
// found: the index's own (AnnSearchIndex::unranked_keys), then the tail's.
// OFFSET and LIMIT apply, then the SELECT list is projected.
#pragma once

#include <expected>

#include "core/shared_state.h"
#include "sql/executor/ann/ann_topk_plan.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "txn/read_txn.h"

namespace roz::sql {

// `registry` null: no index is cached, so the exact scan answers.
std::expected<QueryResult, SqlError> execute_ann_topk(const AnnTopkPlan& plan, txn::ReadTxn& txn,
                                                      core::SharedStateRegistry* registry, const TableSchema& table,
                                                      const SelectStmt& select);

}  // namespace roz::sql

// Exact vector top-k: SELECT ... FROM t [WHERE ...] ORDER BY column <->,
// <#> or <=> query LIMIT k [OFFSET m] answered exactly in one pass.
//
// Every row is decoded, filtered by the WHERE and given its distance; the k
// + m nearest rows are kept in a bounded max-heap ordered by (distance,
// sequence), distances compared in IEEE 754 total order (-0.0 as +0.0, a
// NaN after +infinity) and ties broken by the order in which rows met the
// walk, so among equal distances the rows met first are kept and come out
// first. A NULL distance (a NULL vector, a zero vector under the cosine
// distance) sorts last, or first under NULLS FIRST. Memory is bounded by k +
// m rows whatever the table's size. The same code serves a read snapshot
// and the write transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct VectorTopkPlan {
  Expr distance;                // the ORDER BY expression
  std::optional<Expr> filter;   // the WHERE
  std::int64_t limit = 1;       // > 0
  std::int64_t offset = 0;      // >= 0
  bool nulls_first = false;
};

// None when the statement does not have the shape; an error only from
// evaluating LIMIT or OFFSET.
std::expected<std::optional<VectorTopkPlan>, SqlError> plan_vector_topk(const SelectStmt& select,
                                                                        const TableSchema& table);

std::expected<QueryResult, SqlError> execute_vector_topk(const VectorTopkPlan& plan, txn::ReadTxn& txn,
                                                         const TableSchema& table, const SelectStmt& select);
std::expected<QueryResult, SqlError> execute_vector_topk(const VectorTopkPlan& plan, txn::WriteTxn& txn,
                                                         const TableSchema& table, const SelectStmt& select);

}  // namespace roz::sql

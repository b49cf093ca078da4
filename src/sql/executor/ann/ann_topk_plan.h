// Recognising a nearest-neighbour query that an ANN index answers:
// SELECT ... FROM t [WHERE ...] ORDER BY column <->, <#> or <=> query LIMIT
// n [OFFSET m], over a table keyed by one INTEGER (the index's row id), with
// an ANN index of the operator's metric on the column.
//
// Equalities and IN lists on the index's filter columns are pushed into the
// index search as sets of encoded keys; the rest of the WHERE stays a
// residual predicate tested on the rows found. A WHERE of which nothing can
// be pushed leaves the query to the exact top-k, and so do NULLS FIRST, a
// query vector the index cannot search for (outside the stored vector
// rule, vector_rule.h) and a query of zeros under cosine or inner product.
// A query vector of another dimension than the column's is an error, found
// before any index is looked for. The plan is used only in read snapshots.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct FilterKeySet {
  std::uint64_t filter_index = 0;  // position in the plan's filter columns
  // Each allowed value's key encoding under the column's equality rule;
  // empty: no row can match.
  std::unordered_set<std::string> keys;
};

struct AnnTopkPlan {
  std::optional<Expr> residual;
  std::vector<float> query;
  std::vector<std::uint16_t> filter_columns;
  std::vector<FilterKeySet> filter_key_sets;
  std::uint64_t column = 0;
  std::uint64_t limit = 1;
  std::uint64_t offset = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;  // 0 l2, 1 inner product, 2 cosine
};

std::expected<std::optional<AnnTopkPlan>, SqlError> plan_ann_topk(const SelectStmt& select, const TableSchema& table);

// The first ANN index of the metric whose one key is the column.
const IndexDef* find_ann_index(const TableSchema& table, std::uint8_t metric, std::size_t column);

}  // namespace roz::sql

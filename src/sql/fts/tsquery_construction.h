// Building finished query trees and writing them as stored tsqueries.
//
// Every tsquery value is written by `encode_tsquery`, which first runs
// `check_tsquery_limits` (at most 4096 nodes, depth at most 64, every lexeme
// below 65536 bytes), so every stored tsquery decodes again. The limit check
// and the writer walk with explicit stacks and never recurse. Lists of terms
// are joined pairwise into balanced trees, so that long plain queries stay
// within the depth limit (2048 single lexemes fit).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/fts/fts_cancel.h"
#include "sql/fts/tsquery.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

std::expected<void, SqlError> check_tsquery_limits(const TsQueryNode& tree);

using NodeConstructor = TsQueryTree (*)(TsQueryTree left, TsQueryTree right);
TsQueryTree make_and_node(TsQueryTree left, TsQueryTree right);
TsQueryTree make_or_node(TsQueryTree left, TsQueryTree right);

// Joins the trees level by level, two at a time in order, an odd last one
// going up unchanged: five terms give ((t1 & t2) & (t3 & t4)) & t5. Nothing
// for an empty list; the result has passed `check_tsquery_limits`.
std::expected<std::optional<TsQueryTree>, SqlError> reduce_query_nodes(std::vector<TsQueryTree> trees,
                                                                       NodeConstructor constructor);

// The And of one plain lexeme per string; "tsquery would be empty" for none.
std::expected<TsQueryTree, SqlError> build_lexeme_query(const std::vector<std::string>& lexemes);

// The stored bytes of a tree that passes the limits; the flag is read
// before the 1st, 257th ... node written and after the last.
std::expected<std::vector<std::uint8_t>, SqlError> encode_tsquery_bytes(const TsQueryNode& tree,
                                                                        const CancelFlag* cancel);
std::expected<Value, SqlError> encode_tsquery(const TsQueryNode& tree, const CancelFlag* cancel);

// The empty query (see `is_empty_tsquery`).
Value empty_tsquery();

// `left || right` of two stored tsqueries: a query matching what either
// matches, their Or (the other one when one is empty); beyond the limits it
// is refused as any query is.
std::expected<Value, SqlError> tsquery_or(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                          const CancelFlag* cancel);

}  // namespace roz::sql::fts

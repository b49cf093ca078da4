// Full-text SELECTs answered from the full-text index alone, in a read
// snapshot, without reading a table row: two fused strategies the SELECT
// dispatch tries, in this order, before its general path.
//
// Ranked top-k: SELECT of the INTEGER primary key and ts_rank(doc, q) FROM
// one table WHERE doc @@ q' ORDER BY the rank LIMIT n, doc a TSVECTOR column
// with a full-text index, q' a conjunction of plain lexemes and q one whose
// lexemes q' holds. The lexemes' posting lists are intersected from the
// shortest, every row in all of them is scored from the stored positions
// (per query lexeme, repeats counted: the sum of its positions' weights, A 1,
// B 0.4, C 0.2, D 0.1, times 1 + ln(1 + their number), as ts_rank scores
// without normalisation) and the best n are kept in a bounded heap; equal
// scores come in ascending key order.
//
// Index-only search: SELECT of primary-key columns only, WHERE one column @@
// query that the index answers exactly (a conjunction of plain lexemes) or
// through positions (a pure phrase chain), optional ORDER BY primary-key
// columns named in the select list, LIMIT and OFFSET. Keys come from the
// posting lists (Integer values for one INTEGER key, decoded key values
// otherwise) in ascending key order, then are sorted stably and cut; one
// INTEGER key is ordered by the first ORDER BY item and cut before any row
// is built.
//
// A strategy answers (the complete result), fails, or declines (the
// statement has another shape; nothing was read and the next strategy is
// tried). Every declining test except the index-only ORDER BY slot test
// comes before any page is read. A lexeme without entries answers at once
// with the output names and no rows. A tripped token is the cancellation
// error, even for a statement of another shape.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/query_result.h"
#include "sql/fts/tsquery.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

using FusedOutcome = std::expected<std::optional<QueryResult>, SqlError>;

FusedOutcome execute_ranked_fts_topk(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& select);

FusedOutcome index_only_fts_select(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& select);

// The query of column @@ constant: the right operand evaluated without a row
// and decoded; none for another expression, an evaluation error, another
// value type or an undecodable value.
std::optional<fts::TsQueryTree> tsquery_of_match(const Expr& expr);

}  // namespace roz::sql

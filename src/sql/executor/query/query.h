// The query execution entry: a parsed query (its WITH clause, RECURSIVE flag
// and body) run in a transaction, the road every SELECT statement and every
// nested query (CTE bodies, derived tables) takes.
//
// A WITH clause of one trivial CTE is inlined into the body when that cannot
// change the result (cte_inlining.h); otherwise every CTE is materialised
// first, even one the body never reads, so its errors surface. The body is
// then a SELECT (strategy dispatch, select.h) or a set operation whose
// operands, left then right, are run completely before they are combined.
// The bindings made for a query are dropped when it ends; the caller's are
// never changed.
//
// A data-changing body (INSERT, UPDATE or DELETE in a CTE or in query
// position) runs only in a write context that the data-changing statements
// prepared (query_context.h); elsewhere it is refused with "DML CTE bodies
// require an active write transaction".
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/execution_result.h"
#include "sql/executor/query_context.h"
#include "sql/executor/row_set.h"
#include "sql/stmt/query.h"
#include "txn/named_tables.h"
#include "txn/read_txn.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_query(QueryContext& context, const SelectQuery& query,
                                                       const CteBindings& ctes);

std::expected<ExecutionResult, SqlError> execute_query_body(QueryContext& context, const SelectBody& body,
                                                            const CteBindings& ctes);

// The body's rows with the collations derived from it; the empty RowSet for
// a body that yields no rows.
std::expected<RowSet, SqlError> run_cte_body(QueryContext& context, const SelectBody& body, const CteBindings& ctes);

// The table EXPLAIN describes in a read snapshot: none for a name the
// snapshot does not hold; the cancellation error before and after the
// lookup when the snapshot's token is set.
std::expected<std::optional<txn::TableDescriptor>, SqlError> snapshot_table_lookup(txn::ReadTxn& txn,
                                                                                   std::string_view name);

}  // namespace roz::sql

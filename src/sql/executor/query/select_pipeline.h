// The SELECT pipeline: what every source of a SELECT (a table scan, joined
// tables, a CTE, a derived table, a table function, no FROM at all) hands
// its rows to, and what turns them into the statement's result.
//
// Stages, in order: an ORDER BY position past the select list fails before
// any row is read (also over no rows); WHERE drops the rows it rejects (NULL,
// the Integer 0 and false reject; any other value, a Real 0.0 or the text
// 'false' included, keeps the row), unless the source applied it already;
// then one path finishes the statement:
// - window calls in the select list: the window stage, after a grouping
//   pass when the query also groups or aggregates (aggregates become input
//   slots of one row per group);
// - GROUP BY, HAVING, or an aggregate in the select list or ORDER BY: the
//   GROUP BY stage;
// - DISTINCT: projection, then the first occurrence of each output row is
//   kept (its ORDER BY keys computed from the input row where it occurred),
//   then ORDER BY over all kept rows, OFFSET and LIMIT;
// - ORDER BY naming an output column (by position or alias): keys from the
//   input rows, projection, keys filled from the output, a full or bounded
//   sort, OFFSET and LIMIT;
// - otherwise ORDER BY over the input rows (bounded by LIMIT + OFFSET),
//   OFFSET and LIMIT, and projection of the surviving rows only.
// A negative LIMIT keeps nothing, a negative OFFSET skips nothing, and a
// LIMIT or OFFSET that is not an Integer (NULL included) is a type mismatch.
//
// The pipeline consumes its rows in every outcome and keeps no state. The
// context's token is read at entry, every 256 rows of WHERE, after WHERE,
// around DISTINCT, before the plain paths, after the last stage, and inside
// the stages it calls.
#pragma once

#include <expected>
#include <vector>

#include "sql/executor/query/pipeline_context.h"
#include "sql/executor/query_result.h"

namespace roz::sql {

std::expected<QueryResult, SqlError> run_select_pipeline(std::vector<Row> rows, const PipelineContext& context);

}  // namespace roz::sql

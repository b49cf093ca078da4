// Window evaluation: the stage of a SELECT whose select list holds window
// calls (a call with OVER).
//
// The calls are taken out of the select list (window_calls.h) and checked
// before any row is evaluated; their arguments are evaluated once per row
// into flat matrices; calls that share PARTITION BY and ORDER BY over plain
// columns share one sort (window_ordering.h); each call's function
// (window_functions.h) writes one value per row. The values are appended to
// the rows as extra columns, in input order whatever order computed them, and
// the rows go back to the SELECT pipeline with a copy of the statement in
// which every call is the input slot of its column and WHERE, GROUP BY and
// HAVING are gone; the pipeline then orders, cuts and projects them, so the
// result's order is the statement's own ORDER BY. Output columns keep the
// names they have as written. Over no rows the result is the select list's
// column names and no rows, and nothing about the calls but their plans is
// checked.
#pragma once

#include <expected>
#include <vector>

#include "sql/executor/query/pipeline_context.h"
#include "sql/executor/query_result.h"

namespace roz::sql {

// Consumes `rows`; `run_pipeline` finishes the widened rows.
std::expected<QueryResult, SqlError> evaluate_windows(std::vector<Row> rows, const PipelineContext& context,
                                                      const PipelineRunner& run_pipeline);

}  // namespace roz::sql

// PipelineContext: what the SELECT pipeline knows about the rows it finishes,
// borrowed by the stages it hands them to (grouping, window evaluation), and
// the callable by which a stage hands rows back to the pipeline.
//
// The context owns nothing. `row_width` is the number of values in every
// input row: the input columns plus any values a caller appended (hoisted
// subquery slots, aggregate results, window results); a stage that appends
// values passes a context with a wider row. `subquery_evaluator` answers the
// input slots of hoisted subqueries and is passed unchanged to every
// evaluation; `session_zone` is the statement's evaluation setting.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "sql/datetime/time_zone.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct PipelineContext {
  std::span<const ColumnDef> input_columns;
  const SelectStmt& stmt;
  std::size_t row_width = 0;
  const json::CancelFlag* cancel = nullptr;
  const SlotSource* subquery_evaluator = nullptr;
  const TimeZone* session_zone = nullptr;
  // The rows already passed WHERE (a scan applied it, or a stage did).
  bool where_applied = false;
  // The rows already come in the ORDER BY's order (an index walk read them
  // so): only OFFSET and LIMIT cut them. Plain SELECTs only (no grouping,
  // DISTINCT or window).
  bool ordered = false;
  // With `ordered`: the walk also dropped the rows OFFSET skips.
  bool offset_applied = false;
  // The resolver of `input_columns`, when the caller keeps one (a table's):
  // the projection then builds none.
  const ColumnResolver* input_resolver = nullptr;
};

// The pipeline itself, for stages that finish a statement by handing rows
// back to it; consumes the rows.
using PipelineRunner = std::function<std::expected<QueryResult, SqlError>(std::vector<Row>, const PipelineContext&)>;

}  // namespace roz::sql

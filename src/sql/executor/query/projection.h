// Output projection: the last stage of a SELECT, turning the rows the earlier
// stages produced into one value per select-list column, and naming the
// result columns.
//
// Three ways, tried in this order: the rows pass through unchanged when the
// select list is `*` or names exactly the input columns in order (hidden
// trailing values, such as the slots of hoisted subqueries, are cut off);
// values are moved out of the input rows when every item is a plain column
// reference and no value is wanted twice; otherwise every output column is
// evaluated (an expression) or copied (a wildcard column) for every row. A
// name that does not resolve only rules out the moving path; the evaluating
// path reports it, and only when there is a row. Output names are the alias,
// else the SQL text of the expression, and for a wildcard the input column
// names; they may repeat. Grouped queries do not pass through here.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// Consumes `rows`; `input_columns` describe them (a column's `position` is
// its slot in the row). `hook` answers the slots of hoisted subqueries.
// `resolver`, when given, is the resolver of `input_columns`.
std::expected<QueryResult, SqlError> project_rows(std::vector<Row> rows, std::span<const ColumnDef> input_columns,
                                                  std::span<const SelectColumn> select_list,
                                                  const json::CancelFlag* token, const SlotSource* hook,
                                                  const ColumnResolver* resolver = nullptr);

// The alias a rewritten select item keeps so that it is named as written:
// the alias; else the SQL text of the expression as written, unless the
// rewritten expression renders the same (then nothing is needed).
std::optional<std::string> select_item_output_name(const std::optional<std::string>& alias, const Expr& written,
                                                   const Expr& rewritten);

}  // namespace roz::sql

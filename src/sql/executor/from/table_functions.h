// Table functions in FROM: a function call (or JSON_TABLE) as the first FROM
// item, materialised before anything else looks at the statement.
//
// The function's rows become a relation with binary collations, bound as the
// hidden CTE "__kestrix_from_0" in a copy of the bindings, and the statement
// is rewritten to read that name under the item's alias (the lower-cased
// function name without one), so WHERE, joins, grouping and ordering work
// as over any CTE. Arguments are constants, evaluated over an empty row.
// Recognised: the set-returning JSON functions (set_returning_functions.h),
// and JSONB_POPULATE_RECORD / JSONB_POPULATE_RECORDSET (NULL::table, a
// document), which turn JSON objects into rows shaped like the table:
// members matched to columns by their stored names, case-sensitively,
// missing members and JSON null NULL, strings to TEXT as they are,
// documents to JSON and JSONB columns, other values cast to the column's
// type (a number by its text, as an integer when it is one, else a finite
// real, else NULL); no default, constraint or generated column applies. An
// unknown name with arguments is refused; without arguments it names a
// table.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/from/named_sources.h"
#include "sql/json/json_value.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// None when the first FROM item is neither a function call nor JSON_TABLE.
std::expected<std::optional<DerivedSources>, SqlError> execute_table_function(const SchemaCache& schema,
                                                                              const SelectStmt& stmt,
                                                                              const CteBindings& ctes,
                                                                              const json::CancelFlag* cancel);

// The column names a table function yields, learnt without a document.
std::expected<std::vector<std::string>, SqlError> table_function_columns(const SchemaCache& schema,
                                                                         std::string_view name,
                                                                         std::span<const Expr> args,
                                                                         const json::CancelFlag* cancel);

std::expected<Row, SqlError> populate_record_row(const json::JsonObject& object, const TableSchema& table,
                                                 const json::CancelFlag* cancel);

}  // namespace roz::sql

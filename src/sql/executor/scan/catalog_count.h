// COUNT(*) from the catalog: SELECT COUNT(*) FROM t answered from the entry
// count the B-tree keeps in the table's descriptor, without reading a row.
//
// It applies to a select list of exactly COUNT(*) (named by its alias, else
// "COUNT(*)") with no WHERE, GROUP BY or HAVING; OFFSET and LIMIT then apply
// to the one row. A read snapshot counts the table as of its snapshot, the
// write transaction with its own changes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "sql/executor/query_context.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// Whether the select list is exactly COUNT(*), with no GROUP BY or HAVING
// (the WHERE is not looked at).
bool selects_only_count_star(const SelectStmt& stmt);

// The result of such a statement over `count` rows, OFFSET and LIMIT
// applied to its one row.
std::expected<QueryResult, SqlError> count_star_result(const SelectStmt& stmt, std::uint64_t count,
                                                       const json::CancelFlag* token);

// None when the statement does not qualify.
std::expected<std::optional<QueryResult>, SqlError> count_star_from_catalog(QueryContext& context,
                                                                            const SelectStmt& stmt,
                                                                            const TableSchema& table);

}  // namespace roz::sql

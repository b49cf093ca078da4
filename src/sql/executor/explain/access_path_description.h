// The EXPLAIN line of one table read: whether the table is scanned or
// searched, and for a search which key or index and which conditions.
//
// "SCAN TABLE t" for a full scan, "SEARCH TABLE t USING PRIMARY KEY (id =
// 5)", "... USING PRIMARY KEY PREFIX (a = 1)", "... USING PRIMARY KEY RANGE
// (id >= 3, id <= 9)", "... USING INDEX ix (a = ?, b > ?)" and "... USING
// INVERTED INDEX"; an alias other than the table name (ignoring ASCII case)
// adds " AS alias", and a known row count " rows=N" to a scan or " of N
// rows" to a search. Primary-key searches show their constants as SQL
// literals; index searches show "?". Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/planner/access_path.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

std::string describe_access_path(std::string_view table_name, const std::optional<std::string>& alias,
                                 const AccessPath& path, const TableSchema& table,
                                 std::optional<std::uint64_t> row_count);

// 2.5, 'O'Brien' (quotes not doubled), DATE '2024-01-31', BLOB, VECTOR(3),
// JSONB '<binary>'.
std::string sql_literal(const Value& value);

// The table's declared name when the schema knows it, else the name as given.
std::string display_table_name(const SchemaCache& schema, std::string_view name);

// One "SUBQUERY" line per subquery in the WHERE, the HAVING and the
// expression items of the select list.
void explain_subquery_lines(const SelectStmt& select, std::vector<std::string>& lines);

}  // namespace roz::sql

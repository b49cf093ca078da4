// The single-table SELECT that a cached plan compiles once: one table
// filtered by a WHERE and projected, as a point read by the full primary key
// (its values from literals and parameters) or a scan whose access path is
// chosen anew at each execution; and the test whether an index scan can
// produce every needed column from its keys alone (a covering index).
//
// Compiling never fails: anything it cannot handle (joins, grouping,
// ordering, a view, a VIRTUAL column, a list that does not compile) gives no
// plan, and the statement runs the general path, which reports any error.
// A plan owns copies of the table and the WHERE and is shared read-only by
// every execution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sql/planner/access_path.h"
#include "sql/planner/plan_analysis.h"
#include "sql/planner/projection.h"
#include "sql/schema/schema_cache.h"

namespace roz::sql {

struct SingleTablePlan {
  struct Scan {
    Projection projection;
    Expr where_expr;
    TableSchema table;
    std::vector<std::string> output_columns;
    // Every column the projection and the WHERE read, ascending.
    std::vector<std::size_t> needed_columns;
    std::optional<RowDecodePlan> decode_plan;
  };
  struct PointRead {
    Projection projection;
    Expr where_expr;
    std::string table_name;
    TableSchema table;
    std::vector<std::string> output_columns;
    std::optional<RowDecodePlan> decode_plan;
    std::vector<KeySource> key_sources;  // primary-key order
  };
  std::variant<Scan, PointRead> node;
};

std::optional<SingleTablePlan> compile_single_table_select(const SchemaCache& schema, const SelectStmt& select);

// One literal or parameter per primary-key column when the WHERE is nothing
// but one equality per key column.
std::optional<std::vector<KeySource>> extract_key_sources(const Expr& where, const TableSchema& table);

// Table column -> position among the index's keys, when an index scan reads
// every needed column from its entries (key columns of the table included).
std::optional<std::map<std::size_t, std::size_t>> covering_index_map(const TableSchema& table,
                                                                      const AccessPath& path,
                                                                      std::span<const std::size_t> needed_columns);

// The table-wide row a covering index entry gives: the columns of `slots`
// from the entry's key and the primary key from its key, or from its value
// for a unique index entry that holds one; the other columns are NULL.
std::expected<Row, SqlError> covering_entry_row(const TableSchema& table, const std::map<std::size_t, std::size_t>& slots,
                                                std::size_t index_columns, bool unique,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> value);

// Whether EXPLAIN prints " COVERING" after the access line of `select`.
bool explain_is_covering(const SchemaCache& schema, const SelectStmt& select);

}  // namespace roz::sql

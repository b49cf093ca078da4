// Nested queries and named sources: how a FROM name becomes rows, how the
// derived tables of a FROM clause become CTE bindings under hidden names,
// and the executor objects through which nested queries (derived tables,
// views, subqueries) run in the statement's own transaction.
//
// A FROM name is a catalog table (scanned whole), else a view (materialised),
// else a system table; user tables and views shadow system tables of the
// same name. A derived table is run once and bound as "__kestrix_from_{}"
// (0 for the FROM item, n for the n-th JOIN clause), and the statement is
// rewritten to read that name under the derived table's alias, so it is read
// like any CTE. Every operation has the read and the write form of the
// context it is given; bindings are copied, never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/from/relation_sources.h"
#include "sql/executor/query_context.h"
#include "sql/executor/query_result.h"
#include "sql/executor/row_set.h"
#include "sql/stmt/query.h"
#include "sql/system_tables/system_table.h"

namespace roz::sql {

// "__kestrix_from_{index}".
std::string hidden_source_name(std::size_t index);

// A query body run to its column names and rows; a body that yields no rows
// fails with Plan "expected Query result".
std::expected<QueryResult, SqlError> run_query_body(QueryContext& context, const SelectQuery& query,
                                                    const CteBindings& ctes);

// A SELECT run to a RowSet carrying its derived output collations.
std::expected<RowSet, SqlError> run_select_query(QueryContext& context, const SelectStmt& stmt,
                                                 const CteBindings& ctes);

// What subqueries and sources are evaluated through: a SELECT run in the
// context's transaction under the bindings it was made with. The context and
// bindings must outlive it.
class SelectExecutor {
 public:
  SelectExecutor(QueryContext& context, const CteBindings& ctes) : context_(context), ctes_(ctes) {}
  std::expected<RowSet, SqlError> operator()(const SelectStmt& stmt) const {
    return run_select_query(context_, stmt, ctes_);
  }
  QueryContext& context() const { return context_; }
  const CteBindings& ctes() const { return ctes_; }

 private:
  QueryContext& context_;
  const CteBindings& ctes_;
};

// The table, view or system table of that name with all its rows; the
// TableSchema of a view or system table describes its result columns.
std::expected<RelationRows, SqlError> resolve_named_source(QueryContext& context, std::string_view name);

// None when a catalog table or view has the name.
const SystemTableEntry* system_table_for_name(std::string_view name, const SchemaCache& schema);

struct DerivedSources {
  SelectStmt stmt;
  CteBindings ctes;
};

// Every derived table of the FROM and JOIN clauses run and bound.
std::expected<DerivedSources, SqlError> materialize_from_subqueries(QueryContext& context, const SelectStmt& stmt,
                                                                    const CteBindings& ctes);

// Exactly `expected` bytes, binary where the columns cannot be derived.
std::vector<std::uint8_t> select_output_collations(const SchemaCache& schema, const CteBindings& ctes,
                                                   const SelectQuery& query, std::size_t expected);

// The alias as written when given, else the name lower-cased.
std::string alias_or_lower_name(const std::optional<std::string>& alias, std::string_view name);

// Whether some bound CTE name equals `name` ignoring ASCII case.
bool contains_name_ignore_case(const CteBindings& ctes, std::string_view name);

// A ColumnNotFound of a bare name that names one of the statement's FROM
// items (a table, an alias, a derived table) reads the item's whole row:
// Unsupported "whole-row reference ...". Any other error as it is.
SqlError name_whole_row_reference(SqlError error, const SelectStmt& stmt);

}  // namespace roz::sql

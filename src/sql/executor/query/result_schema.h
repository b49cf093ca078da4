// Result schemas: the columns and collations a query will produce, derived
// from its text and the catalog without running it, and the small
// conversions between materialised results, table schemas and qualified
// source columns.
//
// A value does not carry the collation of the column it came from, so every
// time a query result is materialised as a RowSet (a CTE, a derived table, a
// subquery, a set operation's operands) its collations are derived here
// from the query and the catalog, and later de-duplication, grouping and
// ordering compare text under them. The derivation never fails a query: a
// body whose columns cannot be derived (a table function, JSON_TABLE, an
// unknown table, more than 65535 columns) derives nothing, and its
// collations are all binary. A view is derived from its stored query (under
// the names it declares), so its collations reach the queries that read it. Derived columns carry names and collations
// only; their types are `Null`.
//
// Result columns (as opposed to stored ones) have no DEFAULT, CHECK or
// GENERATED part, are never primary-key columns, and are numbered by their
// index in the list being built. Source columns are named by the source's
// lower-cased binding name, a full stop and the column name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/execution_result.h"
#include "sql/executor/row_set.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// A rows result keeps its columns and rows (moved), with the collations
// derived from `select`; any other result is the empty RowSet.
RowSet row_set_from_result(const SchemaCache& schema, const CteBindings& ctes, const SelectStmt& select,
                           ExecutionResult result);

// Absent when the columns cannot be derived.
std::optional<std::vector<ColumnDef>> derive_body_columns(const SelectBody& body, const SchemaCache& schema,
                                                          const CteBindings& ctes);
std::optional<std::vector<ColumnDef>> derive_select_columns(const SelectStmt& select, const SchemaCache& schema,
                                                            const CteBindings& ctes);
// A view's columns: its query's, under the names it declares.
std::optional<std::vector<ColumnDef>> derive_view_columns(const ViewDef& view, const SchemaCache& schema);
// With the WITH clause: each derivable CTE bound as an empty relation in a
// copy of the bindings before the body is derived.
std::optional<std::vector<ColumnDef>> derive_query_columns(const SelectQuery& query, const SchemaCache& schema,
                                                           const CteBindings& ctes);
// The columns of one FROM source (a derived table when `derived` is given,
// else a CTE or table named `table_name`), qualified by `alias`.
std::optional<std::vector<ColumnDef>> derive_source_columns(const SchemaCache& schema, const CteBindings& ctes,
                                                            const DerivedTable* derived, std::string_view table_name,
                                                            std::string_view alias);

// Exactly `column_count` bytes: the derived collations, or all binary when
// the derivation fails or gives another number of columns.
std::vector<std::uint8_t> query_output_collations(const SelectBody& body, const SchemaCache& schema,
                                                  const CteBindings& ctes, std::size_t column_count);
std::vector<std::uint8_t> query_output_collations(const SelectStmt& select, const SchemaCache& schema,
                                                  const CteBindings& ctes, std::size_t column_count);

// A schema without key, indexes or constraints over result columns named as
// given; a byte missing from `collations` is binary. More than 65535
// columns fail with "schema exceeds 65535 logical columns".
std::expected<TableSchema, SqlError> table_schema_from_result_columns(std::string name,
                                                                      std::span<const std::string> columns,
                                                                      std::span<const std::uint8_t> collations);

// The stored table a user-visible name stands for (a TEMP table's alias),
// else the name unchanged.
std::string resolve_alias(const SchemaCache& schema, std::string_view name);

// Appends the table's columns named "alias.column", the alias lower-cased.
void append_qualified_columns(std::vector<ColumnDef>& out, std::string_view alias, const TableSchema& table);

}  // namespace roz::sql

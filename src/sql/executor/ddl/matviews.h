// Materialised views: a stored SELECT whose result is kept in an ordinary
// table of the same (lower-cased) name, its backing table, changed only by
// CREATE and REFRESH MATERIALIZED VIEW.
//
// The backing table's columns are the result's columns, named as a derived
// source names them (derived_column_names.h): the type of each is
// the one that holds all its non-NULL values (the same kind, or REAL for
// INTEGER and REAL together; other kinds together are "type mismatch"; TEXT
// when there is no value), and the rows are stored converted to it. REFRESH
// applies the same rule to the new result: a column whose values now need
// another type takes it (a column without values keeps its type), and the
// new schema is stored with the rows. The collation is
// the query's output collation (INTERVAL always under the interval rule);
// the first column is the primary key and NOT NULL, so two result rows with
// equal first values cannot be stored ("duplicate primary key"). Its rows go
// straight into the B-tree and its indexes: no trigger, CHECK or foreign-key
// processing of the DML path applies. DML naming a materialised view is
// refused by the DML executors.
//
// CREATE runs the query in the write transaction (also WITH NO DATA, which
// only skips the loading), and refuses a volatile call in the select list,
// WHERE, GROUP BY, HAVING or ORDER BY. A plain REFRESH empties the backing
// table and its index tables and loads the new result; REFRESH ...
// CONCURRENTLY (populated views with a UNIQUE index only) writes just the
// difference by key (matview_diff.h). Both re-check the foreign keys of
// tables that reference the backing table. CREATE and REFRESH each run under
// a savepoint of the write transaction and a snapshot of the schema cache:
// a failure leaves both as they were.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/schema/catalog_objects.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_create_matview(DdlContext& ctx, const CreateMatviewStmt& stmt);
// Inside the write transaction; with `concurrently` the keyed diff.
std::expected<ExecutionResult, SqlError> execute_refresh_matview(DdlContext& ctx, const RefreshMatviewStmt& stmt);

// The refusal of INSERT, UPDATE, DELETE and TRUNCATE naming a materialised
// view (`CannotModifyView`), with the name as written.
SqlError matview_is_read_only(std::string_view written);

// `Unsupported` "non-deterministic function '{}' in matview definition" for
// a volatile call in the select list, WHERE, GROUP BY, HAVING or ORDER BY of
// each SELECT of the body, reached through operators, function arguments,
// FILTER, CASE and COALESCE; "matview body must be a SELECT statement" for
// a data-changing body.
std::expected<void, SqlError> check_matview_body_deterministic(const SelectBody& body);

// The backing table's columns for a result (see above); `DuplicateColumn`
// for two names equal in lower case, naming the later one as written.
// Converts the values of result rows to the backing table's column types
// (see above), or refuses them.
std::expected<void, SqlError> fit_matview_rows(const TableSchema& backing, std::span<Row> rows);
// The backing table with the column types a new result needs; none when
// they are the ones it has.
std::expected<std::optional<TableSchema>, SqlError> retyped_backing(const TableSchema& backing,
                                                                    std::span<const Row> rows);

std::expected<std::vector<ColumnDef>, SqlError> build_matview_columns(std::span<const std::string> names,
                                                                      std::span<const Row> rows,
                                                                      std::span<const std::uint8_t> collations);

// The key value of one result row, after the row checks: "materialized
// view row width changed" (`InvalidValue`), "matview row has no columns"
// (`Unsupported`), and the NOT NULL text for a NULL first value.
std::expected<const Value*, SqlError> matview_row_key(std::size_t width, std::span<const Value> row);

// `InvalidValue` for more than 65535, then more than 32768 result columns
// (the first one is the key, outside the stored row).
std::expected<void, SqlError> check_matview_width(std::size_t columns);

// Stores one checked row under its key bytes, with its index entries; with
// `must_be_new` a key already stored is `DuplicateKey`.
struct MatviewRowScratch {
  std::vector<Value> slots;
  std::vector<std::uint8_t> value;
};
std::expected<void, SqlError> store_matview_row(txn::WriteTxn& txn, const TableSchema& backing,
                                                std::span<const std::uint8_t> key, const Row& row, bool must_be_new,
                                                MatviewRowScratch& scratch);

// Stores rows and their index entries in an empty backing table;
// `DuplicateKey` for a second row of one key.
std::expected<void, SqlError> load_matview_rows(txn::WriteTxn& txn, const TableSchema& backing,
                                                std::span<const Row> rows);

// Re-checks the rows of every table whose foreign keys reference the
// backing table, after a refresh removed or changed rows of it.
std::expected<void, SqlError> recheck_referencing_foreign_keys(DdlContext& ctx, const TableSchema& backing);

// The stored query of a view, parsed and checked: "stored matview body is
// not SELECT", the determinism check, parse errors.
std::expected<SelectQuery, SqlError> parse_matview_query(const MatviewDef& view);

// The rows a refresh loads: a result that is not a row set fails with
// "view query did not return results" (a refresh never empties a view for
// want of rows), then the width check.
std::expected<std::vector<Row>, SqlError> refresh_rows(ExecutionResult result);

// What REFRESH ... CONCURRENTLY requires, in both of its phases: a
// populated view whose backing table exists and has a UNIQUE index. `shown`
// is the name as written.
std::expected<const TableSchema*, SqlError> check_concurrent_refresh(const SchemaCache& cache, const MatviewDef& view,
                                                                     const std::string& shown);

// The write phase of the concurrent refresh outside a transaction, in its
// own new write transaction: the view and its backing table must still
// encode to the bytes the snapshot phase read ("materialized view
// definition changed during concurrent refresh" otherwise, an index added
// in between included); then the keyed diff with the snapshot's rows, all
// or nothing. The caller commits.
struct PreparedMatviewRefresh {
  std::string shown_name;                   // as written
  std::vector<std::uint8_t> view_entry;     // the view's `_matviews` value in the snapshot
  std::vector<std::uint8_t> backing_entry;  // its backing table's `_schema` value in the snapshot
  std::vector<Row> rows;
};
std::expected<void, SqlError> apply_concurrent_refresh(DdlContext& ctx, const PreparedMatviewRefresh& prepared);

}  // namespace roz::sql

// Decoding stored table rows through a plan, with the DEFAULT of columns a
// row is too old to hold and the VIRTUAL generated columns computed on read.
//
// A stored row is the primary key in the key encoding plus the encoded row
// of the other columns, each in its physical slot. A `RowDecodePlan` is
// compiled once per table and set of wanted columns: which key parts and
// which slots to read, which DEFAULTs to supply when a row predates its
// column (its stored column count does not reach the slot), and which VIRTUAL
// columns to compute. Wanting a VIRTUAL column wants its inputs too,
// transitively. Rows are table-wide: a column's value goes to its position.
// A plan is immutable after it is built and may be shared by parallel scans.
//
// Generation expressions of the forms column * k, k * column, (column * k)
// + c, (k * column) + c and column + column are recognised once per plan and
// computed in checked 64-bit arithmetic when their inputs are INTEGERs,
// without the evaluator; every other input (NULL included) evaluates the
// expression. Computed and default values are coerced to the column's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/expr.h"
#include "sql/types/value.h"

namespace roz::sql {

// The recognised shape of a generation expression over one table's columns.
struct ColumnExprPattern {
  enum class Kind : std::uint8_t { Unmatched = 0, Scaled = 1, Sum = 2 };
  Kind kind = Kind::Unmatched;
  std::size_t column = 0;  // Scaled: the column; Sum: the first column
  std::size_t other = 0;   // Sum: the second column
  std::int64_t multiplier = 0;
  std::int64_t addend = 0;
};

// Columns match by name ignoring ASCII case, qualifiers ignored, the first
// matching column winning; k and c must be INTEGER literals.
ColumnExprPattern match_column_expr_pattern(const Expr& expr, const TableSchema& table);

// The positions of the columns `expr` reads, ascending and distinct; names
// match exactly (a bare name also matches a column named "q.name"), and
// subqueries are not entered.
std::vector<std::size_t> referenced_columns_sorted(const Expr& expr, std::span<const ColumnDef> columns);

struct KeyPart {
  std::size_t key_index;
  std::size_t position;
};

struct SlotDefault {
  std::uint16_t slot;
  std::size_t position;
  ExprPtr default_expr;
  std::string name;
  DataType data_type;
  bool nullable;
};

struct VirtualColumn {
  std::size_t position;
  DataType data_type;
  bool nullable;
  ColumnExprPattern pattern;
  ExprPtr generated_expr;
};

struct RowDecodePlan {
  std::vector<KeyPart> key_parts;
  std::vector<std::uint16_t> value_slots;  // ascending
  std::vector<std::size_t> value_positions;
  std::vector<KeyPart> skipped_key_parts;
  std::vector<std::uint16_t> skipped_slots;
  std::vector<std::size_t> skipped_positions;
  std::vector<SlotDefault> defaults;
  std::vector<SlotDefault> skipped_defaults;
  std::vector<VirtualColumn> virtual_columns;  // ascending positions
  std::shared_ptr<const ColumnResolver> resolver;
  std::vector<std::size_t> needed;  // ascending, distinct
  std::size_t column_count = 0;
  std::size_t key_part_count = 0;
  bool strict = false;

  // A wanted position outside the table, or a VIRTUAL column without its
  // expression, is an internal fault (no schema record holds one).
  static std::expected<RowDecodePlan, SqlError> create(const TableSchema& table, std::span<const std::size_t> wanted);

  // Drops every entry of a column in `excluded` (ascending) from the parts
  // the plan decodes; the skipped lists stay.
  void exclude_columns(std::span<const std::size_t> excluded);

  // Decodes into the reusable `row`: a row of `column_count` values has only
  // the needed positions reset to NULL; any other row is refilled with
  // `column_count` NULLs.
  std::expected<void, SqlError> decode_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                           Row& row, const json::CancelFlag* cancel) const;
};

// Fills the plan's positions of `out` (table-wide, already sized) from the
// key and the stored row. On error `out` is partly filled.
std::expected<void, SqlError> decode_row_with_plan(const RowDecodePlan& plan, std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> value, std::span<Value> out,
                                                   const json::CancelFlag* cancel);

// An expression that reads no row, under no session zone and no parameters.
std::expected<Value, SqlError> evaluate_standalone(const Expr& expr, const json::CancelFlag* cancel);

// The DEFAULT of one column for one row, coerced to its type; NULL into a
// NOT NULL column is `NotNullViolation`.
std::expected<Value, SqlError> eval_column_default(const Expr& expr, DataType type, bool nullable,
                                                   std::string_view name, bool strict,
                                                   const json::CancelFlag* cancel);

// A generated column's value over `row` (table-wide), by its pattern when the
// inputs are INTEGERs, else by evaluating the expression.
std::expected<Value, SqlError> eval_compiled_generated(const ColumnExprPattern& pattern, const Expr& expr,
                                                       std::span<const Value> row, const ColumnResolver& resolver,
                                                       const json::CancelFlag* cancel);

// A VIRTUAL column's computed value made storable: NULL into a NOT NULL
// column is `InvalidValue` "VIRTUAL generated column at position {} produced
// NULL but is NOT NULL"; anything else is coerced to the column's type.
std::expected<Value, SqlError> fit_virtual_value(Value value, std::size_t position, DataType type, bool nullable,
                                                 bool strict);

// One step of the comparison scan of a concurrent materialised-view refresh.
struct RefreshCompareContext {
  struct Change {
    std::vector<std::uint8_t> key;
    Row stored;
    std::optional<Row> fresh;  // absent: the row is to be deleted
  };
  // The view's newly computed rows by encoded key; what is left after the
  // scan is to be inserted.
  std::map<std::vector<std::uint8_t>, Row> fresh_rows;
  std::vector<Change> changes;
  std::optional<SqlError> error;
};

// Compares one stored row (its first key value followed by its stored
// columns) with the fresh row of the same key; returns whether the scan goes
// on (false after a decoding error, which is kept in the context).
bool refresh_compare_stored_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                RefreshCompareContext& context);

}  // namespace roz::sql

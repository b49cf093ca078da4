// Column plans of an UPDATE that rewrites stored rows without decoding them
// whole: which stored columns the SET expressions read, and the STORED
// generated columns to recompute with the columns they read.
//
// A `ColumnDecodePlan` lists (position, slot) pairs: the column's index in
// the table and its physical slot in the stored value. It never holds a key
// column (the caller takes those from the key), a column twice, or a column
// the caller fills itself. The builders decline (no plan) on anything the
// rewrite cannot serve: a subquery, a qualified or positional column, an
// aggregate form, a VIRTUAL generated column, a name the table lacks. The
// caller then takes the general UPDATE path, so a decline is never an error.
//
// Plans borrow the expressions and column definitions of the `TableSchema`
// they were built from and are valid while it lives; they are read-only
// once built. The per-row operations write only the scratch row they are
// given (one value per table column).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/encoding/row_edit.h"
#include "sql/eval/column_resolver.h"
#include "sql/executor/dml/insert_column_usage.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct ColumnSlot {
  std::size_t position = 0;
  std::uint16_t slot = 0;
};
using ColumnDecodePlan = std::vector<ColumnSlot>;

// Appends the lower-cased names of the plain columns `expr` reads (repeats
// kept); false when the rewrite cannot evaluate it over one stored row.
bool collect_simple_column_refs(const Expr& expr, std::vector<std::string>& names);

// The stored columns behind `names`, leaving out key columns, `excluded`
// positions and repeats; none when a name is unknown, a VIRTUAL column or
// not in the stored layout.
std::optional<ColumnDecodePlan> build_column_decode_plan(const TableSchema& table, std::span<const std::string> names,
                                                         std::span<const std::size_t> excluded);

// What the SET expressions read besides the assigned columns.
std::optional<ColumnDecodePlan> plan_assignment_reads(const TableSchema& table, std::span<const Assignment> assignments,
                                                      std::span<const std::size_t> assigned);

// The STORED generated columns in column order, and the stored columns
// they read that the statement does not assign.
struct StoredGeneratedPlan {
  std::vector<GeneratedColumnStep> steps;
  ColumnDecodePlan inputs;
};

std::optional<StoredGeneratedPlan> plan_stored_generated_columns(const TableSchema& table,
                                                                 std::span<const std::size_t> assigned);

// The plan's columns of the row under rewrite into `row`; a column the
// stored row is too old to hold reads as NULL.
std::expected<void, SqlError> decode_view_columns_into_row(EditableRow& stored, const ColumnDecodePlan& plan,
                                                           Row& row);

// A non-NULL value converted to the column's type; NULL stays NULL (the
// caller checks NOT NULL once the whole new row is known).
std::expected<Value, SqlError> coerce_assigned_value(const Expr& source, Value value, const ColumnDef& column,
                                                     bool strict);

// Every step's value over `row` (which must hold the new values of the
// assigned columns and the plan's inputs), stored into `row` in column
// order, each step seeing the ones before it.
std::expected<void, SqlError> recompute_stored_generated_columns(const TableSchema& table, Row& row,
                                                                 std::span<const GeneratedColumnStep> steps,
                                                                 const ColumnResolver& resolver,
                                                                 const json::CancelFlag* cancel);

}  // namespace roz::sql

// Column-usage analysis of an INSERT: which generated columns a statement
// computes for each row before it is written, which VIRTUAL columns only
// after the write, and which columns take their DEFAULT.
//
// A VIRTUAL column is not stored; an INSERT computes it only when something
// reads it. Before the write: NOT NULL, CHECK constraints, foreign keys,
// index keys and partial-index predicates, and BEFORE row triggers (which see
// the whole row). After it: RETURNING and AFTER triggers. A column is in at
// most one of the two lists. The analysis runs once per statement (or per
// cached plan), never per row; a table without VIRTUAL columns costs one flag
// test. Names inside subqueries are matched against the analysed table
// whichever table they belong to, so the lists may hold columns that are not
// really read, never miss one that is. Results borrow from the schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/eval/decode_plan.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/dml.h"

namespace roz::sql {

struct VirtualColumnNeeds {
  std::vector<std::size_t> before;  // column order
  std::vector<std::size_t> after;   // column order
};

// One flag per column of `table`.
struct ColumnMarks {
  const TableSchema& table;
  std::vector<bool> flags;

  explicit ColumnMarks(const TableSchema& t) : table(t), flags(t.columns().size(), false) {}
  void mark(std::string_view name);
  void mark_all() { flags.assign(flags.size(), true); }
};

// Marks every column of the table that the expression names, subqueries
// included; qualifiers are ignored.
void mark_column_refs(const Expr& expr, ColumnMarks& marks);
// The same, except that old.x marks nothing.
void mark_new_row_refs(const Expr& expr, ColumnMarks& marks);

// A position outside the table (no schema record holds one) is an
// internal-fault error.
std::expected<VirtualColumnNeeds, SqlError> analyze_virtual_column_needs(const SchemaCache& schema,
                                                                         const TableSchema& table,
                                                                         const InsertStmt& stmt);

struct GeneratedColumnStep {
  const Expr* expr;  // the column's generation expression
  std::uint16_t position;
  ColumnExprPattern pattern;
};

// Every STORED generated column, and the VIRTUAL ones whose position is in
// `virtual_positions`, in column order.
std::expected<std::vector<GeneratedColumnStep>, SqlError> collect_generated_columns_to_compute(
    const TableSchema& table, std::span<const std::size_t> virtual_positions);

struct DefaultedColumn {
  std::uint16_t position;
  const ColumnDef* column;
};

// The columns with a DEFAULT that `supplied` does not name, in column order.
std::vector<DefaultedColumn> collect_defaulted_columns(std::span<const ColumnDef> columns,
                                                       std::span<const std::size_t> supplied);

}  // namespace roz::sql

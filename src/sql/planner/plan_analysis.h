// Inspections of a parsed statement that the cached-plan builders share:
// the primary-key lookup a WHERE fixes with literals and parameters, the
// bounds it puts on one column, the columns a select list names, and
// whether a statement depends on the clock or the session time zone.
//
// Pure functions of the statement and the table; none reads data or fails:
// an ineligible statement gives none or false and runs the general path.
// A `KeySource` is fixed when a plan is built and read at each execution:
// a literal, or parameter $n of the running statement.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/stmt/statement.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct KeySource {
  std::variant<Value, std::uint64_t> source;  // a literal, or the parameter number (from 1)
  bool untyped = false;                       // the literal is an untyped string constant

  // The literal, or $n of `params`; ParameterCountMismatch when n is beyond them.
  std::expected<Value, SqlError> resolve(std::span<const Value> params) const;
  // `resolve`, with an untyped string constant read as the key column's
  // type when that is INTEGER, REAL, BOOLEAN, JSON or JSONB (the cast's
  // error when it does not read).
  std::expected<Value, SqlError> resolve_for(std::span<const Value> params, DataType key_type) const;

  static KeySource of_literal(const Expr::Literal& literal) {
    return KeySource{literal.value, literal.untyped && literal.value.kind() == ValueKind::Text};
  }
};

struct ColumnBound {
  BinOp op = BinOp::Lt;  // column OP bound
  KeySource bound;
};

// Whether another source of the statement has a column of this name (ASCII
// case ignored); such a bare name does not belong to the table.
using OtherSourcesHave = std::function<bool(std::string_view column)>;

// Every primary-key column fixed by column = literal / parameter among the
// WHERE's conjuncts (met right operand first; the first met keeps its slot).
std::optional<std::vector<KeySource>> extract_pk_key_sources(const TableSchema& table, std::string_view binding,
                                                             const Expr& where, const OtherSourcesHave& other);

// The position within the primary key of the column `reference` names.
std::optional<std::size_t> resolve_pk_component(const TableSchema& table, std::string_view binding,
                                                const Expr& reference, const OtherSourcesHave& other);

// Every conjunct is column OP literal / parameter with a range operator.
std::optional<std::vector<ColumnBound>> collect_range_bounds(const Expr& where, std::string_view column);

std::optional<std::vector<std::size_t>> select_list_columns(std::span<const SelectColumn> items,
                                                            std::span<const ColumnDef> columns);

bool select_item_has_aggregate_or_subquery(std::span<const SelectColumn> items);

// The value of an INTEGER literal.
std::optional<std::int64_t> integer_literal(const Expr& expr);

// The table column an unqualified column reference names.
std::optional<std::size_t> unqualified_column(const TableSchema& table, const Expr& expr);

// A column or qualified column whose (lower-cased) name is `lower_name`.
bool expr_names_column(const Expr& expr, std::string_view lower_name);

// No clock, no session zone, no subquery and no window call anywhere in the
// expression or the INSERT, UPDATE or DELETE.
bool statement_time_independent(const Expr& expr);
bool statement_time_independent(const Statement& statement);

}  // namespace roz::sql

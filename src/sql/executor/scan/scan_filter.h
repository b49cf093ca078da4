// Row filters of table scans: WHERE clauses tested on the stored bytes
// before a row is decoded, and the decode plans that read only what a filter
// and a statement need.
//
// A scan prepares its filter once and applies it to every (key, value) pair
// it visits. Three simple shapes compile into an encoded predicate tested
// without building the row: column OP constant (also column + c OP constant
// and column - c OP constant), column [NOT] BETWEEN literal AND literal, and
// a JSONB column @> a constant document. Every other WHERE is residual: the
// columns it reads are decoded first, the clause is evaluated, and only rows
// that pass are completed. A constant, a parameter value and a column's
// DEFAULT (the value a row stored before the column was added reads) are
// fixed when the filter is compiled. Failing to compile is never an error:
// the residual filter then runs and reports any real error.
//
// Truth rule of every filter: NULL, the INTEGER 0 and the BOOLEAN false
// reject a row; every other value (a REAL 0.0 and an empty text included)
// keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/eval_context.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

bool filter_accepts(const Value& result);

// Whether `where`, evaluated over one row with the resolver and the token,
// keeps it.
std::expected<bool, SqlError> where_accepts(const Expr& where, const ColumnResolver& resolver,
                                            std::span<const Value> row, const json::CancelFlag* cancel);

enum class ColumnPlace : std::uint8_t { StoredValue = 0, PrimaryKey = 1 };

struct CompiledComparison {
  // What a row that predates the column reads; none: the column has no
  // DEFAULT and reads NULL. Stored value columns only.
  std::optional<Value> default_value;
  Value constant;
  std::size_t key_position = 0;
  std::size_t stored_index = 0;
  struct Arithmetic {
    Value operand;  // c of column + c or column - c
    BinOp op = BinOp::Add;
    bool constant_on_left = false;
  };
  std::optional<Arithmetic> arithmetic;
  std::size_t key_column_count = 0;
  BinOp op = BinOp::Eq;  // column OP constant
  ColumnPlace place = ColumnPlace::StoredValue;
};

struct CompiledBetween {
  std::optional<Value> default_value;
  Value low;
  Value high;
  std::size_t key_position = 0;
  std::size_t stored_index = 0;
  std::size_t key_column_count = 0;
  ColumnPlace place = ColumnPlace::StoredValue;
  bool negated = false;
};

struct JsonbContainmentPredicate {
  std::vector<std::uint8_t> constant;  // the binary JSONB document
  std::size_t stored_index = 0;
};

using EncodedPredicate = std::variant<CompiledComparison, CompiledBetween, JsonbContainmentPredicate>;

std::optional<CompiledComparison> compile_comparison(const Expr& filter, const TableSchema& table);
std::optional<CompiledBetween> compile_between(const Expr& filter, const TableSchema& table);
std::optional<JsonbContainmentPredicate> compile_jsonb_containment(const Expr& filter, const TableSchema& table);
// `compile_comparison`, else `compile_between`.
std::optional<EncodedPredicate> compile_key_value_predicate(const Expr& filter, const TableSchema& table);

// TIME, DATE, TIMESTAMP and INTERVAL columns read INTEGER and TEXT
// constants as their own type; an unreadable constant is an error.
std::expected<Value, SqlError> coerce_temporal_constant(const Value& constant, DataType column_type);
// `coerce_temporal_constant`, and an untyped string constant read as an
// INTEGER or REAL column's type; beside a JSON or JSONB column it is an
// error here, so that the evaluator compares it.
std::expected<Value, SqlError> coerce_filter_constant(const Value& constant, bool untyped, DataType column_type);
bool constant_fits_column(DataType column_type, ValueKind constant_kind);

// The value a row stored before the column existed reads for it.
struct MissingColumnDefault {
  enum class Kind : std::uint8_t { None, Value, NotCompilable };
  Kind kind = Kind::None;
  Value value;
};
MissingColumnDefault missing_column_default(const ColumnDef& column, bool strict, const json::CancelFlag* cancel);

// The stored slot of a column outside the primary key; none for a key column.
std::optional<std::size_t> stored_slot(const TableSchema& table, std::size_t column);

std::expected<bool, SqlError> eval_compiled_comparison(const CompiledComparison& predicate, Bytes key, Bytes value);
std::expected<bool, SqlError> eval_compiled_between(const CompiledBetween& predicate, Bytes key, Bytes value);
std::expected<bool, SqlError> eval_comparison_on_value(const CompiledComparison& predicate, const Value& value);
// The key or value predicate on one stored row (not the JSONB test, which
// can leave a row undecided).
std::expected<bool, SqlError> eval_key_value_predicate(const EncodedPredicate& predicate, Bytes key, Bytes value);

// The compact form of a residual filter: column slots resolved once,
// comparison collations chosen once; anything else evaluated as written.
struct FilterNode {
  struct Constant {
    Value value;
  };
  struct Column {
    std::size_t slot = 0;
  };
  struct Parameter {
    std::uint64_t number = 1;
  };
  struct Binary {
    BinOp op = BinOp::Eq;
    std::optional<Collation> collation;
    std::unique_ptr<FilterNode> left;
    std::unique_ptr<FilterNode> right;
  };
  struct Unary {
    UnOp op = UnOp::Not;
    std::unique_ptr<FilterNode> operand;
  };
  struct IsNull {
    std::unique_ptr<FilterNode> operand;
    bool negated = false;  // IS NOT NULL
  };
  struct Source {
    const Expr* expr = nullptr;  // borrowed from the statement
  };
  std::variant<Constant, Column, Parameter, Binary, Unary, IsNull, Source> node;
};

// `filter` must outlive the node (Source nodes point into it).
FilterNode compile_filter_node(const Expr& filter, const ColumnResolver& resolver);
std::expected<Value, SqlError> eval_filter_node(const FilterNode& node, const EvalContext& context);

// The plans a SELECT hands to the scan of a table with DEFAULTs or
// generated columns: every column it reads, those its WHERE reads, and the
// rest of the first.
struct ScanDecodePlans {
  RowDecodePlan full;
  std::optional<RowDecodePlan> filter;
  RowDecodePlan rest;
  // The WHERE compiled onto column slots, and the expression it was
  // compiled from: a filter given as that expression is evaluated through
  // the node instead of by name.
  std::shared_ptr<const FilterNode> where_node;
  const Expr* where_source = nullptr;
};

// A table-wide row through the plan.
std::expected<Row, SqlError> decode_row_to_values(const RowDecodePlan& plan, Bytes key, Bytes value,
                                                  const json::CancelFlag* cancel);
std::expected<Row, SqlError> decode_row_with_plan_or_full(const RowDecodePlan* plan, const TableSchema& table,
                                                          Bytes key, Bytes value, const json::CancelFlag* cancel);
// Completes a row decoded through `plan` with the key parts, stored columns
// and DEFAULTs it left out (not the VIRTUAL columns it left out).
std::expected<void, SqlError> decode_rest_of_row(const RowDecodePlan& plan, Row& row, Bytes key, Bytes value,
                                                 const json::CancelFlag* cancel);
// The plans of a scan that decodes only `columns` (ascending, distinct,
// every column `where` reads among them): the WHERE's columns first, tested
// through the WHERE compiled onto column slots, then the rest.
std::expected<ScanDecodePlans, SqlError> narrowed_decode_plans(const TableSchema& table,
                                                               std::span<const std::size_t> columns,
                                                               const Expr* where);
// The complete row when it passes `filter` (none: every row passes).
std::expected<std::optional<Row>, SqlError> filter_row_with_plans(const ScanDecodePlans& plans,
                                                                  const ColumnResolver& resolver, Bytes key,
                                                                  Bytes value, const Expr* filter,
                                                                  const json::CancelFlag* cancel);

}  // namespace roz::sql

// Compiled projections of one table's SELECT list, and the decode plans that
// read only the columns a single-table statement needs.
//
// A SELECT list over one table compiles, when it can, into the identity
// (every column in table order), a list of column positions, or a list of
// simple expressions with a resolver over the table's columns; each carries
// the `RowDecodePlan` that decodes just the columns it reads (and computes
// VIRTUAL columns and DEFAULTs of rows older than a column), present only
// when that is fewer than all columns or the table has VIRTUAL columns. A
// list that does not compile keeps the general projection. Compiling never
// fails; building a statement's decode plan fails only as the plan builder
// does (a cancelled statement among its errors).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/decode_plan.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct Projection {
  struct Identity {
    std::optional<RowDecodePlan> decode_plan;
  };
  struct Columns {
    std::vector<std::uint64_t> positions;  // output order; a column may repeat
    std::optional<RowDecodePlan> decode_plan;
  };
  struct Expressions {
    std::vector<Expr> exprs;
    std::shared_ptr<const ColumnResolver> resolver;
    std::optional<RowDecodePlan> decode_plan;
  };
  std::variant<Identity, Columns, Expressions> node;
};

std::optional<Projection> compile_projection(std::span<const SelectColumn> items, const TableSchema& table,
                                             const json::CancelFlag* cancel);

// Literals, columns, and operators, NOT, IS [NOT] NULL, IN lists, BETWEEN,
// IS [NOT] DISTINCT FROM, CASE and COALESCE over them; JSON path matches,
// calls, casts, parameters, LIKE, COLLATE, arrays and subqueries are not.
bool is_compilable_expr(const Expr& expr);

// An alias, else the SQL text; a wildcard gives every column's name.
std::vector<std::string> output_column_names(std::span<const SelectColumn> items, std::span<const ColumnDef> columns);

// None when the table has neither VIRTUAL columns nor DEFAULTs: stored rows
// then decode directly.
std::expected<std::optional<RowDecodePlan>, SqlError> select_decode_plan(const TableSchema& table,
                                                                         const SelectStmt& select,
                                                                         const json::CancelFlag* cancel);

// Every column the statement reads, ascending and distinct: its select list
// (all for a wildcard), WHERE, GROUP BY, HAVING and the ORDER BY items that
// are not output names or ordinals.
std::vector<std::size_t> select_read_columns(const TableSchema& table, const SelectStmt& select);

// The plan of the columns `select_read_columns` names.
std::expected<RowDecodePlan, SqlError> row_decode_plan_for_select(const TableSchema& table, const SelectStmt& select,
                                                                  const json::CancelFlag* cancel);

}  // namespace roz::sql

// Outer-reference binding: finding, inside subqueries, the column names that
// belong to the row of the enclosing query, and binding them to its values.
//
// The binder walks a query (or the subqueries of an expression) the way name
// resolution would see it: for every nested SELECT it works out which names
// its own FROM items provide (tables, views, CTEs, derived tables, system
// tables, table functions, JSON_TABLE),
// and a name none of the enclosing subquery levels provides is looked up in
// the scope chain of the outer row. Each such reference records its position
// in the outer row; with an outer row it is also replaced by a bound column
// holding the row's value and the column's collation, so the subquery can
// then run like any query. Without a row nothing changes and only the
// positions are reported: that is the correlation test.
//
// At the top level (depth 0) the column references of the expression itself
// are never touched: they are the caller's own row. Inner names shadow outer
// ones. A derived table that is not LATERAL does not see its sibling FROM
// items. A bare outer name met while some enclosing level has a source
// without static columns is refused: it could be either.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/query.h"
#include "sql/types/value.h"

namespace roz::sql {

// Column names a query delivers; absent when not statically known.
using OutputNames = std::optional<std::vector<std::string>>;

class OuterRefBinder {
 public:
  // `statement_ctes` are the CTE bindings of the statement holding the
  // subqueries, visible to them like tables. Everything is borrowed.
  OuterRefBinder(const SchemaCache& schema, const CteBindings& statement_ctes, std::span<const BindingScope> chain,
                 std::optional<std::span<const Value>> outer_row, const json::CancelFlag* cancel);

  // Binds the outer references inside the subqueries of `expr`.
  std::expected<void, SqlError> bind_expr(Expr& expr);
  // Binds a whole query: its own expressions are one level down.
  std::expected<OutputNames, SqlError> bind_query(SelectQuery& query, bool bind_expressions);

  // The outer positions read, ascending and distinct; none when none.
  std::optional<std::vector<std::size_t>> finish() &&;

 private:
  struct Scope {
    std::unordered_set<std::string> columns;
    std::unordered_set<std::string> qualifiers;
    bool dynamic = false;
  };
  struct FromItem {
    std::string qualifier;
    OutputNames columns;
  };

  std::expected<OutputNames, SqlError> bind_body(SelectBody& body, bool bind_expressions);
  std::expected<OutputNames, SqlError> bind_select(SelectStmt& select, bool bind_expressions);
  std::expected<OutputNames, SqlError> bind_derived(DerivedTable& derived, bool bind_expressions);
  std::expected<OutputNames, SqlError> source_columns(std::string_view name);
  std::expected<void, SqlError> bind_column(Expr& expr, std::size_t position, std::uint8_t collation);
  std::expected<void, SqlError> bind_children(Expr& expr);

  const SchemaCache& schema_;
  const CteBindings& statement_ctes_;
  bool hide_statement_ctes_ = false;
  std::span<const BindingScope> chain_;
  std::optional<std::span<const Value>> outer_row_;
  const json::CancelFlag* cancel_;
  std::vector<Scope> scopes_;
  std::vector<std::vector<std::pair<std::string, OutputNames>>> cte_scopes_;
  std::unordered_set<std::string> views_in_progress_;
  std::vector<std::size_t> captured_;
  std::size_t depth_ = 0;
};

// The outer positions the subqueries of `expr` read; `expr` is not changed.
std::expected<std::optional<std::vector<std::size_t>>, SqlError> subquery_outer_positions(
    const SchemaCache& schema, const CteBindings& ctes, const Expr& expr, std::span<const BindingScope> chain,
    const json::CancelFlag* cancel);

// Binds every outer reference of `query` against the chain, replacing each
// by the row's value when a row is given; the positions read, or none.
std::expected<std::optional<std::vector<std::size_t>>, SqlError> bind_outer_references(
    SelectQuery& query, const SchemaCache& schema, const CteBindings& ctes, std::span<const BindingScope> chain,
    std::optional<std::span<const Value>> outer_row, const json::CancelFlag* cancel);

}  // namespace roz::sql

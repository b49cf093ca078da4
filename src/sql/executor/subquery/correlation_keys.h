// Correlation keys: the equalities through which a plain subquery over one
// stored table reads the outer row, so that it can be answered by one read
// of its table and a key lookup per outer row instead of one run per row.
//
// The shape: a SELECT of one catalog table (not a name bound as a CTE), or
// of a view when the caller allows it and its columns are known without
// running it, with no joins, derived table or table function. A view is
// seen as a table of its result columns (its output names, the collations
// its query derives), which SELECT * of the view delivers in that order. Every top-level conjunct of
// its WHERE is either uncorrelated (it reads no column of the outer chain;
// it becomes part of the inner filter) or correlated. A correlated conjunct
// of the form inner = outer or outer = inner, each side a plain column, is a
// key: its pair's probe position is the outer column's position in the
// chain's row, its build position the inner column's position in the
// table, and its collation that of the operand written first (the one the
// evaluator would apply). Any other correlated conjunct is a residual.
// Names follow the outer binder: a bare name the inner table has is inner,
// a qualifier equal to the inner binding name (alias, else table name) is
// inner. Nothing here runs a query or reads a row.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/from/join.h"
#include "sql/executor/query_context.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct CorrelationSplit {
  const TableSchema* table = nullptr;
  // A view's result columns; `table` points here then.
  std::shared_ptr<const TableSchema> view_columns;
  // The subquery's binding name, lower-cased.
  std::string binding;
  JoinKeySpec keys;
  std::vector<Expr> inner_filter;
  std::vector<const Expr*> correlated_residual;
};

// None when the subquery is not of the shape above, has no WHERE, or reads
// the outer row outside its WHERE; `keys` may come back empty.
std::expected<std::optional<CorrelationSplit>, SqlError> split_correlation(QueryContext& context,
                                                                          const CteBindings& ctes,
                                                                          const SelectStmt& inner,
                                                                          const ScopeChain& outer,
                                                                          bool allow_views = false);

// The inner column a plain column operand names, or none.
std::optional<std::size_t> inner_column_operand(const Expr& e, const TableSchema& table, std::string_view binding);

// SELECT * of the subquery's table under its alias, with one condition.
SelectQuery star_query(const SelectStmt& inner, std::optional<Expr> where);

}  // namespace roz::sql

// Whether a query's outcome is a function of the read snapshot and the
// parameters alone, so that a cached plan may skip the statement clock and
// keep its last result.
//
// A conservative walk over the query and everything it reads by name:
// views (each parsed at most once per verdict, which also ends a cycle of
// views), the DEFAULT and generated expressions of the tables it reads. It
// answers true only when nothing on the way can depend on the clock, the
// session time zone, a random source, the system tables or an unknown
// relation; anything it cannot judge (an unknown name, a view that does not
// parse) is false. It never fails and stops at the first element that
// fails. A common table expression named like a table hides the table while
// it is in scope.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sql/schema/schema_cache.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

struct TimeIndependenceTest {
  const SchemaCache& schema;
  std::unordered_set<std::string> visited_views;  // lower-cased
  std::unordered_set<std::string> cte_names;      // lower-cased, in scope
};

bool is_time_independent_query(TimeIndependenceTest& test, const SelectQuery& query);
bool is_time_independent_body(TimeIndependenceTest& test, const SelectBody& body);
bool is_time_independent_select(TimeIndependenceTest& test, const SelectStmt& select);
bool is_time_independent_expr(TimeIndependenceTest& test, const Expr& expr);
bool is_time_independent_frame(TimeIndependenceTest& test, const WindowFrame& frame);
bool is_time_independent_source(TimeIndependenceTest& test, std::string_view name);
bool columns_are_time_independent(TimeIndependenceTest& test, std::span<const ColumnDef> columns);

// Whether the body names the CTE in a FROM or a JOIN, also of its set
// operation arms, derived tables and subqueries.
bool cte_is_self_referencing(std::string_view name, const SelectBody& body);

}  // namespace roz::sql

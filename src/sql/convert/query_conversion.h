// Converting query bodies and SELECT blocks.
//
// `convert_query_body` turns a parsed query, apart from its WITH clause, into
// a `SelectBody` with its ORDER BY, LIMIT and OFFSET attached (to the
// `SelectStmt` of a single block, to the `CompoundSelect` of a set
// operation); `convert_select` turns one SELECT block into a `SelectStmt`.
// Every clause the engine cannot execute is refused by name, the first one
// present in a fixed order. Names stay unresolved and ORDER BY positions are
// not compared with the select list: both are decided when the query runs;
// only ORDER BY names that equal a select-list alias are resolved here.
//
// Chains of set operations (a UNION b UNION ... z) are converted with a loop.
#pragma once

#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/query.h"

namespace roz::sql {

Converted<SelectBody> convert_query_body(const parser::Query& query);

// The query-level clauses the engine refuses (FETCH, locking, ...).
Converted<void> check_query_clauses(const parser::Query& query);

// The body without ORDER BY, LIMIT and OFFSET.
Converted<SelectBody> convert_set_expr(const parser::SetExpr& body);

Converted<OrderByItem> convert_order_by_item(const parser::OrderByExpr& item);
Converted<std::vector<OrderByItem>> convert_order_by_items(const std::vector<parser::OrderByExpr>& items);

// An ORDER BY name equal (ASCII case ignored) to exactly one select-list
// alias sorts by that item's expression; two such aliases are ambiguous.
Converted<void> resolve_order_by_aliases(std::vector<OrderByItem>& items, const std::vector<SelectColumn>& columns);

Converted<SelectStmt> convert_select(const parser::Select& select);

Converted<JoinClause> convert_join(const parser::Join& join);
Converted<SelectColumn> convert_select_item(const parser::SelectItem& item);

// ILIKE, EXCLUDE, EXCEPT, REPLACE and RENAME after a wildcard are refused.
Converted<void> check_wildcard_options(const parser::WildcardOptions& options);

}  // namespace roz::sql

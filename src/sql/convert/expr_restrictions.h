// The tests that refuse what a place of a statement cannot hold.
//
// A generated column, a CHECK constraint, an index key, a partial-index
// predicate and a RETURNING item accept only expressions that give the same
// answer for the same row at any time without looking at other tables. The
// callers pick the tests and the context word that ends the messages; the
// tests only look at the expression, never open the catalog and never
// evaluate anything.
//
// The walks over converted trees visit a node before its children, children
// in field order, and every expression inside a subquery (through the query
// traversal); they use explicit stacks, so chains of any length are safe.
//
// Whether a JSON path depends on the session time zone would need the path
// parsed; until the SQL/JSON path language is available every path counts as
// depending on it, the answer that refuses rather than accepts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/statement.h"
#include "sql/types/data_type.h"

namespace roz::sql {

// EXISTS, a scalar subquery, IN (subquery), ANY / ALL (subquery) anywhere.
bool contains_subquery(const Expr& expr);

// On the parsed tree: window calls ("window functions are not allowed in
// {context}") and calls of the 19 aggregate names ("aggregate functions are
// not allowed in {context}"), through operators, parentheses, casts, CASE
// arms and plain call arguments.
Converted<void> reject_window_and_aggregate(const parser::Expr& expr, std::string_view context);

struct VolatilityFinding {
  enum class Kind : std::uint8_t { VolatileCall, SessionZoneDependent };
  Kind kind = Kind::VolatileCall;
  std::string name;  // VolatileCall: the function's name as stored
};

std::optional<VolatilityFinding> find_volatility(const Expr& expr);

// Whether the tree, subqueries included, evaluates JSON path under the
// session time zone anywhere.
bool uses_session_json_path(const Expr& expr);

// What no single row being written can compute: aggregate and window calls
// and bound parameters (which a stored definition has no statement to take
// from), and with `columns` false every column reference (a DEFAULT is
// computed before the row exists). Subqueries are refused by the callers
// first. The first such node in walk order gives "{what} are not allowed in
// {context}".
Converted<void> reject_outside_one_row(const Expr& expr, std::string_view context, bool columns);

// Volatile calls ("volatile function {}() not allowed in {context}") and
// session-zone-dependent JSON path evaluation.
Converted<void> reject_volatile(const Expr& expr, std::string_view context);

// What a partial-index predicate cannot hold: "cross-table references",
// "non-deterministic functions", "aggregates", "subqueries", "bound
// parameters" or "window functions", the first in walk order.
std::optional<std::string_view> find_static_violation(const Expr& expr);

// The type known without evaluating: literals and bound values, casts,
// COLLATE looked through, the full-text constructors.
std::optional<DataType> static_type(const Expr& expr);

// `name` upper-case: the _TZ JSON path functions, and the path functions
// whose path argument depends on the session time zone.
bool is_session_zone_dependent_call(std::string_view name, std::span<const Expr> args);

// `path` is null when the call has no path argument.
bool jsonpath_needs_session_zone(const Expr* path);

// A text literal, looked at through casts to TEXT and COLLATE.
std::optional<std::string> constant_path_text(const Expr& expr);

}  // namespace roz::sql

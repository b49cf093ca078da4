// Common table expressions: a query's WITH clause evaluated before its body,
// every CTE run once in the order written and bound under its name as a
// shared RowSet (cte_bindings.h). The body and every later CTE read it by
// name; an earlier CTE cannot read a later one, which is not bound yet.
//
// Under WITH RECURSIVE a CTE whose body reads its own name is evaluated as
// recursive: its body must be UNION [ALL]; the left operand (the anchor)
// runs once, then the right one (the recursive member) runs again and again
// over the rows the previous step added (the working table) until a step
// adds nothing. UNION drops a member row already seen (in the anchor or an
// earlier step, or earlier in the same step); duplicates inside the anchor
// stay. A member that adds rows for the 10000th time fails; a recursion
// that exhausts the heap fails with an allocation failure that says "out
// of memory while evaluating recursive CTE '{}'". A simple member
// (one SELECT over the CTE alone: no join, grouping, aggregate, window,
// DISTINCT, ORDER BY, LIMIT, OFFSET or subquery) is evaluated row by row
// without running a query per step. ORDER BY, LIMIT and OFFSET written on
// the recursive UNION itself are not applied.
//
// Bodies are run through the caller's `CteBodyRunner`, which returns the
// body's rows with their derived collations (the empty RowSet for a body
// that yields no rows). Any error ends the whole WITH clause and nothing is
// bound for the caller. The token is read before each CTE, before each
// recursion step and every 256 rows of every row loop.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/json/cancel_poll.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

inline constexpr std::uint64_t kRecursiveCteMaxIterations = 10000;
// The fault-injection point (platform/fault_injection.h) at each step of a
// recursion, inside its out-of-memory naming.
inline constexpr std::string_view kRecursiveCteFaultSite = "sql.recursive_cte";

using CteBodyRunner = std::function<std::expected<RowSet, SqlError>(const SelectBody& body, const CteBindings& ctes)>;

// A copy of `outer` with one binding per CTE.
std::expected<CteBindings, SqlError> materialize_ctes(std::span<const CteDefinition> ctes, bool recursive,
                                                      const CteBindings& outer, const json::CancelFlag* token,
                                                      const CteBodyRunner& run_cte_body);

// Whether `name` (lower-cased) is the FROM or a JOIN table name of a SELECT
// in `body`, set operations looked through; subqueries, derived tables and
// data-changing bodies are not looked into.
bool body_references_name(const SelectBody& body, std::string_view name);

// A copy of the rows; the token is read before the first row, every 256 rows
// and after the last.
std::expected<std::vector<Row>, SqlError> clone_rows_checked(std::span<const Row> rows,
                                                             const json::CancelFlag* token);

}  // namespace roz::sql

// The window calls of a select list: finding them, taking them out, and
// checking each one before any row is read.
//
// Window calls are looked for through operators, IS [NOT] NULL, IS [NOT]
// DISTINCT FROM, CAST, function arguments, CASE, COALESCE, array literals and
// ANY / ALL, and nowhere else: a call inside BETWEEN, LIKE, IN, COLLATE, a
// subquery or another window call's arguments stays where it is. The search
// (`contains_window_function`, which the SELECT pipeline uses to choose the
// window path) and the extraction walk the same kinds, so the pipeline sends
// a statement here exactly when there is a call to take out. Each call found
// becomes an input slot: call k of the select list reads slot row width + k.
//
// Planning resolves the call's name (thirteen names, see window_functions.h)
// and argument count and its frame: no frame means RANGE from UNBOUNDED
// PRECEDING to CURRENT ROW with an ORDER BY and the whole partition without
// one; ROWS offsets are non-negative integer constants; RANGE takes no
// offsets; GROUPS is refused. A RANGE frame on a function that reads no frame
// is accepted and ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/executor/grouping/window_functions.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

struct WindowCall {
  std::string name;
  std::vector<Expr> args;
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;
};

bool contains_window_function(const Expr& expr);

// A copy of `expr` whose window calls are input slots numbered from
// `next_slot` on (which advances); the calls are appended to `calls`. A slot
// carries the collation of the call's first argument with an explicit
// COLLATE, else of the first with an implicit one.
Expr extract_window_calls(const Expr& expr, std::uint64_t& next_slot, std::vector<WindowCall>& calls,
                          const ColumnResolver& resolver);

// Whether the expression reads a row, an aggregate, a window or a subquery.
bool references_row(const Expr& expr);

// A ROWS bound as an offset from the current row; none for an unbounded one.
std::expected<std::optional<__int128>, SqlError> resolve_rows_offset(const WindowFrameBound& bound,
                                                                     const json::CancelFlag* token);

std::expected<WindowPlan, SqlError> plan_window_call(const WindowCall& call, const json::CancelFlag* token);

}  // namespace roz::sql

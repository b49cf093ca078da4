// Converting function calls: their arguments, DISTINCT, FILTER, the null
// treatment and OVER parts, and the names that become other nodes (COUNT(*),
// IIF and NULLIF as CASE, COALESCE).
//
// Names are joined and ASCII-upper-cased (pg_catalog.now is PG_CATALOG.NOW)
// but never compared with the evaluator's list: a name it does not know
// converts and fails when evaluated. The clauses the engine cannot execute
// are refused by name, in a fixed order.
#pragma once

#include <string_view>
#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/expr.h"

namespace roz::sql {

Converted<Expr> convert_function_call(const parser::Function& call);

// The arguments of one call, in order, for the upper-cased `name`: plain
// positional expressions; the wildcard only as the sole argument of COUNT,
// which yields a `CountStar` and sets `saw_wildcard`.
Converted<std::vector<Expr>> convert_function_args(std::string_view name, const std::vector<parser::FunctionArg>& args,
                                                   bool& saw_wildcard);

// OVER (...): PARTITION BY, ORDER BY and the frame; GROUPS frames and named
// base windows are refused.
Converted<WindowSpec> convert_window_spec(const parser::WindowSpec& spec);
Converted<WindowFrameBound> convert_frame_bound(const parser::WindowFrameBound& bound);

}  // namespace roz::sql

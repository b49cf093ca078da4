// The one-line text rendering of expressions, queries, DML and DDL records,
// statements and every enumeration they hold.
//
// The rendering names each record and kind and lists its fields in
// declaration order: `Column("a")` for a kind with one unnamed field,
// `BinaryOp { left: ..., op: Add, right: ... }` for named fields, `Commit`
// for a kind without payload, `(a, b)` for pairs, `[..]` for lists, `None` /
// `Some(..)` for optional values; a boxed child renders as the child. Users
// see it in two trigger messages, and the planner compares expressions by it.
//
// Rendering works through an explicit stack, never by recursion, so trees of
// any depth (operator chains of any length) render in constant stack depth.
#pragma once

#include <string>

#include "sql/stmt/expr_key.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

// Defined for every type of `ROZ_FOR_EACH_STMT_RECORD`.
template <class T>
std::string render(const T& record);

// Compares the renderings of two trees byte by byte, a prefix first, without
// building them: negative, zero or positive. Stops at the first difference.
int compare_renderings(const Expr& a, const Expr& b);
int compare_renderings(const ExprKey& a, const ExprKey& b);

}  // namespace roz::sql

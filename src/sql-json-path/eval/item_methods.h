// The item methods (type, size, double, ceiling, floor, abs, keyvalue,
// bigint, integer, number, decimal, string, boolean) and the dispatch to the
// datetime methods. In lax mode a method other than type() and size() that
// meets an array is applied to each element instead, one level down: an
// element that is an array is refused as any other wrong operand is.
#pragma once

#include <expected>

#include "sql-json-path/eval/json_item.h"
#include "sql-json-path/eval/path_error.h"
#include "sql-json-path/parser/path_tree.h"

namespace roz::jsonpath {

// Applies the method to the context's current item.
std::expected<Sequence, Error> eval_item_method(const PathEvalContext& ctx, const Method& method);

}  // namespace roz::jsonpath

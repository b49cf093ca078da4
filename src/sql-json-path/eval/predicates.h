// Three-valued predicates: comparisons, exists, &&, ||, !, is unknown,
// starts with and like_regex, for filters, predicate roots and predicates
// used as operands.
//
// An error while evaluating an operand makes the predicate Unknown, except
// an unknown variable; errors of the comparison itself (numbers that do not
// read, datetimes of different zone kinds without time-zone usage) and of
// sub-predicates end the evaluation. Lax mode stops at the first True pair,
// strict mode at the first Unknown one.
#pragma once

#include <expected>

#include "sql-json-path/eval/json_item.h"
#include "sql-json-path/eval/path_error.h"
#include "sql-json-path/parser/path_tree.h"

namespace roz::jsonpath {

std::expected<Truth, Error> eval_path_predicate(const PathEvalContext& ctx, const Predicate& predicate);

}  // namespace roz::jsonpath

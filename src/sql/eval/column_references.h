// The column references of an expression: every `Column` and
// `QualifiedColumn` node, in walk order, outside subqueries (the operands of
// every node, function arguments and FILTER, IN lists, CASE arms, window
// partitions and orders, the array side of ANY and ALL).
#pragma once

#include <type_traits>

#include "sql/stmt/expr.h"

namespace roz::sql {

using ColumnReferenceFn = void (*)(void* context, const Expr& reference);

void for_each_column_reference_erased(const Expr& expr, void* context, ColumnReferenceFn visit);

template <class F>
void for_each_column_reference(const Expr& expr, F&& visit) {
  using V = std::remove_reference_t<F>;
  for_each_column_reference_erased(expr, const_cast<void*>(static_cast<const void*>(&visit)),
                                   [](void* context, const Expr& e) { (*static_cast<V*>(context))(e); });
}

}  // namespace roz::sql

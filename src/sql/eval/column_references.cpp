#include "sql/eval/column_references.h"

#include "sql/stmt/walkers.h"

namespace roz::sql {

void for_each_column_reference_erased(const Expr& expr, void* context, ColumnReferenceFn visit) {
  walk_exprs(
      expr,
      [&](const Expr& e) {
        if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) visit(context, e);
      },
      WalkOptions{.enter_subqueries = false});
}

}  // namespace roz::sql

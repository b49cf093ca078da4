#include "sql/stmt/aggregate_function.h"

#include <string>

#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

bool is_aggregate_function(std::string_view name, std::size_t argument_count) {
  if (name.size() > 16) return false;  // longer than every aggregate name
  const std::string upper = ascii_upper(name);
  if (upper == "COUNT" || upper == "SUM" || upper == "AVG" || upper == "JSON_AGG" || upper == "JSONB_AGG") return true;
  if (upper == "MIN" || upper == "MAX") return argument_count == 1;
  if (upper == "JSON_OBJECT_AGG" || upper == "JSONB_OBJECT_AGG") return argument_count == 2;
  return false;
}

bool contains_aggregate(const Expr& expr, bool count_window_functions) {
  bool found = false;
  walk_exprs(
      expr,
      [&](const Expr& e) {
        switch (e.kind()) {
          case ExprKind::CountStar:
            found = true;
            return WalkAction::Stop;
          case ExprKind::Function: {
            const auto& call = e.as<Expr::Function>();
            if (!is_aggregate_function(call.name, call.args.size())) return WalkAction::Continue;
            found = true;
            return WalkAction::Stop;
          }
          case ExprKind::WindowFunction:
            if (!count_window_functions) return WalkAction::SkipChildren;
            found = true;
            return WalkAction::Stop;
          default:
            return WalkAction::Continue;
        }
      },
      WalkOptions{.enter_subqueries = false});
  return found;
}

}  // namespace roz::sql

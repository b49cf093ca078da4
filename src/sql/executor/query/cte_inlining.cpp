#include "sql/executor/query/cte_inlining.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sql/executor/subquery/query_shape.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// The columns the CTE projects: all (none), or these names.
using Projection = std::optional<std::vector<std::string>>;

bool reads_one_table_plainly(const SelectStmt& s) {
  return !s.from.empty() && s.joins.empty() && s.group_by.empty() && !s.distinct && !s.having && !s.limit &&
         !s.offset && s.order_by.empty() && !s.from_subquery && !s.from_args && !s.from_json_table &&
         !select_contains_subquery(s);
}

// Nothing when the select list is neither `*` alone nor distinct plain names.
std::optional<Projection> projection_of(const SelectStmt& inner) {
  if (inner.columns.size() == 1 && inner.columns[0].is<SelectColumn::AllColumns>()) return Projection();
  std::vector<std::string> names;
  for (const SelectColumn& item : inner.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr || e->alias) return std::nullopt;
    const auto* column = e->expr.get_if<Expr::Column>();
    if (column == nullptr) return std::nullopt;
    if (std::find(names.begin(), names.end(), column->name) != names.end()) return std::nullopt;
    names.push_back(column->name);
  }
  return Projection(std::move(names));
}

bool projected(const Projection& projection, const std::string& name) {
  return !projection || std::find(projection->begin(), projection->end(), name) != projection->end();
}

template <class T>
bool references_only_projected(const T& root, const Projection& projection, std::string_view alias) {
  bool admissible = true;
  walk_exprs(root, [&](const Expr& e) {
    if (const auto* column = e.get_if<Expr::Column>()) {
      admissible = projected(projection, column->name);
    } else if (const auto* qualified = e.get_if<Expr::QualifiedColumn>()) {
      admissible = equals_ignoring_ascii_case(qualified->table, alias) && projected(projection, qualified->column);
    }
    return admissible ? WalkAction::Continue : WalkAction::Stop;
  });
  return admissible;
}

bool outer_is_admissible(const SelectStmt& outer, const Projection& projection, std::string_view alias) {
  for (const SelectColumn& item : outer.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && !references_only_projected(e->expr, projection, alias)) return false;
  }
  auto admissible = [&](const std::optional<Expr>& e) {
    return !e || references_only_projected(*e, projection, alias);
  };
  if (!admissible(outer.where_clause) || !admissible(outer.having) || !admissible(outer.limit) ||
      !admissible(outer.offset)) {
    return false;
  }
  for (const Expr& e : outer.group_by) {
    if (!references_only_projected(e, projection, alias)) return false;
  }
  for (const OrderByItem& item : outer.order_by) {
    if (!references_only_projected(item.expr, projection, alias)) return false;
  }
  return true;
}

}  // namespace

bool contains_qualified_column(const Expr& expr) {
  bool found = false;
  walk_exprs(expr, [&](const Expr& e) {
    found = e.is<Expr::QualifiedColumn>();
    return found ? WalkAction::Stop : WalkAction::Continue;
  });
  return found;
}

std::optional<SelectStmt> inline_single_cte(const SelectQuery& query) {
  if (query.ctes.size() != 1 || query.recursive) return std::nullopt;
  const CteDefinition& cte = query.ctes[0];
  const auto* inner = cte.body.get_if<SelectStmt>();
  if (!cte.column_aliases.empty() || inner == nullptr || !reads_one_table_plainly(*inner)) return std::nullopt;
  if (inner->where_clause && contains_qualified_column(*inner->where_clause)) return std::nullopt;
  auto projection = projection_of(*inner);
  if (!projection) return std::nullopt;
  const auto* outer = query.body.get_if<SelectStmt>();
  if (outer == nullptr || !equals_ignoring_ascii_case(outer->from, cte.name) || !outer->joins.empty() ||
      outer->from_args || outer->from_subquery || outer->from_json_table || select_contains_subquery(*outer)) {
    return std::nullopt;
  }
  const std::string alias = outer->from_alias ? *outer->from_alias : cte.name;
  if (!outer_is_admissible(*outer, *projection, alias)) return std::nullopt;

  SelectStmt out;
  for (const SelectColumn& item : outer->columns) {
    if (item.is<SelectColumn::AllColumns>() && *projection) {
      for (const SelectColumn& projected_item : inner->columns) out.columns.push_back(deep_copy(projected_item));
    } else {
      out.columns.push_back(deep_copy(item));
    }
  }
  if (inner->where_clause && outer->where_clause) {
    out.where_clause = Expr::binary(inner->where_clause->clone(), BinOp::And, outer->where_clause->clone());
  } else if (inner->where_clause) {
    out.where_clause = inner->where_clause->clone();
  } else if (outer->where_clause) {
    out.where_clause = outer->where_clause->clone();
  }
  out.from = inner->from;
  out.from_alias = alias;
  out.distinct = outer->distinct;
  out.group_by = deep_copy(outer->group_by);
  out.having = deep_copy(outer->having);
  out.order_by = deep_copy(outer->order_by);
  out.limit = deep_copy(outer->limit);
  out.offset = deep_copy(outer->offset);
  return out;
}

}  // namespace roz::sql

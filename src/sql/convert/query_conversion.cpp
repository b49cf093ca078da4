#include "sql/convert/query_conversion.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "sql/convert/expr_conversion.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/convert/from_conversion.h"
#include "sql/convert/object_name.h"
#include "sql/convert/statement_conversion.h"
#include "sql/convert/wildcard_probe.h"
#include "sql/stmt/recursion_guard.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

Converted<void> check_select_clauses(const p::Select& s) {
  if (s.optimizer_hint) return refuse_unsupported("SELECT optimizer hints");
  if (!s.modifiers.empty()) return refuse_unsupported("SELECT modifiers");
  if (s.top) return refuse_unsupported("SELECT TOP");
  if (s.into) return refuse_unsupported("SELECT INTO");
  if (!s.lateral_views.empty()) return refuse_unsupported("LATERAL VIEW");
  if (s.prewhere) return refuse_unsupported("PREWHERE");
  if (s.connect_by) return refuse_unsupported("CONNECT BY");
  if (!s.cluster_by.empty()) return refuse_unsupported("CLUSTER BY");
  if (!s.distribute_by.empty()) return refuse_unsupported("DISTRIBUTE BY");
  if (!s.sort_by.empty()) return refuse_unsupported("SORT BY");
  if (!s.named_windows.empty()) return refuse_unsupported("WINDOW definitions");
  if (s.qualify) return refuse_unsupported("QUALIFY");
  if (s.value_table_mode != p::Select::ValueTableMode::None) return refuse_unsupported("SELECT value table mode");
  if (s.flavor == p::Select::Flavor::FromFirstNoSelect) return refuse_unsupported("FROM without SELECT");
  if (s.distinct == p::Select::Distinct::On) return refuse_unsupported("DISTINCT ON");
  return {};
}

// The first FROM item goes to the block's own fields, its joins after it.
Converted<void> convert_from(const std::vector<p::TableWithJoins>& from, SelectStmt& out) {
  for (std::size_t i = 0; i < from.size(); ++i) {
    const p::TableWithJoins& item = from[i];
    if (i == 0) {
      ROZ_CV_TRY(source, convert_table_factor(item.relation));
      out.from = std::move(source.table.name);
      out.from_alias = std::move(source.table.alias);
      out.from_args = std::move(source.table.args);
      out.from_subquery = std::move(source.derived);
      out.from_json_table = std::move(source.json_table);
    } else {
      if (item.relation.kind == p::TableFactor::Kind::JsonTable) {
        return refuse_unsupported("JSON_TABLE in extra FROM positions not supported");
      }
      ROZ_CV_TRY(source, convert_table_factor(item.relation));
      JoinClause cross;
      cross.join_type = JoinType::Cross;
      cross.from_item = true;
      cross.table = std::move(source.table);
      cross.subquery = std::move(source.derived);
      out.joins.push_back(std::move(cross));
    }
    for (const p::Join& join : item.joins) {
      ROZ_CV_TRY(converted, convert_join(join));
      out.joins.push_back(std::move(converted));
    }
  }
  return {};
}

bool is_vector_distance(const Expr& e) {
  const auto* b = e.get_if<Expr::BinaryOp>();
  return b != nullptr && (b->op == BinOp::VectorL2 || b->op == BinOp::VectorInner || b->op == BinOp::VectorCosine);
}

// A vector distance is NULL where there is nothing to rank by (a NULL
// vector, a cosine against a zero vector): such a row ranks after every
// real neighbour, in every plan and as the ANN index ranks it, unless the
// item says NULLS FIRST. Other keys keep NULLs first under ASC.
void rank_missing_distances_last(OrderByItem& item, const Expr& key) {
  if (!item.nulls_first && is_vector_distance(key)) item.nulls_first = false;
}

// The same for the items that name a select item by its position.
void rank_missing_distances_last(std::vector<OrderByItem>& items, const std::vector<SelectColumn>& columns) {
  for (OrderByItem& item : items) {
    if (!item.output_ordinal || *item.output_ordinal >= columns.size()) continue;
    if (const auto* e = columns[*item.output_ordinal].get_if<SelectColumn::ExprItem>()) {
      rank_missing_distances_last(item, e->expr);
    }
  }
}

// ORDER BY n (and -n) names the n-th select item; below 1 is refused.
Converted<void> apply_positions(std::vector<OrderByItem>& items) {
  for (OrderByItem& item : items) {
    std::optional<std::int64_t> position;
    if (const auto* literal = item.expr.get_if<Expr::Literal>()) {
      if (literal->value.kind() == ValueKind::Integer) position = literal->value.as_integer();
    } else if (const auto* unary = item.expr.get_if<Expr::UnaryOp>(); unary && unary->op == UnOp::Neg) {
      const auto* literal = unary->expr->get_if<Expr::Literal>();
      if (literal && literal->value.kind() == ValueKind::Integer) {
        std::int64_t n = literal->value.as_integer();
        // -n of the smallest integer does not exist; it is below 1 anyway.
        position = n == std::numeric_limits<std::int64_t>::min() ? n : -n;
      }
    }
    if (!position) continue;
    if (*position < 1) {
      return std::unexpected(SqlError::invalid_value("ORDER BY position " + std::to_string(*position) + " out of range"));
    }
    item.output_ordinal = static_cast<std::uint64_t>(*position - 1);
  }
  return {};
}

Converted<SelectBody> convert_set_primary(const p::SetExpr& e) {
  if (const auto* select = e.get_if<p::Select>()) {
    ROZ_CV_TRY(converted, convert_select(*select));
    return SelectBody(std::move(converted));
  }
  if (const auto* statement = e.get_if<p::Box<p::Statement>>()) {
    ROZ_CV_TRY(converted, convert_statement(**statement));
    if (auto* insert = converted.get_if<InsertStmt>()) return SelectBody(std::move(*insert));
    if (auto* update = converted.get_if<UpdateStmt>()) return SelectBody(std::move(*update));
    if (auto* del = converted.get_if<DeleteStmt>()) return SelectBody(std::move(*del));
  }
  // A parenthesised query as an operand, VALUES, TABLE name.
  return refuse_unsupported("unsupported set expression");
}

}  // namespace

Converted<void> check_query_clauses(const parser::Query& q) {
  if (q.fetch) return refuse_unsupported("FETCH");
  if (!q.locks.empty()) return refuse_unsupported("query locking clause");
  if (q.for_clause) return refuse_unsupported("query FOR clause");
  if (q.settings) return refuse_unsupported("query SETTINGS");
  if (q.format) return refuse_unsupported("query FORMAT");
  if (!q.pipe_operators.empty()) return refuse_unsupported("query pipe operators");
  if (q.order_by && q.order_by->interpolate) return refuse_unsupported("ORDER BY INTERPOLATE");
  if (!q.limit_by.empty()) return refuse_unsupported("LIMIT BY");
  return {};
}

Converted<SelectBody> convert_query_body(const parser::Query& query) {
  ROZ_CV_CHECK(check_query_clauses(query));
  ROZ_CV_TRY(body, convert_set_expr(*query.body));
  std::vector<OrderByItem> order_by;
  if (query.order_by) {
    if (query.order_by->kind == p::OrderBy::Kind::All) return refuse_unsupported("ORDER BY ALL");
    ROZ_CV_TRY(items, convert_order_by_items(query.order_by->exprs));
    order_by = std::move(items);
  }
  ROZ_CV_CHECK(apply_positions(order_by));
  ROZ_CV_TRY(limit, convert_optional_expr(query.limit));
  ROZ_CV_TRY(offset, convert_optional_expr(query.offset));

  if (auto* select = body.get_if<SelectStmt>()) {
    ROZ_CV_CHECK(resolve_order_by_aliases(order_by, select->columns));
    rank_missing_distances_last(order_by, select->columns);
    select->order_by = std::move(order_by);
    select->limit = std::move(limit);
    select->offset = std::move(offset);
  } else if (auto* compound = body.get_if<CompoundSelect>()) {
    // The combined rows are ordered by their output columns alone; a
    // subquery there has no row of either side to read.
    for (const OrderByItem& item : order_by) {
      if (contains_subquery(item.expr)) {
        return refuse_parse("invalid UNION/INTERSECT/EXCEPT ORDER BY clause: a subquery cannot order the combined rows");
      }
    }
    compound->order_by = std::move(order_by);
    compound->limit = std::move(limit);
    compound->offset = std::move(offset);
  } else if (!order_by.empty() || limit || offset) {
    return refuse_parse("ORDER BY / LIMIT / OFFSET not allowed on DML CTE body");
  }
  return body;
}

Converted<SelectBody> convert_set_expr(const parser::SetExpr& root) {
  ROZ_SQL_RECURSION_GUARD();
  // Set operations nest through their left operands: each operation's
  // quantifier is tested on the way down, the operands converted left to
  // right on the way up.
  std::vector<const p::SetOperation*> chain;
  const p::SetExpr* cur = &root;
  while (const auto* op = cur->get_if<p::SetOperation>()) {
    using Q = p::SetOperation::Quantifier;
    if (op->quantifier == Q::ByName || op->quantifier == Q::AllByName || op->quantifier == Q::DistinctByName) {
      return refuse_unsupported("BY NAME set operations");
    }
    chain.push_back(op);
    cur = op->left.get();
  }
  ROZ_CV_TRY(acc, convert_set_primary(*cur));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const p::SetOperation& op = **it;
    ROZ_CV_TRY(right, convert_set_expr(*op.right));
    CompoundSelect compound;
    compound.op = op.op == p::SetOperation::Op::Union       ? SetOperator::Union
                  : op.op == p::SetOperation::Op::Intersect ? SetOperator::Intersect
                                                            : SetOperator::Except;
    compound.all = op.quantifier == p::SetOperation::Quantifier::All;
    compound.left = Box<SelectBody>(std::move(acc));
    compound.right = Box<SelectBody>(std::move(right));
    acc = SelectBody(std::move(compound));
  }
  return acc;
}

Converted<OrderByItem> convert_order_by_item(const parser::OrderByExpr& item) {
  if (item.with_fill) return refuse_unsupported("ORDER BY WITH FILL");
  OrderByItem out;
  const auto* plus = item.expr->get_if<p::UnaryOp>();
  if (plus && plus->op == p::UnaryOperator::Plus) {
    // ORDER BY +2 is the position 2; unary plus means nothing else here.
    ROZ_CV_TRY(operand, convert_expr(*plus->expr));
    const auto* literal = operand.get_if<Expr::Literal>();
    if (!literal || (literal->value.kind() != ValueKind::Integer && literal->value.kind() != ValueKind::Real)) {
      return refuse_unsupported("unary op: +");
    }
    out.expr = std::move(operand);
  } else {
    ROZ_CV_TRY(converted, convert_expr(*item.expr));
    out.expr = std::move(converted);
  }
  out.descending = item.asc == false;
  out.nulls_first = item.nulls_first;
  rank_missing_distances_last(out, out.expr);
  return out;
}

Converted<std::vector<OrderByItem>> convert_order_by_items(const std::vector<parser::OrderByExpr>& items) {
  return convert_each<OrderByItem>(items, [](const p::OrderByExpr& item) { return convert_order_by_item(item); });
}

Converted<void> resolve_order_by_aliases(std::vector<OrderByItem>& items, const std::vector<SelectColumn>& columns) {
  for (OrderByItem& item : items) {
    const auto* column = item.expr.get_if<Expr::Column>();
    if (!column) continue;
    const SelectColumn::ExprItem* match = nullptr;
    for (const SelectColumn& c : columns) {
      const auto* e = c.get_if<SelectColumn::ExprItem>();
      if (!e || !e->alias || !equals_ignoring_ascii_case(*e->alias, column->name)) continue;
      if (match) return std::unexpected(SqlError::ambiguous_column(column->name));
      match = e;
    }
    if (!match) continue;
    item.expr = match->expr.clone();
    item.output_name = match->alias;
    rank_missing_distances_last(item, item.expr);
  }
  return {};
}

Converted<SelectStmt> convert_select(const parser::Select& select) {
  ROZ_CV_CHECK(check_select_clauses(select));
  SelectStmt out;
  out.distinct = select.distinct == p::Select::Distinct::Distinct;
  ROZ_CV_CHECK(convert_from(select.from, out));
  for (const JoinClause& join : out.joins) {
    if ((join.join_type == JoinType::Right || join.join_type == JoinType::FullOuter) && join.subquery &&
        join.subquery->lateral) {
      return refuse_unsupported("LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN");
    }
  }
  for (const p::SelectItem& item : select.projection) {
    ROZ_CV_TRY(column, convert_select_item(item));
    out.columns.push_back(std::move(column));
  }
  ROZ_CV_TRY(where, convert_optional_expr(select.selection));
  out.where_clause = std::move(where);
  if (select.group_by.kind == p::GroupBy::Kind::All) return refuse_unsupported("GROUP BY ALL");
  if (!select.group_by.modifiers.empty()) return refuse_unsupported("GROUP BY modifiers");
  ROZ_CV_TRY(group_by, convert_expr_list(select.group_by.exprs));
  out.group_by = std::move(group_by);
  ROZ_CV_TRY(having, convert_optional_expr(select.having));
  out.having = std::move(having);
  return out;
}

Converted<JoinClause> convert_join(const parser::Join& join) {
  if (join.global) return refuse_unsupported("GLOBAL JOIN");
  JoinClause out;
  using Op = p::Join::Operator;
  switch (join.op) {
    case Op::Inner: out.join_type = JoinType::Inner; break;
    case Op::Left: out.join_type = JoinType::Left; break;
    case Op::Right: out.join_type = JoinType::Right; break;
    case Op::FullOuter: out.join_type = JoinType::FullOuter; break;
    case Op::Cross: out.join_type = JoinType::Cross; break;
    default: return refuse_unsupported("join type: " + std::string(p::join_operator_debug_name(join.op)));
  }
  if (join.relation.kind == p::TableFactor::Kind::JsonTable) {
    return refuse_unsupported("JSON_TABLE on right side of JOIN");
  }
  ROZ_CV_TRY(source, convert_table_factor(join.relation));
  out.table = std::move(source.table);
  out.subquery = std::move(source.derived);
  switch (join.constraint.kind) {
    case p::Join::Constraint::Kind::None: break;
    case p::Join::Constraint::Kind::On: {
      ROZ_CV_TRY(on, convert_expr(*join.constraint.on));
      out.on_clause = std::move(on);
      break;
    }
    case p::Join::Constraint::Kind::Using:
    case p::Join::Constraint::Kind::Natural:
      return refuse_unsupported("join constraint: " + p::join_constraint_debug_text(join.constraint));
  }
  return out;
}

Converted<SelectColumn> convert_select_item(const parser::SelectItem& item) {
  switch (item.kind) {
    case p::SelectItem::Kind::Expr: {
      ROZ_CV_TRY(expr, convert_expr(*item.expr));
      std::optional<std::string> alias;
      if (item.alias) alias = item.alias->value;
      return SelectColumn(SelectColumn::ExprItem{std::move(expr), std::move(alias)});
    }
    case p::SelectItem::Kind::Wildcard:
      ROZ_CV_CHECK(check_wildcard_options(item.options));
      return SelectColumn(SelectColumn::AllColumns{});
    case p::SelectItem::Kind::QualifiedWildcard:
      if (QualifiedWildcardProbe::active()) {
        return SelectColumn(SelectColumn::ExprItem{
            Expr::qualified_column(join_object_name(item.qualifier), kProbedWildcardColumn), std::nullopt});
      }
      break;
    case p::SelectItem::Kind::ExprWildcard:
      break;
  }
  return refuse_unsupported("qualified wildcard (table.*)");
}

Converted<void> check_wildcard_options(const parser::WildcardOptions& options) {
  if (options.ilike) return refuse_unsupported("wildcard ILIKE");
  if (options.exclude) return refuse_unsupported("wildcard EXCLUDE");
  if (options.except) return refuse_unsupported("wildcard EXCEPT");
  if (options.replace) return refuse_unsupported("wildcard REPLACE");
  if (options.rename) return refuse_unsupported("wildcard RENAME");
  return {};
}

}  // namespace roz::sql

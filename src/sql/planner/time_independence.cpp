#include "sql/planner/time_independence.h"

#include <vector>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/volatility.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/frontend/parse_statement.h"
#include "sql/stmt/query_traversal.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

bool is_vector_distance(BinOp op) {
  return op == BinOp::VectorL2 || op == BinOp::VectorInner || op == BinOp::VectorCosine;
}

bool optional_passes(TimeIndependenceTest& test, const std::optional<Expr>& e) {
  return !e || is_time_independent_expr(test, *e);
}

// The SELECT blocks of a body: its set operation arms, derived tables and
// the subqueries of its expressions.
template <class Visit>
void for_each_select_block(const SelectBody& root, Visit&& visit) {
  std::vector<const SelectBody*> bodies{&root};
  std::vector<const SelectStmt*> selects;
  while (!bodies.empty() || !selects.empty()) {
    if (!bodies.empty()) {
      const SelectBody* body = bodies.back();
      bodies.pop_back();
      if (const auto* s = body->get_if<SelectStmt>()) selects.push_back(s);
      if (const auto* c = body->get_if<CompoundSelect>()) {
        bodies.push_back(c->right.get());
        bodies.push_back(c->left.get());
      }
      continue;
    }
    const SelectStmt* s = selects.back();
    selects.pop_back();
    if (visit(*s)) return;
    if (s->from_subquery) bodies.push_back(&s->from_subquery->query->body);
    for (const JoinClause& join : s->joins) {
      if (join.subquery) bodies.push_back(&join.subquery->query->body);
    }
    visit_exprs_of(*s, [&](const Expr& top) {
      walk_exprs(top, [&](const Expr& e) {
        if (const auto* x = e.get_if<Expr::Exists>()) selects.push_back(x->subquery.get());
        if (const auto* x = e.get_if<Expr::ScalarSubquery>()) selects.push_back(x->subquery.get());
        if (const auto* x = e.get_if<Expr::InSubquery>()) selects.push_back(x->subquery.get());
        if (const auto* x = e.get_if<Expr::Quantified>()) {
          if (const auto* sub = x->right.get_if<SelectStmt>()) selects.push_back(sub);
        }
      }, WalkOptions{false});
    });
  }
}

}  // namespace

bool cte_is_self_referencing(std::string_view name, const SelectBody& body) {
  bool found = false;
  for_each_select_block(body, [&](const SelectStmt& s) {
    found = equals_ignoring_ascii_case(s.from, name);
    for (const JoinClause& join : s.joins) found = found || equals_ignoring_ascii_case(join.table.name, name);
    return found;
  });
  return found;
}

bool is_time_independent_query(TimeIndependenceTest& test, const SelectQuery& query) {
  std::vector<std::string> added;
  bool ok = true;
  for (const CteDefinition& cte : query.ctes) {
    const bool self = query.recursive && cte_is_self_referencing(cte.name, cte.body);
    const CompoundSelect* compound = self ? cte.body.get_if<CompoundSelect>() : nullptr;
    if (self && (compound == nullptr || compound->op != SetOperator::Union)) {
      ok = false;
      break;
    }
    if (!(self ? is_time_independent_body(test, *compound->left) : is_time_independent_body(test, cte.body))) {
      ok = false;
      break;
    }
    std::string name = ascii_lower(cte.name);
    if (test.cte_names.insert(name).second) added.push_back(std::move(name));
    if (self) {
      ok = is_time_independent_body(test, *compound->right) && optional_passes(test, compound->limit) &&
           optional_passes(test, compound->offset);
      for (const OrderByItem& item : compound->order_by) ok = ok && is_time_independent_expr(test, item.expr);
      if (!ok) break;
    }
  }
  ok = ok && is_time_independent_body(test, query.body);
  for (const std::string& name : added) test.cte_names.erase(name);
  return ok;
}

// A set-operation chain nests down its left operands one level per arm: it
// is walked with a loop; only the right operands (parenthesised bodies,
// nested no deeper than the parser allows) recurse.
bool is_time_independent_body(TimeIndependenceTest& test, const SelectBody& body) {
  const SelectBody* arm = &body;
  while (const auto* compound = arm->get_if<CompoundSelect>()) {
    if (!is_time_independent_body(test, *compound->right)) return false;
    for (const OrderByItem& item : compound->order_by) {
      if (!is_time_independent_expr(test, item.expr)) return false;
    }
    if (!optional_passes(test, compound->limit) || !optional_passes(test, compound->offset)) return false;
    arm = compound->left.get();
  }
  if (arm->is_data_modifying()) return false;
  return is_time_independent_select(test, arm->as<SelectStmt>());
}

bool is_time_independent_select(TimeIndependenceTest& test, const SelectStmt& s) {
  if (s.from_args || s.from_json_table) return false;
  if (s.from_subquery) {
    if (!is_time_independent_query(test, *s.from_subquery->query)) return false;
  } else if (!s.from.empty() && !is_time_independent_source(test, s.from)) {
    return false;
  }
  for (const JoinClause& join : s.joins) {
    if (join.table.args) return false;
    if (join.subquery) {
      if (!is_time_independent_query(test, *join.subquery->query)) return false;
    } else if (!is_time_independent_source(test, join.table.name)) {
      return false;
    }
    if (!optional_passes(test, join.on_clause)) return false;
  }
  for (const SelectColumn& item : s.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && !is_time_independent_expr(test, e->expr)) return false;
  }
  if (!optional_passes(test, s.where_clause)) return false;
  for (const Expr& e : s.group_by) {
    if (!is_time_independent_expr(test, e)) return false;
  }
  if (!optional_passes(test, s.having)) return false;
  for (const OrderByItem& item : s.order_by) {
    if (!is_time_independent_expr(test, item.expr)) return false;
  }
  return optional_passes(test, s.limit) && optional_passes(test, s.offset);
}

bool is_time_independent_frame(TimeIndependenceTest& test, const WindowFrame& frame) {
  for (const WindowFrameBound* bound : {&frame.start, &frame.end}) {
    if (const auto* p = bound->get_if<WindowFrameBound::Preceding>(); p && !is_time_independent_expr(test, *p->offset)) {
      return false;
    }
    if (const auto* f = bound->get_if<WindowFrameBound::Following>(); f && !is_time_independent_expr(test, *f->offset)) {
      return false;
    }
  }
  return true;
}

bool is_time_independent_expr(TimeIndependenceTest& test, const Expr& root) {
  std::vector<const Expr*> stack{&root};
  auto push = [&](const Expr& e) { stack.push_back(&e); };
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case ExprKind::InputRef: return false;
      case ExprKind::BinaryOp: {
        const auto& b = e.as<Expr::BinaryOp>();
        if (is_vector_distance(b.op) || binary_op_reads_session_zone(b)) return false;
        push(*b.right);
        push(*b.left);
        break;
      }
      case ExprKind::UnaryOp: push(*e.as<Expr::UnaryOp>().expr); break;
      case ExprKind::Cast: push(*e.as<Expr::Cast>().expr); break;
      case ExprKind::Collate: push(*e.as<Expr::Collate>().expr); break;
      case ExprKind::IsNull: push(*e.as<Expr::IsNull>().expr); break;
      case ExprKind::IsNotNull: push(*e.as<Expr::IsNotNull>().expr); break;
      case ExprKind::IsDistinctFrom:
        push(*e.as<Expr::IsDistinctFrom>().right);
        push(*e.as<Expr::IsDistinctFrom>().left);
        break;
      case ExprKind::Between: {
        const auto& b = e.as<Expr::Between>();
        push(*b.high);
        push(*b.low);
        push(*b.expr);
        break;
      }
      case ExprKind::Like: {
        const auto& l = e.as<Expr::Like>();
        if (l.escape) push(*l.escape);
        push(*l.pattern);
        push(*l.expr);
        break;
      }
      case ExprKind::InSet: push(*e.as<Expr::InSet>().expr); break;
      case ExprKind::InList:
        for (const Expr& item : e.as<Expr::InList>().list) push(item);
        push(*e.as<Expr::InList>().expr);
        break;
      case ExprKind::Coalesce:
        for (const Expr& item : e.as<Expr::Coalesce>().items) push(item);
        break;
      case ExprKind::ArrayLiteral:
        for (const Expr& item : e.as<Expr::ArrayLiteral>().items) push(item);
        break;
      case ExprKind::Case: {
        const auto& c = e.as<Expr::Case>();
        if (c.else_result) push(*c.else_result);
        for (const auto& branch : c.conditions) {
          push(branch.then);
          push(branch.when);
        }
        if (c.operand) push(*c.operand);
        break;
      }
      case ExprKind::Function: {
        const auto& call = e.as<Expr::Function>();
        if (!is_deterministic_function(ascii_upper(call.name), call.args)) return false;
        if (call.filter) push(*call.filter);
        for (const Expr& arg : call.args) push(arg);
        break;
      }
      case ExprKind::WindowFunction: {
        const auto& w = e.as<Expr::WindowFunction>();
        if (is_volatile_function(ascii_upper(w.name), w.args.size())) return false;
        if (w.spec.frame && !is_time_independent_frame(test, *w.spec.frame)) return false;
        for (const OrderByItem& item : w.spec.order_by) push(item.expr);
        for (const Expr& p : w.spec.partition_by) push(p);
        for (const Expr& arg : w.args) push(arg);
        break;
      }
      case ExprKind::ScalarSubquery:
        if (!is_time_independent_select(test, *e.as<Expr::ScalarSubquery>().subquery)) return false;
        break;
      case ExprKind::Exists:
        if (!is_time_independent_select(test, *e.as<Expr::Exists>().subquery)) return false;
        break;
      case ExprKind::InSubquery: {
        const auto& in = e.as<Expr::InSubquery>();
        if (!is_time_independent_expr(test, *in.expr) || !is_time_independent_select(test, *in.subquery)) return false;
        break;
      }
      case ExprKind::Quantified: {
        const auto& q = e.as<Expr::Quantified>();
        if (!is_time_independent_expr(test, *q.left)) return false;
        if (const auto* sub = q.right.get_if<SelectStmt>()) {
          if (!is_time_independent_select(test, *sub)) return false;
        } else {
          push(q.right.as<Expr>());
        }
        break;
      }
      default: break;
    }
  }
  return true;
}

bool columns_are_time_independent(TimeIndependenceTest& test, std::span<const ColumnDef> columns) {
  for (const ColumnDef& column : columns) {
    for (const ExprPtr& e : {column.default_expr, column.generated_expr}) {
      if (!e) continue;
      bool has_parameter = false;
      contains_parameter(*e, has_parameter);
      if (contains_subquery(*e) || has_parameter || !is_time_independent_expr(test, *e)) return false;
    }
  }
  return true;
}

bool is_time_independent_source(TimeIndependenceTest& test, std::string_view name) {
  const std::string lowered = ascii_lower(name);
  if (test.cte_names.contains(lowered)) return true;
  const TableSchema* table = test.schema.get_table(lowered);
  const ViewDef* view = test.schema.get_view(lowered);
  // A user table or view of the same name hides a system table.
  if (table == nullptr && view == nullptr && find_system_table(test.schema.system_tables(), lowered) != nullptr) {
    return false;
  }
  if (table != nullptr) return columns_are_time_independent(test, table->columns());
  if (view != nullptr) {
    if (!test.visited_views.insert(lowered).second) return true;
    std::unordered_set<std::string> outer;
    outer.swap(test.cte_names);
    bool ok = false;
    auto parsed = parse_statement(view->sql, true);
    if (parsed && parsed->is<SelectQuery>()) ok = is_time_independent_query(test, parsed->as<SelectQuery>());
    test.cte_names.swap(outer);
    return ok;
  }
  return test.schema.get_matview(lowered) != nullptr;
}

}  // namespace roz::sql

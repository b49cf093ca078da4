#include "sql/stmt/query_traversal.h"

#include <vector>

namespace roz::sql {
namespace {

void visit_optional(const std::optional<Expr>& e, ExprVisitor v) {
  if (e) v(*e);
}

void visit_list(const std::vector<Expr>& list, ExprVisitor v) {
  for (const Expr& e : list) v(e);
}

void visit_order_by(const std::vector<OrderByItem>& items, ExprVisitor v) {
  for (const OrderByItem& item : items) v(item.expr);
}

void visit_items(const std::optional<std::vector<SelectColumn>>& items, ExprVisitor v) {
  if (!items) return;
  for (const SelectColumn& item : *items) {
    if (auto* e = item.get_if<SelectColumn::ExprItem>()) v(e->expr);
  }
}

void visit_select_query(const SelectQuery& query, ExprVisitor v) {
  for (const CteDefinition& cte : query.ctes) visit_query_body_exprs(cte.body, v);
  visit_query_body_exprs(query.body, v);
}

void visit_insert(const InsertStmt& insert, ExprVisitor v) {
  visit_items(insert.returning, v);
  if (auto* values = insert.source.get_if<InsertSource::Values>()) {
    for (const auto& row : values->rows) visit_list(row, v);
  } else {
    visit_select_query(insert.source.as<SelectQuery>(), v);
  }
  if (insert.on_conflict) {
    if (auto* update = insert.on_conflict->action.get_if<ConflictAction::DoUpdate>()) {
      for (const Assignment& a : update->assignments) v(a.value);
      visit_optional(update->where_clause, v);
    }
  }
}

void visit_update(const UpdateStmt& update, ExprVisitor v) {
  visit_items(update.returning, v);
  for (const Assignment& a : update.assignments) v(a.value);
  visit_optional(update.where_clause, v);
}

void visit_delete(const DeleteStmt& del, ExprVisitor v) {
  visit_items(del.returning, v);
  visit_optional(del.where_clause, v);
}

}  // namespace

void visit_query_exprs(const SelectStmt& q, ExprVisitor v) {
  if (q.from_subquery) visit_select_query(*q.from_subquery->query, v);
  if (q.from_args) visit_list(*q.from_args, v);
  if (q.from_json_table) v(q.from_json_table->source);
  for (const SelectColumn& item : q.columns) {
    if (auto* e = item.get_if<SelectColumn::ExprItem>()) v(e->expr);
  }
  for (const JoinClause& join : q.joins) {
    if (join.subquery) visit_select_query(*join.subquery->query, v);
    if (join.table.args) visit_list(*join.table.args, v);
    visit_optional(join.on_clause, v);
  }
  visit_optional(q.where_clause, v);
  visit_order_by(q.order_by, v);
  visit_optional(q.limit, v);
  visit_optional(q.offset, v);
  visit_list(q.group_by, v);
  visit_optional(q.having, v);
}

void visit_query_body_exprs(const SelectBody& body, ExprVisitor v) {
  // Set operations nest through their left operands: walk that chain down,
  // visit its innermost body, then each operation's own parts on the way up.
  std::vector<const CompoundSelect*> chain;
  const SelectBody* cur = &body;
  while (auto* compound = cur->get_if<CompoundSelect>()) {
    chain.push_back(compound);
    cur = compound->left.get();
  }
  if (auto* select = cur->get_if<SelectStmt>()) visit_query_exprs(*select, v);
  else if (auto* insert = cur->get_if<InsertStmt>()) visit_insert(*insert, v);
  else if (auto* update = cur->get_if<UpdateStmt>()) visit_update(*update, v);
  else if (auto* del = cur->get_if<DeleteStmt>()) visit_delete(*del, v);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const CompoundSelect& compound = **it;
    visit_query_body_exprs(*compound.right, v);
    visit_order_by(compound.order_by, v);
    visit_optional(compound.limit, v);
    visit_optional(compound.offset, v);
  }
}

bool contains_dml(const SelectBody& body) {
  std::vector<const SelectBody*> pending{&body};
  while (!pending.empty()) {
    const SelectBody* cur = pending.back();
    pending.pop_back();
    if (cur->is_data_modifying()) return true;
    if (auto* compound = cur->get_if<CompoundSelect>()) {
      pending.push_back(compound->right.get());
      pending.push_back(compound->left.get());
    }
  }
  return false;
}

void visit_statement_exprs(const Statement& statement, ExprVisitor v) {
  const Statement* s = &statement;
  while (auto* explain = s->get_if<Statement::Explain>()) s = explain->inner.get();
  if (auto* insert = s->get_if<InsertStmt>()) visit_insert(*insert, v);
  else if (auto* select = s->get_if<SelectQuery>()) visit_select_query(*select, v);
  else if (auto* update = s->get_if<UpdateStmt>()) visit_update(*update, v);
  else if (auto* del = s->get_if<DeleteStmt>()) visit_delete(*del, v);
}

}  // namespace roz::sql

#include "sql/convert/dml_conversion.h"

#include "sql/convert/dml_alias_scope.h"
#include "sql/convert/expr_conversion.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/convert/from_conversion.h"
#include "sql/convert/object_name.h"
#include "sql/convert/query_conversion.h"
#include "sql/convert/statement_conversion.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

Converted<void> check_insert_features(const p::Insert& insert) {
  if (insert.optimizer_hint) return refuse_unsupported("INSERT optimizer hints");
  if (insert.or_policy != p::Insert::Or::None) return refuse_unsupported("INSERT OR conflict policy");
  if (insert.ignore) return refuse_unsupported("INSERT IGNORE");
  if (insert.overwrite) return refuse_unsupported("INSERT OVERWRITE");
  if (insert.replace_into) return refuse_unsupported("REPLACE INTO");
  if (insert.row_alias) return refuse_unsupported("INSERT proposed-row aliases");
  if (!insert.assignments.empty()) return refuse_unsupported("INSERT SET assignments");
  if (insert.partitioned || !insert.after_columns.empty()) return refuse_unsupported("INSERT PARTITION");
  if (insert.priority != p::Insert::Priority::None) return refuse_unsupported("INSERT priority");
  if (insert.settings) return refuse_unsupported("INSERT SETTINGS");
  if (insert.format) return refuse_unsupported("INSERT FORMAT");
  return {};
}

Converted<InsertSource> convert_insert_source(const p::Query& source) {
  ROZ_CV_CHECK(check_query_clauses(source));
  if (const auto* values = source.body->get_if<p::Values>()) {
    if (source.with) return refuse_unsupported("WITH on INSERT VALUES");
    if (source.order_by) return refuse_unsupported("ORDER BY on INSERT VALUES");
    if (source.limit || source.offset) return refuse_unsupported("LIMIT/OFFSET on INSERT VALUES");
    InsertSource::Values rows;
    for (const p::ExprList& row : values->rows) {
      ROZ_CV_TRY(converted, convert_expr_list(row));
      rows.rows.push_back(std::move(converted));
    }
    return InsertSource(std::move(rows));
  }
  ROZ_CV_TRY(query, convert_query(source));
  return InsertSource(std::move(query));
}

Converted<Assignment> convert_assignment(const p::Assignment& a, bool on_conflict) {
  if (a.tuple) return refuse_unsupported(on_conflict ? "tuple assignment in ON CONFLICT" : "tuple assignment");
  std::string column = join_object_name(a.targets.front());
  if (on_conflict) column = ascii_lower(column);
  ROZ_CV_TRY(value, convert_expr(*a.value));
  return Assignment{std::move(column), std::move(value)};
}

Converted<std::vector<Assignment>> convert_assignments(const std::vector<p::Assignment>& list, bool on_conflict) {
  return convert_each<Assignment>(list, [&](const p::Assignment& a) { return convert_assignment(a, on_conflict); });
}

Converted<std::optional<std::vector<SelectColumn>>> convert_optional_returning(
    const std::optional<std::vector<p::SelectItem>>& items, const std::optional<std::string>& alias) {
  if (!items) return std::optional<std::vector<SelectColumn>>();
  ROZ_CV_TRY(converted, convert_returning(*items, alias));
  return std::optional<std::vector<SelectColumn>>(std::move(converted));
}

Converted<void> refuse_subqueries(const std::optional<std::vector<SelectColumn>>& items, std::string_view where) {
  if (!items) return {};
  for (const SelectColumn& item : *items) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e && contains_subquery(e->expr)) return refuse_unsupported("subqueries in " + std::string(where));
  }
  return {};
}

ConflictAction::DoUpdate* do_update_of(InsertStmt& insert) {
  if (!insert.on_conflict) return nullptr;
  return insert.on_conflict->action.get_if<ConflictAction::DoUpdate>();
}

Converted<void> check_insert_scopes(InsertStmt& insert, const std::optional<std::string>& alias) {
  ConflictAction::DoUpdate* update = do_update_of(insert);
  if (!alias) {
    if (update) {
      for (const Assignment& a : update->assignments) {
        if (contains_subquery(a.value)) return refuse_unsupported("subqueries in ON CONFLICT");
      }
      if (update->where_clause && contains_subquery(*update->where_clause)) {
        return refuse_unsupported("subqueries in ON CONFLICT");
      }
    }
    return refuse_subqueries(insert.returning, "RETURNING");
  }
  DmlAliasScope scope = new_dml_alias_scope(insert.table, alias, DmlScopeContext::InsertSource);
  if (auto* query = insert.source.get_if<SelectQuery>()) {
    for (CteDefinition& cte : query->ctes) ROZ_CV_CHECK(rewrite_scope_body(scope, cte.body));
    ROZ_CV_CHECK(rewrite_scope_body(scope, query->body));
  } else {
    for (auto& row : insert.source.as<InsertSource::Values>().rows) {
      for (Expr& e : row) ROZ_CV_CHECK(rewrite_scope_expr(scope, e));
    }
  }
  if (update) {
    scope.context = DmlScopeContext::OnConflict;
    for (Assignment& a : update->assignments) ROZ_CV_CHECK(rewrite_scope_expr(scope, a.value));
    if (update->where_clause) ROZ_CV_CHECK(rewrite_scope_expr(scope, *update->where_clause));
  }
  scope.context = DmlScopeContext::Returning;
  if (insert.returning) ROZ_CV_CHECK(rewrite_scope_items(scope, *insert.returning));
  return {};
}

// UPDATE and DELETE: the alias rewriting, or the RETURNING subquery test.
Converted<void> finish_target(const TableRef& target, std::vector<Assignment>* assignments,
                              std::optional<Expr>& where_clause, std::optional<std::vector<SelectColumn>>& returning) {
  if (!target.alias) return refuse_subqueries(returning, "RETURNING");
  DmlAliasScope scope = new_dml_alias_scope(target.name, target.alias, DmlScopeContext::Set);
  if (assignments) {
    for (Assignment& a : *assignments) ROZ_CV_CHECK(rewrite_scope_expr(scope, a.value));
  }
  scope.context = DmlScopeContext::Where;
  if (where_clause) ROZ_CV_CHECK(rewrite_scope_expr(scope, *where_clause));
  scope.context = DmlScopeContext::Returning;
  if (returning) ROZ_CV_CHECK(rewrite_scope_items(scope, *returning));
  return {};
}

}  // namespace

Converted<InsertStmt> convert_insert(const parser::Insert& insert) {
  ROZ_CV_CHECK(check_insert_features(insert));
  if (insert.table_function) return refuse_unsupported("INSERT into non-table object");
  InsertStmt out;
  out.table = ascii_lower(join_object_name(insert.table));
  out.columns = lowercase_ident_list(insert.columns);
  if (insert.source) {
    ROZ_CV_TRY(source, convert_insert_source(*insert.source));
    out.source = std::move(source);
  } else {
    // DEFAULT VALUES: one row of no values, in which every column takes its
    // default.
    InsertSource::Values values;
    values.rows.emplace_back();
    out.source = InsertSource(std::move(values));
  }
  if (insert.on_duplicate_key_update) {
    return refuse_parse("ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT");
  }
  if (insert.on_conflict) {
    ROZ_CV_TRY(on_conflict, convert_on_insert(*insert.on_conflict));
    out.on_conflict = std::move(on_conflict);
  }
  std::optional<std::string> alias;
  if (insert.table_alias) alias = insert.table_alias->value;
  ROZ_CV_TRY(returning, convert_optional_returning(insert.returning, alias));
  out.returning = std::move(returning);
  ROZ_CV_CHECK(check_insert_scopes(out, alias));
  return out;
}

Converted<OnConflictClause> convert_on_insert(const parser::OnConflict& on_conflict) {
  OnConflictClause out;
  switch (on_conflict.target) {
    case p::OnConflict::Target::None: break;
    case p::OnConflict::Target::OnConstraint:
      if (on_conflict.constraint.parts.size() > 1) return refuse_parse("qualified constraint names not supported");
      out.target = ConflictTarget(ConflictTarget::Constraint{ascii_lower(join_object_name(on_conflict.constraint))});
      break;
    case p::OnConflict::Target::Columns:
      out.target = ConflictTarget(ConflictTarget::Columns{lowercase_ident_list(on_conflict.columns)});
      break;
  }
  if (on_conflict.action == p::OnConflict::Action::DoNothing) {
    out.action = ConflictAction::DoNothing{};
    return out;
  }
  ConflictAction::DoUpdate update;
  ROZ_CV_TRY(assignments, convert_assignments(on_conflict.assignments, true));
  update.assignments = std::move(assignments);
  ROZ_CV_TRY(where, convert_optional_expr(on_conflict.selection));
  update.where_clause = std::move(where);
  out.action = std::move(update);
  return out;
}

Converted<UpdateStmt> convert_update(const parser::Update& update) {
  if (update.optimizer_hint) return refuse_unsupported("UPDATE optimizer hints");
  if (!update.from.empty()) return refuse_unsupported("UPDATE FROM");
  if (update.or_policy != p::Insert::Or::None) return refuse_unsupported("UPDATE OR conflict policy");
  if (update.limit) return refuse_unsupported("UPDATE LIMIT");
  ROZ_CV_TRY(target, convert_dml_target(update.table, "UPDATE"));
  UpdateStmt out;
  ROZ_CV_TRY(assignments, convert_assignments(update.assignments, false));
  out.assignments = std::move(assignments);
  ROZ_CV_TRY(where, convert_optional_expr(update.selection));
  out.where_clause = std::move(where);
  ROZ_CV_TRY(returning, convert_optional_returning(update.returning, target.alias));
  out.returning = std::move(returning);
  ROZ_CV_CHECK(finish_target(target, &out.assignments, out.where_clause, out.returning));
  out.table = std::move(target.name);
  return out;
}

Converted<DeleteStmt> convert_delete(const parser::Delete& del) {
  if (del.optimizer_hint) return refuse_unsupported("DELETE optimizer hints");
  if (!del.tables.empty()) return refuse_unsupported("multi-target DELETE");
  if (del.using_tables) return refuse_unsupported("DELETE USING");
  if (!del.order_by.empty()) return refuse_unsupported("DELETE ORDER BY");
  if (del.limit) return refuse_unsupported("DELETE LIMIT");
  if (del.from.size() != 1) return refuse_unsupported("multi-table DELETE");
  ROZ_CV_TRY(target, convert_dml_target(del.from.front(), "DELETE"));
  DeleteStmt out;
  ROZ_CV_TRY(where, convert_optional_expr(del.selection));
  out.where_clause = std::move(where);
  ROZ_CV_TRY(returning, convert_optional_returning(del.returning, target.alias));
  out.returning = std::move(returning);
  ROZ_CV_CHECK(finish_target(target, nullptr, out.where_clause, out.returning));
  out.table = std::move(target.name);
  return out;
}

Converted<TableRef> convert_dml_target(const parser::TableWithJoins& target, std::string_view word) {
  const std::string w(word);
  if (!target.joins.empty()) return refuse_unsupported(w + " with joined target");
  if (target.relation.kind != p::TableFactor::Kind::Table) return refuse_unsupported("non-table " + w + " target");
  ROZ_CV_TRY(source, convert_table_factor(target.relation));
  if (source.table.args) return refuse_unsupported(w + " target function arguments");
  return std::move(source.table);
}

Converted<std::vector<SelectColumn>> convert_returning(const std::vector<parser::SelectItem>& items,
                                                       const std::optional<std::string>& alias) {
  std::vector<SelectColumn> out;
  for (const p::SelectItem& item : items) {
    switch (item.kind) {
      case p::SelectItem::Kind::Expr: {
        ROZ_CV_CHECK(reject_window_and_aggregate(*item.expr, "RETURNING"));
        ROZ_CV_TRY(expr, convert_expr(*item.expr));
        std::optional<std::string> name;
        if (item.alias) name = item.alias->value;
        out.push_back(SelectColumn::ExprItem{std::move(expr), std::move(name)});
        break;
      }
      case p::SelectItem::Kind::Wildcard:
        ROZ_CV_CHECK(check_wildcard_options(item.options));
        out.push_back(SelectColumn::AllColumns{});
        break;
      case p::SelectItem::Kind::QualifiedWildcard: {
        std::string dotted = join_object_name(item.qualifier);
        ROZ_CV_CHECK(check_wildcard_options(item.options));
        if (alias && equals_ignoring_ascii_case(dotted, *alias)) {
          out.push_back(SelectColumn::AllColumns{});
        } else if (equals_ignoring_ascii_case(dotted, "old")) {
          out.push_back(SelectColumn::AllFromOld{});
        } else if (equals_ignoring_ascii_case(dotted, "new")) {
          out.push_back(SelectColumn::AllFromNew{});
        } else {
          return refuse_unsupported("RETURNING " + dotted + ".* \u2014 only old.* and new.* qualified wildcards allowed");
        }
        break;
      }
      case p::SelectItem::Kind::ExprWildcard:
        ROZ_CV_CHECK(check_wildcard_options(item.options));
        return refuse_unsupported("expression.* in RETURNING");
    }
  }
  return out;
}

}  // namespace roz::sql

#include "sql/convert/scope_check.h"

#include <algorithm>
#include <optional>

#include "sql/convert/qualifier_rewrite.h"
#include "sql/frontend/parse_statement.h"
#include "sql/stmt/recursion_guard.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

Converted<void> check_select(ScopeContext& ctx, SelectStmt& select);
Converted<void> check_query_body(ScopeContext& ctx, SelectBody& body);
Converted<void> check_statement(ScopeContext& ctx, Statement& statement);

// Pushes a frame for the rest of the scope; pops it on every way out.
class FrameScope {
 public:
  FrameScope(ScopeContext& ctx, std::vector<ScopeEntry> frame) : ctx_(ctx) { ctx_.frames.push_back(std::move(frame)); }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  ~FrameScope() { ctx_.frames.pop_back(); }

 private:
  ScopeContext& ctx_;
};

bool names_contain(const ScopeEntry& entry, const std::string& name) {
  return std::find(entry.names.begin(), entry.names.end(), name) != entry.names.end();
}

// A reference from inside a LIMIT or OFFSET to a source of that clause's
// own level.
Converted<void> check_count_clause(const ScopeContext& ctx, std::size_t frame) {
  for (const CountClause& clause : ctx.count_clauses) {
    if (clause.frame == frame) {
      return refuse_parse("argument of " + std::string(clause.clause) + " must not contain variables");
    }
  }
  return {};
}

Converted<void> resolve_qualifier(ScopeContext& ctx, Expr::QualifiedColumn& column) {
  const std::string l = ascii_lower(column.table);
  for (auto frame = ctx.frames.rbegin(); frame != ctx.frames.rend(); ++frame) {
    for (std::size_t i = 0; i < frame->size(); ++i) {
      if (!names_contain((*frame)[i], l)) continue;
      for (std::size_t j = i + 1; j < frame->size(); ++j) {
        if (!names_contain((*frame)[j], l)) continue;
        if (ctx.lenient) return {};
        return std::unexpected(SqlError::ambiguous_column(column.table + "." + column.column));
      }
      if (!ctx.lenient) ROZ_CV_CHECK(check_count_clause(ctx, static_cast<std::size_t>(ctx.frames.rend() - frame) - 1));
      if (column.table != (*frame)[i].canonical) column.table = (*frame)[i].canonical;
      return {};
    }
  }
  if (std::find(ctx.extra_qualifiers.begin(), ctx.extra_qualifiers.end(), l) != ctx.extra_qualifiers.end()) return {};
  if (ctx.lenient) return {};
  for (const ScopeEntry& entry : ctx.other_items) {
    if (names_contain(entry, l)) return refuse_parse("invalid reference to FROM-clause entry for table '" + column.table + "'");
  }
  return std::unexpected(SqlError::column_not_found(column.table + "." + column.column));
}

Converted<void> check_expr_scopes(ScopeContext& ctx, Expr& expr) {
  // Correlated references in a subquery resolve to the enclosing levels.
  return rewrite_qualified_columns(
      expr, [&](Expr& column) { return resolve_qualifier(ctx, column.as<Expr::QualifiedColumn>()); },
      [&](SelectStmt& subquery) { return check_select(ctx, subquery); });
}

Converted<void> check_optional(ScopeContext& ctx, std::optional<Expr>& e) {
  if (!e) return {};
  return check_expr_scopes(ctx, *e);
}

// LIMIT or OFFSET of the innermost level, with that level marked.
Converted<void> check_count_clause_expr(ScopeContext& ctx, std::optional<Expr>& e, std::string_view clause) {
  if (!e) return {};
  ctx.count_clauses.push_back({ctx.frames.size() - 1, clause});
  Converted<void> checked = check_expr_scopes(ctx, *e);
  ctx.count_clauses.pop_back();
  return checked;
}

Converted<void> check_select_items(ScopeContext& ctx, std::vector<SelectColumn>& items) {
  return rewrite_select_items(items, [&](Expr& e) { return check_expr_scopes(ctx, e); });
}

Converted<void> check_returning(ScopeContext& ctx, std::optional<std::vector<SelectColumn>>& returning) {
  std::vector<std::string> saved = std::move(ctx.extra_qualifiers);
  ctx.extra_qualifiers = {"old", "new"};
  Converted<void> result = returning ? check_select_items(ctx, *returning) : Converted<void>();
  ctx.extra_qualifiers = std::move(saved);
  return result;
}

Converted<void> check_select_query(ScopeContext& ctx, SelectQuery& query) {
  for (CteDefinition& cte : query.ctes) ROZ_CV_CHECK(check_query_body(ctx, cte.body));
  return check_query_body(ctx, query.body);
}

// Each ON condition over its own FROM item's sources up to the one it
// joins; `entries` holds every source of the level, the FROM source first.
Converted<void> check_on_conditions(ScopeContext& ctx, std::vector<JoinClause>& joins,
                                    const std::vector<ScopeEntry>& entries) {
  if (entries.size() != joins.size() + 1) {
    FrameScope level(ctx, entries);
    for (JoinClause& join : joins) ROZ_CV_CHECK(check_optional(ctx, join.on_clause));
    return {};
  }
  const std::vector<ScopeEntry> saved = ctx.other_items;
  const auto at = [&](std::size_t i) { return entries.begin() + static_cast<std::ptrdiff_t>(i); };
  Converted<void> checked;
  std::size_t head = 0;
  for (std::size_t j = 0; j < joins.size() && checked; ++j) {
    if (joins[j].from_item) head = j + 1;
    if (!joins[j].on_clause) continue;
    // Names of enclosing levels' other items stay refused inside a subquery here.
    ctx.other_items = saved;
    ctx.other_items.insert(ctx.other_items.end(), entries.begin(), at(head));
    FrameScope item(ctx, std::vector<ScopeEntry>(at(head), at(j + 2)));
    checked = check_optional(ctx, joins[j].on_clause);
  }
  ctx.other_items = saved;
  return checked;
}

// Two sources of one level under one name: no qualifier could tell them
// apart, so the level is refused whatever it reads. A dotted name counts by
// its last part, which is the qualifier it answers to.
Converted<void> refuse_repeated_names(const std::vector<ScopeEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[i].names.back() == entries[j].names.back()) {
        return refuse_parse("table name \"" + entries[i].names.back() + "\" specified more than once");
      }
    }
  }
  return {};
}

// A set operation sorts its result by output columns alone: a name of one
// (COLLATE may follow) or a position. Its operands' sources are out of
// reach there, so an expression or a qualified name is refused.
Converted<void> check_set_operation_order(const std::vector<OrderByItem>& items) {
  for (const OrderByItem& item : items) {
    if (item.output_ordinal) continue;
    const Expr* e = &item.expr;
    if (const auto* collate = e->get_if<Expr::Collate>()) e = collate->expr.get();
    if (e->is<Expr::Column>()) continue;
    if (const auto* qualified = e->get_if<Expr::QualifiedColumn>()) {
      return std::unexpected(SqlError::column_not_found(qualified->table + "." + qualified->column));
    }
    return refuse_parse("invalid UNION/INTERSECT/EXCEPT ORDER BY clause");
  }
  return {};
}

Converted<void> check_select(ScopeContext& ctx, SelectStmt& select) {
  if (select.from_subquery) ROZ_CV_CHECK(check_select_query(ctx, *select.from_subquery->query));
  if (select.from_args) {
    for (Expr& arg : *select.from_args) ROZ_CV_CHECK(check_expr_scopes(ctx, arg));
  }
  if (select.from_json_table) ROZ_CV_CHECK(check_expr_scopes(ctx, select.from_json_table->source));
  std::vector<ScopeEntry> entries;
  if (!select.from.empty()) entries.push_back(make_scope_entry(select.from, select.from_alias));
  for (JoinClause& join : select.joins) {
    if (join.table.args) {
      for (Expr& arg : *join.table.args) {
        FrameScope sources(ctx, entries);
        ROZ_CV_CHECK(check_expr_scopes(ctx, arg));
      }
    }
    if (join.subquery) {
      if (join.subquery->lateral) {
        FrameScope sources(ctx, entries);
        ROZ_CV_CHECK(check_select_query(ctx, *join.subquery->query));
      } else {
        ROZ_CV_CHECK(check_select_query(ctx, *join.subquery->query));
      }
    }
    entries.push_back(make_scope_entry(join.table.name, join.table.alias));
  }
  if (!ctx.lenient) ROZ_CV_CHECK(refuse_repeated_names(entries));
  ROZ_CV_CHECK(check_on_conditions(ctx, select.joins, entries));
  FrameScope level(ctx, std::move(entries));
  ROZ_CV_CHECK(check_select_items(ctx, select.columns));
  ROZ_CV_CHECK(check_optional(ctx, select.where_clause));
  for (Expr& e : select.group_by) ROZ_CV_CHECK(check_expr_scopes(ctx, e));
  ROZ_CV_CHECK(check_optional(ctx, select.having));
  for (OrderByItem& item : select.order_by) ROZ_CV_CHECK(check_expr_scopes(ctx, item.expr));
  ROZ_CV_CHECK(check_count_clause_expr(ctx, select.limit, "LIMIT"));
  return check_count_clause_expr(ctx, select.offset, "OFFSET");
}

Converted<void> check_insert(ScopeContext& ctx, InsertStmt& insert) {
  if (auto* values = insert.source.get_if<InsertSource::Values>()) {
    for (auto& row : values->rows) {
      for (Expr& e : row) ROZ_CV_CHECK(check_expr_scopes(ctx, e));
    }
  } else {
    ROZ_CV_CHECK(check_select_query(ctx, insert.source.as<SelectQuery>()));
  }
  if (insert.on_conflict) {
    if (auto* update = insert.on_conflict->action.get_if<ConflictAction::DoUpdate>()) {
      FrameScope frame(ctx, {make_scope_entry(insert.table, std::nullopt), make_scope_entry("excluded", std::nullopt)});
      for (Assignment& a : update->assignments) ROZ_CV_CHECK(check_expr_scopes(ctx, a.value));
      ROZ_CV_CHECK(check_optional(ctx, update->where_clause));
    }
  }
  FrameScope frame(ctx, {make_scope_entry(insert.table, std::nullopt)});
  return check_returning(ctx, insert.returning);
}

Converted<void> check_update(ScopeContext& ctx, UpdateStmt& update) {
  FrameScope frame(ctx, {make_scope_entry(update.table, std::nullopt)});
  for (Assignment& a : update.assignments) ROZ_CV_CHECK(check_expr_scopes(ctx, a.value));
  ROZ_CV_CHECK(check_optional(ctx, update.where_clause));
  return check_returning(ctx, update.returning);
}

Converted<void> check_delete(ScopeContext& ctx, DeleteStmt& del) {
  FrameScope frame(ctx, {make_scope_entry(del.table, std::nullopt)});
  ROZ_CV_CHECK(check_optional(ctx, del.where_clause));
  return check_returning(ctx, del.returning);
}

Converted<void> check_query_body(ScopeContext& ctx, SelectBody& body) {
  ROZ_SQL_RECURSION_GUARD();
  SetOperationChain chain = set_operation_chain(body);
  SelectBody* cur = chain.innermost;
  if (auto* select = cur->get_if<SelectStmt>()) {
    ROZ_CV_CHECK(check_select(ctx, *select));
  } else if (auto* insert = cur->get_if<InsertStmt>()) {
    ROZ_CV_CHECK(check_insert(ctx, *insert));
  } else if (auto* update = cur->get_if<UpdateStmt>()) {
    ROZ_CV_CHECK(check_update(ctx, *update));
  } else if (auto* del = cur->get_if<DeleteStmt>()) {
    ROZ_CV_CHECK(check_delete(ctx, *del));
  }
  // A set operation's own LIMIT and OFFSET are not checked.
  for (auto it = chain.operations.rbegin(); it != chain.operations.rend(); ++it) {
    ROZ_CV_CHECK(check_query_body(ctx, *(*it)->right));
    if (!ctx.lenient) ROZ_CV_CHECK(check_set_operation_order((*it)->order_by));
  }
  return {};
}

Converted<void> check_statement(ScopeContext& ctx, Statement& statement) {
  Statement* s = &statement;
  while (auto* explain = s->get_if<Statement::Explain>()) s = explain->inner.get();
  if (auto* query = s->get_if<SelectQuery>()) return check_select_query(ctx, *query);
  if (auto* insert = s->get_if<InsertStmt>()) return check_insert(ctx, *insert);
  if (auto* update = s->get_if<UpdateStmt>()) return check_update(ctx, *update);
  if (auto* del = s->get_if<DeleteStmt>()) return check_delete(ctx, *del);
  if (auto* view = s->get_if<CreateViewStmt>()) {
    if (ctx.lenient) return {};
    ROZ_CV_CHECK(parse_statement(view->sql, false));
    return {};
  }
  if (auto* matview = s->get_if<CreateMatviewStmt>()) return check_select_query(ctx, matview->select_parsed);
  if (auto* trigger = s->get_if<CreateTriggerStmt>()) {
    ctx.extra_qualifiers = {"old", "new"};
    if (trigger->when_expr) ROZ_CV_CHECK(check_expr_scopes(ctx, *trigger->when_expr));
    for (Statement& body : trigger->body) ROZ_CV_CHECK(check_statement(ctx, body));
    return {};
  }
  return {};
}

}  // namespace

ScopeEntry make_scope_entry(std::string_view name, const std::optional<std::string>& alias) {
  ScopeEntry entry;
  entry.canonical = ascii_lower(alias ? std::string_view(*alias) : name);
  entry.names.push_back(entry.canonical);
  if (std::size_t dot = entry.canonical.rfind('.'); dot != std::string::npos) {
    entry.names.push_back(entry.canonical.substr(dot + 1));
  }
  return entry;
}

Converted<void> check_statement_scopes(ScopeContext& context, Statement& statement) {
  return check_statement(context, statement);
}

}  // namespace roz::sql

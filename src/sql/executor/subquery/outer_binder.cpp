#include "sql/executor/subquery/outer_binder.h"

#include <algorithm>
#include <utility>

#include "sql/eval/column_resolver.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/from/table_functions.h"
#include "sql/frontend/parse_statement.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/expr_to_sql.h"
#include "sql/stmt/recursion_guard.h"

namespace roz::sql {

namespace {

using Status = std::expected<void, SqlError>;

void json_table_names(const std::vector<JsonTableColumn>& columns, std::vector<std::string>& out) {
  for (const JsonTableColumn& c : columns) {
    if (const auto* named = c.get_if<JsonTableColumn::Named>()) out.push_back(named->name);
    else if (const auto* ordinal = c.get_if<JsonTableColumn::Ordinality>()) out.push_back(ordinal->name);
    else json_table_names(c.as<JsonTableColumn::Nested>().columns, out);
  }
}

void rename_declared(OutputNames& names, const std::vector<std::string>& declared) {
  if (!names || declared.empty()) return;
  const std::size_t n = std::min(names->size(), declared.size());
  for (std::size_t i = 0; i < n; ++i) (*names)[i] = declared[i];
}

// The first SELECT of a body, following the left side of set operations.
SelectStmt* leftmost_select(SelectBody& body) {
  SelectBody* b = &body;
  while (auto* compound = b->get_if<CompoundSelect>()) b = compound->left.get();
  return b->get_if<SelectStmt>();
}

}  // namespace

OuterRefBinder::OuterRefBinder(const SchemaCache& schema, const CteBindings& statement_ctes,
                               std::span<const BindingScope> chain, std::optional<std::span<const Value>> outer_row,
                               const json::CancelFlag* cancel)
    : schema_(schema), statement_ctes_(statement_ctes), chain_(chain), outer_row_(outer_row), cancel_(cancel) {}

std::optional<std::vector<std::size_t>> OuterRefBinder::finish() && {
  if (captured_.empty()) return std::nullopt;
  std::sort(captured_.begin(), captured_.end());
  captured_.erase(std::unique(captured_.begin(), captured_.end()), captured_.end());
  return std::move(captured_);
}

Status OuterRefBinder::bind_column(Expr& expr, std::size_t position, std::uint8_t collation) {
  captured_.push_back(position);
  if (!outer_row_) return {};
  if (position >= outer_row_->size()) {
    return std::unexpected(SqlError::invalid_value("outer correlation row does not match its schema"));
  }
  expr = Expr::BoundColumn{(*outer_row_)[position], collation_from_byte(collation).value_or(Collation::Binary)};
  return {};
}

Status OuterRefBinder::bind_expr(Expr& expr) {
  // A left-deep chain of binary operators is walked with a loop.
  std::vector<Expr::BinaryOp*> spine;
  Expr* bottom = &expr;
  while (auto* op = bottom->get_if<Expr::BinaryOp>()) {
    spine.push_back(op);
    bottom = op->left.get();
  }
  ROZ_EX_CHECK(check_cancel(cancel_));
  if (depth_ > 0 && bottom->is<Expr::Column>()) {
    const std::string& name = bottom->as<Expr::Column>().name;
    const std::string lower = ascii_lower(name);
    const bool inner = std::any_of(scopes_.begin(), scopes_.end(), [&](const Scope& s) { return s.columns.contains(lower); });
    if (!inner) {
      ROZ_EX_TRY(found, resolve_outer_name(chain_, std::nullopt, name));
      if (found) {
        if (std::any_of(scopes_.begin(), scopes_.end(), [](const Scope& s) { return s.dynamic; })) {
          return std::unexpected(SqlError::unsupported(
              "cannot resolve bare column '" + name +
              "' between an outer row and a source without static columns; qualify the column"));
        }
        ROZ_EX_CHECK(bind_column(*bottom, found->position, found->collation));
      }
    }
  } else if (depth_ > 0 && bottom->is<Expr::QualifiedColumn>()) {
    const auto& q = bottom->as<Expr::QualifiedColumn>();
    const std::string lower = ascii_lower(q.table);
    const bool inner =
        std::any_of(scopes_.begin(), scopes_.end(), [&](const Scope& s) { return s.qualifiers.contains(lower); });
    if (!inner) {
      ROZ_EX_TRY(found, resolve_outer_name(chain_, std::string_view(q.table), q.column));
      if (found) ROZ_EX_CHECK(bind_column(*bottom, found->position, found->collation));
    }
  } else {
    ROZ_EX_CHECK(bind_children(*bottom));
  }
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) ROZ_EX_CHECK(bind_expr(*(*it)->right));
  return {};
}

Status OuterRefBinder::bind_children(Expr& e) {
  auto each = [&](std::vector<Expr>& list) -> Status {
    for (Expr& item : list) ROZ_EX_CHECK(bind_expr(item));
    return {};
  };
  auto select = [&](SelectStmt& s) -> Status {
    ROZ_EX_TRY(names, bind_select(s, true));
    (void)names;
    return {};
  };
  switch (e.kind()) {
    case ExprKind::UnaryOp: return bind_expr(*e.as<Expr::UnaryOp>().expr);
    case ExprKind::IsNull: return bind_expr(*e.as<Expr::IsNull>().expr);
    case ExprKind::IsNotNull: return bind_expr(*e.as<Expr::IsNotNull>().expr);
    case ExprKind::Cast: return bind_expr(*e.as<Expr::Cast>().expr);
    case ExprKind::Collate: return bind_expr(*e.as<Expr::Collate>().expr);
    case ExprKind::IsDistinctFrom: {
      auto& n = e.as<Expr::IsDistinctFrom>();
      ROZ_EX_CHECK(bind_expr(*n.left));
      return bind_expr(*n.right);
    }
    case ExprKind::Function: {
      auto& f = e.as<Expr::Function>();
      ROZ_EX_CHECK(each(f.args));
      if (f.filter) return bind_expr(*f.filter);
      return {};
    }
    case ExprKind::InList: {
      auto& n = e.as<Expr::InList>();
      ROZ_EX_CHECK(bind_expr(*n.expr));
      return each(n.list);
    }
    case ExprKind::InSet: return bind_expr(*e.as<Expr::InSet>().expr);
    case ExprKind::Between: {
      auto& n = e.as<Expr::Between>();
      ROZ_EX_CHECK(bind_expr(*n.expr));
      ROZ_EX_CHECK(bind_expr(*n.low));
      return bind_expr(*n.high);
    }
    case ExprKind::Like: {
      auto& n = e.as<Expr::Like>();
      ROZ_EX_CHECK(bind_expr(*n.expr));
      ROZ_EX_CHECK(bind_expr(*n.pattern));
      if (n.escape) return bind_expr(*n.escape);
      return {};
    }
    case ExprKind::Case: {
      auto& n = e.as<Expr::Case>();
      if (n.operand) ROZ_EX_CHECK(bind_expr(*n.operand));
      for (Expr::CaseBranch& b : n.conditions) {
        ROZ_EX_CHECK(bind_expr(b.when));
        ROZ_EX_CHECK(bind_expr(b.then));
      }
      if (n.else_result) return bind_expr(*n.else_result);
      return {};
    }
    case ExprKind::Coalesce: return each(e.as<Expr::Coalesce>().items);
    case ExprKind::ArrayLiteral: return each(e.as<Expr::ArrayLiteral>().items);
    case ExprKind::WindowFunction:
      return for_each_window_expr(e.as<Expr::WindowFunction>(), [&](Expr& part) { return bind_expr(part); });
    case ExprKind::InSubquery: {
      auto& n = e.as<Expr::InSubquery>();
      ROZ_EX_CHECK(bind_expr(*n.expr));
      return select(*n.subquery);
    }
    case ExprKind::Exists: return select(*e.as<Expr::Exists>().subquery);
    case ExprKind::ScalarSubquery: return select(*e.as<Expr::ScalarSubquery>().subquery);
    case ExprKind::Quantified: {
      auto& q = e.as<Expr::Quantified>();
      ROZ_EX_CHECK(bind_expr(*q.left));
      if (auto* array = std::get_if<Box<Expr>>(&q.right.node)) return bind_expr(**array);
      return select(*std::get<Box<SelectStmt>>(q.right.node));
    }
    default: return {};
  }
}

std::expected<OutputNames, SqlError> OuterRefBinder::source_columns(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (auto level = cte_scopes_.rbegin(); level != cte_scopes_.rend(); ++level) {
    for (const auto& [cte, columns] : *level) {
      if (cte == lower) return columns;
    }
  }
  if (!hide_statement_ctes_) {
    if (const SharedRowSet* bound = statement_ctes_.get(lower)) return OutputNames((*bound)->columns);
  }
  if (const TableSchema* table = schema_.get_table(lower)) {
    std::vector<std::string> names;
    for (const ColumnDef& c : table->columns()) names.push_back(c.name);
    return OutputNames(std::move(names));
  }
  if (const ViewDef* view = schema_.get_view(lower)) {
    if (!views_in_progress_.insert(lower).second) {
      return std::unexpected(SqlError::unsupported("recursive view in correlation scope"));
    }
    auto statement = parse_statement(view->sql, true);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto* query = statement->get_if<SelectQuery>();
    if (query == nullptr) return std::unexpected(SqlError::unsupported("view query must be SELECT"));
    // A view sees neither the CTEs around the reference nor the statement's.
    auto hidden_ctes = std::exchange(cte_scopes_, {});
    const bool hidden = std::exchange(hide_statement_ctes_, true);
    auto names = bind_query(*query, false);
    cte_scopes_ = std::move(hidden_ctes);
    hide_statement_ctes_ = hidden;
    views_in_progress_.erase(lower);
    if (!names) return std::unexpected(std::move(names.error()));
    rename_declared(*names, view->column_aliases);
    return std::move(*names);
  }
  if (const SystemTableEntry* system = system_table_for_name(lower, schema_)) {
    if (system->columns.empty()) return OutputNames();
    return OutputNames(std::vector<std::string>(system->columns.begin(), system->columns.end()));
  }
  return std::unexpected(SqlError::table_not_found(std::string(name)));
}

std::expected<OutputNames, SqlError> OuterRefBinder::bind_derived(DerivedTable& derived, bool bind_expressions) {
  if (derived.lateral) return bind_query(*derived.query, bind_expressions);
  // Its sibling FROM items are not visible to a derived table.
  Scope siblings = std::move(scopes_.back());
  scopes_.pop_back();
  auto names = bind_query(*derived.query, bind_expressions);
  scopes_.push_back(std::move(siblings));
  return names;
}

std::expected<OutputNames, SqlError> OuterRefBinder::bind_select(SelectStmt& select, bool bind_expressions) {
  ROZ_EX_CHECK(check_cancel(cancel_));
  ++depth_;
  scopes_.emplace_back();
  std::optional<std::vector<std::string>> combined(std::in_place);
  const bool joined = !select.joins.empty();
  auto bind_list = [&](std::optional<std::vector<Expr>>& args) -> Status {
    if (!args || !bind_expressions) return {};
    for (Expr& a : *args) ROZ_EX_CHECK(bind_expr(a));
    return {};
  };
  auto register_item = [&](const std::string& qualifier, const OutputNames& columns) {
    Scope& scope = scopes_.back();
    const std::string q = ascii_lower(qualifier);
    if (!q.empty()) scope.qualifiers.insert(q);
    if (!columns) {
      scope.dynamic = true;
      combined.reset();
      return;
    }
    for (const std::string& c : *columns) {
      std::string lower = ascii_lower(c);
      if (auto dot = lower.rfind('.'); dot != std::string::npos) scope.columns.insert(lower.substr(dot + 1));
      scope.columns.insert(lower);
      if (combined) combined->push_back(joined ? q + "." + c : c);
    }
  };
  auto body = [&]() -> std::expected<OutputNames, SqlError> {
    if (select.from_subquery) {
      ROZ_EX_TRY(columns, bind_derived(*select.from_subquery, bind_expressions));
      register_item(select.from_subquery->alias, columns);
    } else if (select.from_args) {
      ROZ_EX_CHECK(bind_list(select.from_args));
      ROZ_EX_TRY(columns, table_function_columns(schema_, select.from, *select.from_args, cancel_));
      register_item(select.from_alias.value_or(select.from), OutputNames(std::move(columns)));
    } else if (select.from_json_table) {
      if (bind_expressions) ROZ_EX_CHECK(bind_expr(select.from_json_table->source));
      std::vector<std::string> names;
      json_table_names(select.from_json_table->columns, names);
      register_item(select.from_alias.value_or(select.from), OutputNames(std::move(names)));
    } else if (!select.from.empty()) {
      ROZ_EX_TRY(columns, source_columns(select.from));
      register_item(select.from_alias.value_or(select.from), columns);
    }
    for (JoinClause& join : select.joins) {
      if (join.subquery) {
        ROZ_EX_TRY(columns, bind_derived(*join.subquery, bind_expressions));
        register_item(join.subquery->alias, columns);
      } else if (join.table.args) {
        ROZ_EX_CHECK(bind_list(join.table.args));
        ROZ_EX_TRY(columns, table_function_columns(schema_, join.table.name, *join.table.args, cancel_));
        register_item(join.table.alias.value_or(join.table.name), OutputNames(std::move(columns)));
      } else {
        ROZ_EX_TRY(columns, source_columns(join.table.name));
        register_item(join.table.alias.value_or(join.table.name), columns);
      }
      if (join.on_clause && bind_expressions) ROZ_EX_CHECK(bind_expr(*join.on_clause));
    }
    OutputNames names(std::in_place);
    for (SelectColumn& item : select.columns) {
      auto* e = item.get_if<SelectColumn::ExprItem>();
      if (e == nullptr) {
        if (!combined) names.reset();
        else if (names) names->insert(names->end(), combined->begin(), combined->end());
        continue;
      }
      std::string written = e->alias ? *e->alias : expr_to_sql(e->expr);
      if (names) names->push_back(written);
      if (!bind_expressions) continue;
      ROZ_EX_CHECK(bind_expr(e->expr));
      if (outer_row_ && !e->alias && expr_to_sql(e->expr) != written) e->alias = std::move(written);
    }
    if (!bind_expressions) return names;
    if (select.where_clause) ROZ_EX_CHECK(bind_expr(*select.where_clause));
    if (select.limit) ROZ_EX_CHECK(bind_expr(*select.limit));
    if (select.offset) ROZ_EX_CHECK(bind_expr(*select.offset));
    if (names) {
      for (const std::string& n : *names) scopes_.back().columns.insert(ascii_lower(n));
    }
    for (Expr& g : select.group_by) ROZ_EX_CHECK(bind_expr(g));
    if (select.having) ROZ_EX_CHECK(bind_expr(*select.having));
    for (OrderByItem& item : select.order_by) ROZ_EX_CHECK(bind_expr(item.expr));
    return names;
  };
  auto names = body();
  scopes_.pop_back();
  --depth_;
  return names;
}

std::expected<OutputNames, SqlError> OuterRefBinder::bind_body(SelectBody& body, bool bind_expressions) {
  ROZ_SQL_RECURSION_GUARD();
  if (auto* select = body.get_if<SelectStmt>()) return bind_select(*select, bind_expressions);
  auto* compound = body.get_if<CompoundSelect>();
  if (compound == nullptr) return std::unexpected(SqlError::unsupported("DML derived source in a mutation predicate"));
  ROZ_EX_TRY(names, bind_body(*compound->left, bind_expressions));
  ROZ_EX_TRY(right, bind_body(*compound->right, bind_expressions));
  (void)right;
  if (!bind_expressions) return names;
  Scope& scope = scopes_.emplace_back();
  if (names) {
    for (const std::string& n : *names) scope.columns.insert(ascii_lower(n));
  }
  auto bind_tail = [&]() -> Status {
    for (OrderByItem& item : compound->order_by) ROZ_EX_CHECK(bind_expr(item.expr));
    if (compound->limit) ROZ_EX_CHECK(bind_expr(*compound->limit));
    if (compound->offset) ROZ_EX_CHECK(bind_expr(*compound->offset));
    return {};
  };
  auto done = bind_tail();
  scopes_.pop_back();
  if (!done) return std::unexpected(std::move(done.error()));
  return names;
}

std::expected<OutputNames, SqlError> OuterRefBinder::bind_query(SelectQuery& query, bool bind_expressions) {
  cte_scopes_.emplace_back();
  auto run = [&]() -> std::expected<OutputNames, SqlError> {
    for (CteDefinition& cte : query.ctes) {
      const std::string name = ascii_lower(cte.name);
      if (query.recursive) {
        OutputNames provisional;
        if (!cte.column_aliases.empty()) {
          provisional = cte.column_aliases;
        } else if (SelectStmt* first = leftmost_select(cte.body)) {
          ROZ_EX_TRY(names, bind_select(*first, false));
          provisional = std::move(names);
        }
        cte_scopes_.back().emplace_back(name, std::move(provisional));
      }
      ROZ_EX_TRY(names, bind_body(cte.body, bind_expressions));
      rename_declared(names, cte.column_aliases);
      auto& level = cte_scopes_.back();
      auto it = std::find_if(level.begin(), level.end(), [&](const auto& entry) { return entry.first == name; });
      if (it != level.end()) it->second = std::move(names);
      else level.emplace_back(name, std::move(names));
    }
    return bind_body(query.body, bind_expressions);
  };
  auto names = run();
  cte_scopes_.pop_back();
  return names;
}

std::expected<std::optional<std::vector<std::size_t>>, SqlError> subquery_outer_positions(
    const SchemaCache& schema, const CteBindings& ctes, const Expr& expr, std::span<const BindingScope> chain,
    const json::CancelFlag* cancel) {
  Expr copy = deep_copy(expr);
  OuterRefBinder binder(schema, ctes, chain, std::nullopt, cancel);
  ROZ_EX_CHECK(binder.bind_expr(copy));
  return std::move(binder).finish();
}

std::expected<std::optional<std::vector<std::size_t>>, SqlError> bind_outer_references(
    SelectQuery& query, const SchemaCache& schema, const CteBindings& ctes, std::span<const BindingScope> chain,
    std::optional<std::span<const Value>> outer_row, const json::CancelFlag* cancel) {
  OuterRefBinder binder(schema, ctes, chain, outer_row, cancel);
  ROZ_EX_TRY(names, binder.bind_query(query, true));
  (void)names;
  return std::move(binder).finish();
}

}  // namespace roz::sql

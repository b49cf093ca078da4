#include "sql/convert/dml_alias_scope.h"

#include "sql/convert/qualifier_rewrite.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

constexpr std::string_view kHiddenPrefix = "__kestrix_dml_scope_";

Converted<void> rewrite_qualified(DmlAliasScope& scope, Expr& node) {
  auto& qualified = node.as<Expr::QualifiedColumn>();
  const std::string l = ascii_lower(qualified.table);
  for (auto map = scope.scope_maps.rbegin(); map != scope.scope_maps.rend(); ++map) {
    if (auto it = map->find(l); it != map->end()) {
      qualified.table = it->second;
      return {};
    }
  }
  const bool is_alias = l == scope.visible_qualifier;
  if (scope.context == DmlScopeContext::InsertSource) {
    // The source query's own tables are resolved later; the target is not
    // visible inside its own source.
    if (!is_alias) return {};
  } else if (is_alias) {
    if (scope.context == DmlScopeContext::OnConflict && scope.visible_qualifier == "excluded") {
      return std::unexpected(SqlError::ambiguous_column(qualified.table + "." + qualified.column));
    }
    if (!scope.scope_maps.empty()) {
      qualified.table = ascii_lower(scope.table_name);
    } else {
      node = Expr::column(std::move(qualified.column));
    }
    return {};
  }
  if (l == "old" || l == "new" || (l == "excluded" && scope.context == DmlScopeContext::OnConflict)) return {};
  return std::unexpected(SqlError::column_not_found(qualified.table + "." + qualified.column));
}

Converted<std::string> register_source_qualifier(DmlAliasScope& scope, std::string_view name) {
  const std::string l = ascii_lower(name);
  std::string qualifier = l;
  bool hidden = false;
  if (scope.context != DmlScopeContext::InsertSource) {
    const bool captures_target =
        scope.visible_qualifier != scope.table_name && equals_ignoring_ascii_case(name, scope.table_name);
    const bool pseudo_table = l == "old" || l == "new" || l == "excluded";
    hidden = captures_target || pseudo_table || scope.hidden_names.contains(l);
  }
  if (hidden) {
    do {
      qualifier = std::string(kHiddenPrefix) + std::to_string(scope.hidden_counter++);
    } while (scope.used_names.contains(qualifier));
    scope.used_names.insert(qualifier);
    scope.hidden_names.insert(qualifier);
  }
  auto& map = scope.scope_maps.back();
  if (map.contains(l)) return refuse_unsupported("duplicate source qualifier '" + l + "'");
  map.emplace(l, qualifier);
  return qualifier;
}

bool scope_map_has_renames(const std::map<std::string, std::string>& map) {
  for (const auto& [key, value] : map) {
    if (key != value) return true;
  }
  return false;
}

Converted<void> rewrite_optional(DmlAliasScope& scope, std::optional<Expr>& e) {
  if (!e) return {};
  return rewrite_scope_expr(scope, *e);
}

Converted<void> rewrite_list(DmlAliasScope& scope, std::vector<Expr>& list) {
  for (Expr& e : list) ROZ_CV_CHECK(rewrite_scope_expr(scope, e));
  return {};
}

Converted<void> rewrite_order_by(DmlAliasScope& scope, std::vector<OrderByItem>& items) {
  for (OrderByItem& item : items) ROZ_CV_CHECK(rewrite_scope_expr(scope, item.expr));
  return {};
}

Converted<void> rewrite_scope_derived(DmlAliasScope& scope, DerivedTable& derived) {
  // A subquery that is not LATERAL cannot see its sibling sources.
  std::optional<std::map<std::string, std::string>> hidden_level;
  if (!derived.lateral) {
    hidden_level = std::move(scope.scope_maps.back());
    scope.scope_maps.pop_back();
  }
  Converted<void> result = [&]() -> Converted<void> {
    for (CteDefinition& cte : derived.query->ctes) ROZ_CV_CHECK(rewrite_scope_body(scope, cte.body));
    return rewrite_scope_body(scope, derived.query->body);
  }();
  if (hidden_level) scope.scope_maps.push_back(std::move(*hidden_level));
  return result;
}

// One FROM or join source: its own expressions, then its qualifier.
Converted<void> rewrite_source(DmlAliasScope& scope, std::string& name, std::optional<std::string>& alias,
                               OptBox<DerivedTable>& derived, std::optional<std::vector<Expr>>& args,
                               OptBox<JsonTableSpec>& json_table) {
  if (derived) {
    ROZ_CV_CHECK(rewrite_scope_derived(scope, *derived));
    ROZ_CV_TRY(qualifier, register_source_qualifier(scope, derived->alias));
    derived->alias = qualifier;
    name = qualifier;
    if (alias) alias = qualifier;
    return {};
  }
  if (args) ROZ_CV_CHECK(rewrite_list(scope, *args));
  if (json_table) ROZ_CV_CHECK(rewrite_scope_expr(scope, json_table->source));
  const std::string& visible = alias ? *alias : name;
  std::string lowered = ascii_lower(visible);
  ROZ_CV_TRY(qualifier, register_source_qualifier(scope, visible));
  if (qualifier != lowered) alias = std::move(qualifier);
  return {};
}

}  // namespace

DmlAliasScope new_dml_alias_scope(std::string table_name, std::optional<std::string> alias, DmlScopeContext context) {
  DmlAliasScope scope;
  scope.visible_qualifier = ascii_lower(alias ? *alias : table_name);
  scope.used_names = {scope.visible_qualifier, ascii_lower(table_name)};
  scope.table_name = std::move(table_name);
  scope.context = context;
  return scope;
}

Converted<void> rewrite_scope_expr(DmlAliasScope& scope, Expr& expr) {
  return rewrite_qualified_columns(
      expr, [&](Expr& column) { return rewrite_qualified(scope, column); },
      [&](SelectStmt& subquery) -> Converted<void> {
        if (scope.context == DmlScopeContext::Returning || scope.context == DmlScopeContext::OnConflict) {
          return refuse_unsupported("subqueries in RETURNING or ON CONFLICT expressions");
        }
        return rewrite_scope_select(scope, subquery);
      });
}

Converted<void> rewrite_scope_items(DmlAliasScope& scope, std::vector<SelectColumn>& items) {
  return rewrite_select_items(items, [&](Expr& e) { return rewrite_scope_expr(scope, e); });
}

Converted<void> rewrite_scope_select(DmlAliasScope& scope, SelectStmt& select) {
  if (!select.from.empty()) scope.used_names.insert(ascii_lower(select.from_alias ? *select.from_alias : select.from));
  for (const JoinClause& join : select.joins) {
    scope.used_names.insert(ascii_lower(join.table.alias ? *join.table.alias : join.table.name));
  }
  scope.scope_maps.emplace_back();
  if (!select.from.empty()) {
    ROZ_CV_CHECK(rewrite_source(scope, select.from, select.from_alias, select.from_subquery, select.from_args,
                                select.from_json_table));
  }
  for (JoinClause& join : select.joins) {
    OptBox<JsonTableSpec> no_json_table;
    ROZ_CV_CHECK(rewrite_source(scope, join.table.name, join.table.alias, join.subquery, join.table.args,
                                no_json_table));
    ROZ_CV_CHECK(rewrite_optional(scope, join.on_clause));
  }
  if (!select.joins.empty() && scope_map_has_renames(scope.scope_maps.back())) {
    for (const SelectColumn& item : select.columns) {
      if (item.is<SelectColumn::AllColumns>()) {
        return refuse_unsupported("joined wildcard projection whose source qualifier captures a DML target alias");
      }
    }
  }
  ROZ_CV_CHECK(rewrite_scope_items(scope, select.columns));
  ROZ_CV_CHECK(rewrite_optional(scope, select.where_clause));
  ROZ_CV_CHECK(rewrite_optional(scope, select.limit));
  ROZ_CV_CHECK(rewrite_optional(scope, select.offset));
  ROZ_CV_CHECK(rewrite_optional(scope, select.having));
  ROZ_CV_CHECK(rewrite_list(scope, select.group_by));
  ROZ_CV_CHECK(rewrite_order_by(scope, select.order_by));
  scope.scope_maps.pop_back();
  return {};
}

Converted<void> rewrite_scope_body(DmlAliasScope& scope, SelectBody& body) {
  SetOperationChain chain = set_operation_chain(body);
  if (auto* select = chain.innermost->get_if<SelectStmt>()) {
    ROZ_CV_CHECK(rewrite_scope_select(scope, *select));
  } else if (scope.context != DmlScopeContext::InsertSource) {
    return refuse_unsupported("DML source inside a target-alias expression");
  }
  for (auto it = chain.operations.rbegin(); it != chain.operations.rend(); ++it) {
    CompoundSelect& compound = **it;
    ROZ_CV_CHECK(rewrite_scope_body(scope, *compound.right));
    ROZ_CV_CHECK(rewrite_order_by(scope, compound.order_by));
    ROZ_CV_CHECK(rewrite_optional(scope, compound.limit));
    ROZ_CV_CHECK(rewrite_optional(scope, compound.offset));
  }
  return {};
}

}  // namespace roz::sql

#include "sql/executor/subquery/correlation_keys.h"

#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/subquery/outer_binder.h"
#include "sql/frontend/parse_statement.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

bool same_name(std::string_view a, std::string_view b) { return to_ascii_lowercase(a) == to_ascii_lowercase(b); }

std::optional<std::size_t> table_column(const TableSchema& table, std::string_view name) {
  return table.find_column(name);
}

// The outer column an operand names, or none.
std::expected<std::optional<OuterColumn>, SqlError> outer_operand(const Expr& e, const TableSchema& table,
                                                                  std::string_view binding, const ScopeChain& outer) {
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (same_name(q->table, binding)) return std::optional<OuterColumn>();
    return resolve_outer_name(outer, std::string_view(q->table), q->column);
  }
  if (const auto* c = e.get_if<Expr::Column>()) {
    if (table_column(table, c->name)) return std::optional<OuterColumn>();
    return resolve_outer_name(outer, std::nullopt, c->name);
  }
  return std::optional<OuterColumn>();
}

// A view as a table of its result columns; none when its output names are
// not known without running it.
std::expected<std::shared_ptr<const TableSchema>, SqlError> view_columns(QueryContext& context,
                                                                         const SelectStmt& inner,
                                                                         const ViewDef& view) {
  const CteBindings none;
  SelectQuery star = star_query(inner, std::nullopt);
  OuterRefBinder binder(context.schema(), none, {}, std::nullopt, context.cancel());
  ROZ_EX_TRY(names, binder.bind_query(star, false));
  if (!names) return std::shared_ptr<const TableSchema>();
  ROZ_EX_TRY(statement, parse_statement(view.sql, true));
  const auto* query = statement.get_if<SelectQuery>();
  if (query == nullptr) return std::shared_ptr<const TableSchema>();
  const std::vector<std::uint8_t> collations =
      query_output_collations(query->body, context.schema(), none, names->size());
  ROZ_EX_TRY(schema, table_schema_from_result_columns(to_ascii_lowercase(inner.from), *names, collations));
  return std::make_shared<const TableSchema>(std::move(schema));
}

std::expected<bool, SqlError> reads_outer(QueryContext& context, const CteBindings& ctes, SelectQuery query,
                                          const ScopeChain& outer) {
  ROZ_EX_TRY(positions, bind_outer_references(query, context.schema(), ctes, outer, std::nullopt, context.cancel()));
  return positions.has_value();
}

}  // namespace

std::optional<std::size_t> inner_column_operand(const Expr& e, const TableSchema& table, std::string_view binding) {
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (!same_name(q->table, binding)) return std::nullopt;
    return table_column(table, q->column);
  }
  if (const auto* c = e.get_if<Expr::Column>()) return table_column(table, c->name);
  return std::nullopt;
}

SelectQuery star_query(const SelectStmt& inner, std::optional<Expr> where) {
  auto select = std::make_unique<SelectStmt>();
  select->columns.push_back(SelectColumn::AllColumns{});
  select->from = inner.from;
  select->from_alias = inner.from_alias;
  select->where_clause = std::move(where);
  SelectQuery q;
  q.body = Box<SelectStmt>(select.release());
  return q;
}

std::expected<std::optional<CorrelationSplit>, SqlError> split_correlation(QueryContext& context,
                                                                          const CteBindings& ctes,
                                                                          const SelectStmt& inner,
                                                                          const ScopeChain& outer,
                                                                          bool allow_views) {
  using Declined = std::optional<CorrelationSplit>;
  if (!inner.joins.empty() || inner.from_subquery || inner.from_args || inner.from_json_table ||
      !inner.where_clause) {
    return Declined();
  }
  const std::string from = to_ascii_lowercase(inner.from);
  if (ctes.get(from) != nullptr) return Declined();
  const TableSchema* table = context.schema().get_table(from);
  std::shared_ptr<const TableSchema> view;
  if (table == nullptr && allow_views) {
    if (const ViewDef* def = context.schema().get_view(from)) {
      ROZ_EX_TRY(columns, view_columns(context, inner, *def));
      view = std::move(columns);
      table = view.get();
    }
  }
  if (table == nullptr) return Declined();
  {
    // Every outer reference must sit in the WHERE clause.
    auto select = std::make_unique<SelectStmt>(deep_copy(inner));
    select->where_clause.reset();
    SelectQuery without;
    without.body = Box<SelectStmt>(select.release());
    ROZ_EX_TRY(correlated, reads_outer(context, ctes, std::move(without), outer));
    if (correlated) return Declined();
  }
  CorrelationSplit out;
  out.table = table;
  out.view_columns = std::move(view);
  out.binding = to_ascii_lowercase(inner.from_alias.value_or(inner.from));
  out.keys.all_conjuncts_keyed = true;
  for (const Expr* conjunct : split_conjuncts(*inner.where_clause)) {
    ROZ_EX_TRY(correlated, reads_outer(context, ctes, star_query(inner, deep_copy(*conjunct)), outer));
    if (!correlated) {
      out.inner_filter.push_back(deep_copy(*conjunct));
      continue;
    }
    bool keyed = false;
    if (const auto* eq = conjunct->get_if<Expr::BinaryOp>(); eq != nullptr && eq->op == BinOp::Eq) {
      for (bool outer_left : {true, false}) {
        const Expr& outer_side = outer_left ? *eq->left : *eq->right;
        const Expr& inner_side = outer_left ? *eq->right : *eq->left;
        auto o = outer_operand(outer_side, *table, out.binding, outer);
        // A name the chain cannot resolve is left to the per-row path, which
        // reports it.
        if (!o || !*o) continue;
        const std::optional<std::size_t> i = inner_column_operand(inner_side, *table, out.binding);
        if (!i) continue;
        out.keys.columns.push_back({(*o)->position, *i, outer_left});
        out.keys.collations.push_back(outer_left ? (*o)->collation
                                                 : static_cast<std::uint8_t>(table->columns()[*i].collation));
        keyed = true;
        break;
      }
    }
    if (!keyed) out.correlated_residual.push_back(conjunct);
  }
  return std::optional<CorrelationSplit>(std::move(out));
}

}  // namespace roz::sql

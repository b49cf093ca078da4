#include "sql/executor/from/from_clause.h"

#include <algorithm>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/join.h"
#include "sql/executor/query/cte.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/query/select_pipeline.h"
#include "sql/executor/subquery/expr_rewriter.h"
#include "sql/executor/subquery/keyed_lateral.h"
#include "sql/executor/subquery/outer_binder.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/executor/subquery/subquery_pipeline.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/planner/join_order.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/derived_column_names.h"

namespace roz::sql {

namespace {

struct SourceList {
  std::vector<FromSource> sources;

  ScopeChain chain() const {
    std::vector<ScopeSource> inputs;
    inputs.reserve(sources.size());
    for (const FromSource& s : sources) inputs.push_back({s.binding_name, s.table_name, s.schema.columns()});
    return scope_inputs_for_sources(inputs);
  }
  std::vector<ColumnDef> combined() const {
    std::vector<ColumnDef> out;
    for (const FromSource& s : sources) append_qualified_columns(out, s.binding_name, s.schema);
    return out;
  }
  std::size_t width() const {
    std::size_t n = 0;
    for (const FromSource& s : sources) n += s.schema.columns().size();
    return n;
  }
};

std::expected<FromSource, SqlError> derived_source(QueryContext& context, const CteBindings& ctes,
                                                   const DerivedTable& derived, std::span<const std::string> result) {
  const std::vector<std::uint8_t> collations =
      select_output_collations(context.schema(), ctes, *derived.query, result.size());
  std::vector<std::string> names(result.begin(), result.end());
  name_derived_columns(derived.query->body, names);
  const std::string alias = ascii_lower(derived.alias);
  ROZ_EX_TRY(schema, table_schema_from_result_columns(alias, names, collations));
  return FromSource{alias, alias, std::move(schema)};
}

// The ON condition with its subqueries made ready, and the slots of those
// left for the candidate rows.
struct PreparedCondition {
  std::optional<Expr> condition;
  std::unique_ptr<SubquerySlots> slots;
};

std::expected<PreparedCondition, SqlError> prepare_condition(const std::optional<Expr>& on, const ScopeChain& chain,
                                                             const SelectExecutor& executor) {
  PreparedCondition out;
  if (!on) return out;
  ROZ_EX_TRY(condition, prepare_join_condition(*on, chain, executor));
  out.condition = std::move(condition);
  if (has_subquery_in_conditional(*out.condition)) {
    out.slots = std::make_unique<SubquerySlots>(executor, chain);
    ROZ_EX_CHECK(out.slots->hoist(*out.condition));
  }
  return out;
}

class LateralJoin {
 public:
  LateralJoin(QueryContext& context, const CteBindings& ctes, const SelectExecutor& executor, SourceList& list)
      : context_(context), ctes_(ctes), executor_(executor), list_(list) {}

  std::expected<std::vector<Row>, SqlError> run(const JoinClause& clause, std::vector<Row> left) {
    const DerivedTable& derived = *clause.subquery;
    const json::CancelFlag* cancel = context_.cancel();
    const ScopeChain outer = list_.chain();
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_TRY(keyed, try_keyed_lateral_join(context_, ctes_, clause, outer, left));
    if (keyed) return finish(derived, std::move(keyed->rows), keyed->names);

    SelectQuery probe = deep_copy(*derived.query);
    ROZ_EX_TRY(positions, bind_outer_references(probe, context_.schema(), ctes_, outer, std::nullopt, cancel));
    std::optional<QueryResult> once;
    if (!positions) {
      ROZ_EX_TRY(result, run_query_body(context_, *derived.query, ctes_));
      once = std::move(result);
    }
    std::vector<Row> out;
    std::size_t candidates = 0;
    for (std::size_t l = 0; l < left.size(); ++l) {
      ROZ_EX_CHECK(check_cancel_at(cancel, l));
      std::optional<QueryResult> fresh;
      if (!once) {
        SelectQuery bound = deep_copy(*derived.query);
        ROZ_EX_TRY(read, bind_outer_references(bound, context_.schema(), ctes_, outer, left[l], cancel));
        (void)read;
        ROZ_EX_TRY(result, run_query_body(context_, bound, ctes_));
        fresh = std::move(result);
      }
      const QueryResult& inner = once ? *once : *fresh;
      if (!names_) ROZ_EX_CHECK(first_result(clause, inner));
      bool emitted = false;
      for (const Row& r : inner.rows) {
        ROZ_EX_CHECK(check_cancel_at(cancel, candidates++));
        Row candidate = left[l];
        candidate.insert(candidate.end(), r.begin(), r.end());
        if (condition_.condition) {
          const EvalContext eval = row_context(*resolver_, candidate, cancel);
          ROZ_EX_TRY(verdict, evaluate(*condition_.condition, EvalFrame(eval, condition_.slots.get())));
          if (!condition_is_true(verdict)) continue;
        }
        out.push_back(std::move(candidate));
        emitted = true;
      }
      if (!emitted && clause.join_type == JoinType::Left) {
        Row padded = std::move(left[l]);
        padded.resize(padded.size() + inner.columns.size());
        out.push_back(std::move(padded));
      }
    }
    if (!names_ && once) names_ = once->columns;
    return finish(derived, std::move(out), names_.value_or(std::vector<std::string>()));
  }

 private:
  // Names and, with an ON condition, the condition over the joined row.
  std::expected<void, SqlError> first_result(const JoinClause& clause, const QueryResult& inner) {
    names_ = inner.columns;
    if (!clause.on_clause) return {};
    SourceList with = list_;
    ROZ_EX_TRY(source, derived_source(context_, ctes_, *clause.subquery, *names_));
    with.sources.push_back(std::move(source));
    ROZ_EX_TRY(prepared, prepare_condition(clause.on_clause, with.chain(), executor_));
    condition_ = std::move(prepared);
    combined_ = with.combined();
    resolver_.emplace(combined_);
    return {};
  }

  std::expected<std::vector<Row>, SqlError> finish(const DerivedTable& derived, std::vector<Row> rows,
                                                   const std::vector<std::string>& names) {
    ROZ_EX_TRY(source, derived_source(context_, ctes_, derived, names));
    list_.sources.push_back(std::move(source));
    ROZ_EX_CHECK(check_cancel(context_.cancel()));
    return rows;
  }

  QueryContext& context_;
  const CteBindings& ctes_;
  const SelectExecutor& executor_;
  SourceList& list_;
  std::optional<std::vector<std::string>> names_;
  PreparedCondition condition_;
  std::vector<ColumnDef> combined_;
  std::optional<ColumnResolver> resolver_;
};

}  // namespace

std::expected<Expr, SqlError> prepare_join_condition(const Expr& on, const ScopeChain& chain,
                                                     const SelectExecutor& executor) {
  if (!contains_subquery(on)) return deep_copy(on);
  ROZ_EX_TRY(reads, subquery_reads_scope(executor.context().schema(), executor.ctes(), on, chain,
                                         executor.context().cancel()));
  if (reads) return std::unexpected(SqlError::unsupported("a subquery in a JOIN condition that reads a joined row"));
  if (has_subquery_in_conditional(on)) return deep_copy(on);
  return rewrite_expr(on, run_every_subquery(executor));
}

void copy_post_source_clauses(const SelectStmt& from, SelectStmt& to) {
  to.distinct = from.distinct;
  to.order_by = deep_copy(from.order_by);
  to.limit = deep_copy(from.limit);
  to.offset = deep_copy(from.offset);
  to.group_by = deep_copy(from.group_by);
  to.having = deep_copy(from.having);
}

std::expected<std::pair<FromSource, std::vector<Row>>, SqlError> resolve_from_source(
    QueryContext& context, const CteBindings& ctes, const DerivedTable* derived, const std::string& name,
    const std::optional<std::string>& alias) {
  if (derived != nullptr) {
    ROZ_EX_TRY(result, run_query_body(context, *derived->query, ctes));
    ROZ_EX_TRY(source, derived_source(context, ctes, *derived, result.columns));
    return std::pair{std::move(source), std::move(result.rows)};
  }
  const std::string lower = ascii_lower(name);
  const std::string binding = ascii_lower(alias ? *alias : name);
  if (const SharedRowSet* bound = ctes.get(lower)) {
    ROZ_EX_TRY(schema, table_schema_from_result_columns(name, (*bound)->columns, (*bound)->collations));
    ROZ_EX_TRY(rows, clone_rows_checked((*bound)->rows, context.cancel()));
    return std::pair{FromSource{binding, lower, std::move(schema)}, std::move(rows)};
  }
  ROZ_EX_TRY(relation, resolve_named_source(context, lower));
  return std::pair{FromSource{binding, lower, std::move(relation.table)}, std::move(relation.rows)};
}

std::expected<QueryResult, SqlError> evaluate_from_clause(QueryContext& context, const SelectStmt& stmt,
                                                          const CteBindings& ctes) {
  const json::CancelFlag* cancel = context.cancel();
  ROZ_EX_CHECK(check_cancel(cancel));
  if (stmt.from_subquery && stmt.from_subquery->lateral) {
    return std::unexpected(SqlError::unsupported("LATERAL is not allowed as the first FROM item"));
  }
  const SelectExecutor executor(context, ctes);
  SourceList list;
  ROZ_EX_TRY(first, resolve_from_source(context, ctes, stmt.from_subquery.get(), stmt.from, stmt.from_alias));
  list.sources.push_back(std::move(first.first));
  std::vector<Row> rows = std::move(first.second);
  // Joins `right` (whose sources `with` holds) to the rows of `into` under `clause`.
  auto join_into = [&](SourceList& into, std::vector<Row> left, const JoinClause& clause, SourceList with,
                       std::span<const Row> right) -> std::expected<std::vector<Row>, SqlError> {
    const std::size_t left_width = into.width();
    const std::size_t right_width = with.width();
    for (FromSource& source : with.sources) into.sources.push_back(std::move(source));
    const std::vector<ColumnDef> combined = into.combined();
    ROZ_EX_TRY(prepared, prepare_condition(clause.on_clause, into.chain(), executor));
    JoinClause prepared_clause;
    prepared_clause.join_type = clause.join_type;
    prepared_clause.table = deep_copy(clause.table);
    prepared_clause.on_clause = std::move(prepared.condition);
    const JoinKeySpec keys = extract_equi_join_keys(prepared_clause, combined, left_width);
    return join_pair(std::move(left), right, prepared_clause, combined, left_width, right_width, keys, cancel,
                     prepared.slots.get());
  };
  auto source_of = [&](const JoinClause& clause) -> std::expected<std::pair<SourceList, std::vector<Row>>, SqlError> {
    ROZ_EX_TRY(right, resolve_from_source(context, ctes, clause.subquery.get(), clause.table.name, clause.table.alias));
    SourceList one;
    one.sources.push_back(std::move(right.first));
    return std::pair{std::move(one), std::move(right.second)};
  };
  // One source after `into`'s: a LATERAL subquery reads `into`'s sources.
  auto join_next = [&](SourceList& into, std::vector<Row> left,
                       const JoinClause& clause) -> std::expected<std::vector<Row>, SqlError> {
    if (clause.subquery && clause.subquery->lateral) {
      LateralJoin lateral(context, ctes, executor, into);
      return lateral.run(clause, std::move(left));
    }
    ROZ_EX_TRY(right, source_of(clause));
    return join_into(into, std::move(left), clause, std::move(right.first), right.second);
  };
  const std::vector<JoinItem> items = join_items(stmt.joins);
  for (std::size_t j = 0; j < stmt.joins.size(); ++j) {
    const JoinClause& clause = stmt.joins[j];
    const auto item = std::find_if(items.begin(), items.end(), [&](const JoinItem& it) { return it.first == j + 1; });
    if (item != items.end() && item->whole) {
      // The item's own joins over its own rows first (join_order.h), a
      // LATERAL source among them reading the item's sources alone; one
      // that heads the item would read the rows before it, which the
      // item's RIGHT or FULL join must not pad.
      if (clause.subquery && clause.subquery->lateral) {
        return std::unexpected(
            SqlError::unsupported("LATERAL heading a later FROM item that holds a RIGHT or FULL JOIN"));
      }
      ROZ_EX_TRY(head, source_of(clause));
      SourceList unit = std::move(head.first);
      std::vector<Row> unit_rows = std::move(head.second);
      for (std::size_t t = item->first + 1; t < item->end; ++t) {
        ROZ_EX_TRY(joined, join_next(unit, std::move(unit_rows), stmt.joins[t - 1]));
        unit_rows = std::move(joined);
      }
      ROZ_EX_TRY(joined, join_into(list, std::move(rows), clause, std::move(unit), unit_rows));
      rows = std::move(joined);
      j = item->end - 2;
      continue;
    }
    ROZ_EX_TRY(joined, join_next(list, std::move(rows), clause));
    rows = std::move(joined);
  }

  SelectStmt post;
  post.columns = deep_copy(stmt.columns);
  post.from = list.sources.back().binding_name;
  post.where_clause = deep_copy(stmt.where_clause);
  copy_post_source_clauses(stmt, post);
  const std::vector<ColumnDef> combined = list.combined();
  if (select_contains_subquery(post)) {
    return run_pipeline_with_subqueries(post, list.chain(), std::move(rows), combined, executor);
  }
  const PipelineContext pipeline{combined, post, combined.size(), cancel, nullptr, nullptr, false};
  return run_select_pipeline(std::move(rows), pipeline);
}

}  // namespace roz::sql

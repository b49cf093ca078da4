#include "sql/executor/join_sources.h"

#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/column_resolver.h"
#include "sql/executor/cte.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/expr_rewriter.h"
#include "sql/executor/join.h"
#include "sql/executor/query_shape.h"
#include "sql/executor/result_schema.h"
#include "sql/executor/select_pipeline.h"
#include "sql/executor/subquery_hoisting.h"
#include "sql/executor/subquery_pipeline.h"
#include "sql/executor/subquery_preevaluation.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

std::expected<void, SqlError> collect_one(QueryContext& context, const CteBindings& ctes, const std::string& written,
                                          const std::optional<std::string>& alias, SourceSet& out) {
  const std::string name = to_ascii_lowercase(written);
  if (const SharedRowSet* bound = ctes.get(name)) {
    ROZ_EX_TRY(schema, table_schema_from_result_columns(name, (*bound)->columns, (*bound)->collations));
    ROZ_EX_TRY(rows, clone_rows_checked((*bound)->rows, context.cancel()));
    out.schemas.push_back(std::move(schema));
    out.rows.push_back(std::move(rows));
  } else {
    ROZ_EX_TRY(relation, resolve_named_source(context, name));
    out.schemas.push_back(std::move(relation.table));
    out.rows.push_back(std::move(relation.rows));
  }
  out.entries.push_back({alias ? to_ascii_lowercase(*alias) : name, written});
  return {};
}

}  // namespace

std::expected<SourceSet, SqlError> collect_sources(QueryContext& context, const SelectStmt& stmt,
                                                   const CteBindings& ctes) {
  SourceSet out;
  ROZ_EX_CHECK(collect_one(context, ctes, stmt.from, stmt.from_alias, out));
  for (const JoinClause& join : stmt.joins) ROZ_EX_CHECK(collect_one(context, ctes, join.table.name, join.table.alias, out));
  return out;
}

std::expected<void, SqlError> prepare_join_subqueries(std::vector<JoinClause>& joins, const ScopeChain& chain,
                                                      const SelectExecutor& executor) {
  for (JoinClause& join : joins) {
    if (!join.on_clause || !contains_subquery(*join.on_clause)) continue;
    ROZ_EX_TRY(reads, subquery_reads_scope(executor.context().schema(), executor.ctes(), *join.on_clause, chain,
                                           executor.context().cancel()));
    if (reads) return std::unexpected(SqlError::unsupported("a subquery in a JOIN condition that reads a joined row"));
    if (!has_subquery_in_conditional(*join.on_clause)) {
      ROZ_EX_CHECK(rewrite_expr_in_place(*join.on_clause, run_every_subquery(executor)));
    }
  }
  return {};
}

std::expected<QueryResult, SqlError> execute_joined_sources(const SelectStmt& stmt, SourceSet sources,
                                                            const SelectExecutor& executor) {
  const json::CancelFlag* cancel = executor.context().cancel();
  std::vector<ScopeSource> scope_sources;
  for (std::size_t i = 0; i < sources.entries.size(); ++i) {
    scope_sources.push_back(
        {sources.entries[i].binding_name, sources.entries[i].written_name, sources.schemas[i].columns()});
  }
  ScopeChain chain = scope_inputs_for_sources(scope_sources);
  SelectStmt copy = deep_copy(stmt);
  ROZ_EX_CHECK(prepare_join_subqueries(copy.joins, chain, executor));

  std::vector<Row> left = std::move(sources.rows[0]);
  std::vector<std::pair<std::string, const TableSchema*>> joined{{sources.entries[0].binding_name, &sources.schemas[0]}};
  for (std::size_t i = 0; i < copy.joins.size(); ++i) {
    const std::size_t left_columns = combined_join_columns(joined).size();
    joined.emplace_back(sources.entries[i + 1].binding_name, &sources.schemas[i + 1]);
    const std::vector<ColumnDef> combined = combined_join_columns(joined);
    const std::size_t left_width = left.empty() ? left_columns : left[0].size();
    const std::size_t right_width = sources.schemas[i + 1].columns().size();
    JoinClause& clause = copy.joins[i];
    SubquerySlots slots(executor, chain);
    if (clause.on_clause && has_subquery_in_conditional(*clause.on_clause)) ROZ_EX_CHECK(slots.hoist(*clause.on_clause));
    const JoinKeySpec keys = extract_equi_join_keys(clause, combined, left_width);
    ROZ_EX_TRY(rows, join_pair(std::move(left), sources.rows[i + 1], clause, combined, left_width, right_width, keys,
                               cancel, slots.empty() ? nullptr : &slots));
    left = std::move(rows);
    sources.rows[i + 1].clear();
  }
  const std::vector<ColumnDef> combined = combined_join_columns(joined);
  if (select_contains_subquery(copy)) {
    return run_pipeline_with_subqueries(copy, std::move(chain), std::move(left), combined, executor);
  }
  const PipelineContext pipeline{combined, copy, combined.size(), cancel, nullptr, nullptr, false};
  return run_select_pipeline(std::move(left), pipeline);
}

std::expected<QueryResult, SqlError> select_over_named_sources(QueryContext& context, const SelectStmt& stmt,
                                                               const CteBindings& ctes) {
  ROZ_EX_TRY(sources, collect_sources(context, stmt, ctes));
  const SelectExecutor executor(context, ctes);
  return execute_joined_sources(stmt, std::move(sources), executor);
}

}  // namespace roz::sql

#include "sql/executor/query/select.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/column_references.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/ann/ann_topk.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/from_clause.h"
#include "sql/executor/from/join_sources.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/from/table_functions.h"
#include "sql/executor/from/views.h"
#include "sql/executor/grouping/group_by.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/inverted/fts_index_select.h"
#include "sql/executor/query/cte.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/query/select_pipeline.h"
#include "sql/executor/query/streamed_aggregate.h"
#include "sql/executor/scan/catalog_count.h"
#include "sql/executor/scan/direct_projection.h"
#include "sql/executor/scan/distinct_scan.h"
#include "sql/executor/scan/index_order.h"
#include "sql/executor/scan/index_order_cache.h"
#include "sql/executor/scan/stream_aggregate.h"
#include "sql/executor/scan/stream_group_by.h"
#include "sql/executor/scan/topk.h"
#include "sql/executor/scan/vector_topk.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/executor/subquery/keyed_cell_scan.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/executor/subquery/subquery_pipeline.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/planner/access_path.h"
#include "sql/planner/fast_path.h"
#include "sql/planner/projection.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"
#include "sql/system_tables/system_table.h"

namespace roz::sql {

namespace {

std::expected<QueryResult, SqlError> not_yet(std::string what) {
  return std::unexpected(SqlError::unsupported(std::move(what)));
}

bool aggregates_without_window(const SelectStmt& stmt) {
  bool aggregate = !stmt.group_by.empty() || stmt.having.has_value();
  bool window = false;
  for (const SelectColumn& item : stmt.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) continue;
    aggregate = aggregate || contains_aggregate(e->expr, false);
    window = window || contains_window_function(e->expr);
  }
  for (const OrderByItem& item : stmt.order_by) aggregate = aggregate || contains_aggregate(item.expr, false);
  return aggregate && !window;
}

std::expected<QueryResult, SqlError> scan_and_finish(QueryContext& context, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<std::uint64_t> row_limit) {
  ROZ_EX_TRY(scanned, scan_single_table(context, table, stmt, row_limit));
  const auto resolver = table.resolver();
  PipelineContext pipeline{table.columns(), stmt, table.columns().size(), context.cancel(), nullptr, nullptr,
                           scanned.where_applied};
  pipeline.input_resolver = resolver.get();
  return run_select_pipeline(std::move(scanned.rows), pipeline);
}

// The rows OFFSET and LIMIT keep, in index order, which is the order the
// query asks for, projected by the pipeline.
template <class Txn>
std::expected<QueryResult, SqlError> index_order_and_finish(Txn& txn, QueryContext& context, const TableSchema& table,
                                                            const SelectStmt& stmt, const IndexOrderPlan& plan) {
  ROZ_EX_TRY(covered, select_index_order_covering(plan, table, stmt, txn));
  if (covered) return std::move(*covered);
  const Expr* where = stmt.where_clause ? &*stmt.where_clause : nullptr;
  ROZ_EX_TRY(scanned, scan_index_order(plan, table, where, txn));
  const auto resolver = table.resolver();
  PipelineContext pipeline{table.columns(), stmt, table.columns().size(), context.cancel(), nullptr, nullptr, true};
  pipeline.ordered = true;
  pipeline.offset_applied = true;
  pipeline.input_resolver = resolver.get();
  return run_select_pipeline(std::move(scanned.rows), pipeline);
}

std::expected<std::optional<ScanDecodePlans>, SqlError> narrow_decode_plans(const TableSchema& table,
                                                                            const SelectStmt& stmt,
                                                                            const json::CancelFlag* cancel);

// The streamed aggregate over the columns the statement reads.
std::expected<std::optional<QueryResult>, SqlError> streamed_aggregate(QueryContext& context,
                                                                       const TableSchema& table,
                                                                       const SelectStmt& stmt) {
  ROZ_EX_TRY(plans, narrow_decode_plans(table, stmt, context.cancel()));
  const auto resolver = table.resolver();
  const ScanFilterArgs args{plans ? &*plans : nullptr, resolver.get()};
  return execute_streamed_aggregate(context, table, stmt, plans ? &args : nullptr);
}

// The single-table strategies of a read snapshot, in the planner's order.
std::expected<QueryResult, SqlError> select_over_table(txn::ReadTxn& txn, QueryContext& context,
                                                       const TableSchema& table, const SelectStmt& stmt) {
  // A kept walk skips the planning: only a statement with an ORDER BY has
  // one, and the direct projection and the recognisers before the walk
  // decline those.
  if (const auto kept = cached_index_order(stmt, table)) return index_order_and_finish(txn, context, table, stmt, *kept);
  ROZ_EX_TRY(projected, execute_direct_projection(txn, stmt, table));
  if (projected) return std::move(*projected);
  ROZ_EX_TRY(path, plan_fast_path(stmt, table, context.cancel()));
  if (std::holds_alternative<FastPath::CountFromCatalog>(path.node)) {
    ROZ_EX_TRY(counted, count_star_from_catalog(context, stmt, table));
    if (!counted) return not_yet("count-star strategy was chosen but the shortcut declined");
    return std::move(*counted);
  }
  if (const auto* plan = std::get_if<std::unique_ptr<StreamAggregatePlan>>(&path.node)) {
    return execute_stream_aggregate(txn, stmt, table, **plan);
  }
  if (const auto* plan = std::get_if<std::unique_ptr<StreamGroupByPlan>>(&path.node)) {
    return execute_stream_group_by(txn, table, **plan);
  }
  if (const auto* plan = std::get_if<std::unique_ptr<AnnTopkPlan>>(&path.node)) {
    return execute_ann_topk(**plan, txn, context.schema().shared_state().get(), table, stmt);
  }
  if (const auto* plan = std::get_if<std::unique_ptr<VectorTopkPlan>>(&path.node)) {
    return execute_vector_topk(**plan, txn, table, stmt);
  }
  if (const auto* plan = std::get_if<std::unique_ptr<IndexOrderPlan>>(&path.node)) {
    offer_index_order(stmt, table, **plan);
    return index_order_and_finish(txn, context, table, stmt, **plan);
  }
  if (const auto* plan = std::get_if<std::unique_ptr<TopkPlan>>(&path.node)) {
    return execute_topk_scan(**plan, table, stmt, txn);
  }
  ROZ_EX_TRY(distinct, execute_distinct_scan(txn, stmt, table));
  if (distinct) return std::move(*distinct);
  // Without a plan: the full-text strategies, then the general path.
  for (auto strategy : {execute_ranked_fts_topk, index_only_fts_select}) {
    ROZ_EX_TRY(fused, strategy(txn, table, stmt));
    if (fused) return std::move(*fused);
  }
  ROZ_EX_TRY(streamed, streamed_aggregate(context, table, stmt));
  if (streamed) return std::move(*streamed);
  if (const auto* plain = std::get_if<FastPath::Plain>(&path.node)) {
    return scan_and_finish(context, table, stmt, plain->row_limit);
  }
  return scan_and_finish(context, table, stmt, std::nullopt);
}

// The same in the write transaction, which plans each strategy itself.
std::expected<QueryResult, SqlError> select_over_table(txn::WriteTxn& txn, QueryContext& context,
                                                       const TableSchema& table, const SelectStmt& stmt) {
  ROZ_EX_TRY(counted, count_star_from_catalog(context, stmt, table));
  if (counted) return std::move(*counted);
  ROZ_EX_TRY(aggregate, plan_stream_aggregate(stmt, table, nullptr));
  if (aggregate) return execute_stream_aggregate(txn, stmt, table, *aggregate);
  ROZ_EX_TRY(group_plan, plan_stream_group_by(stmt, table));
  if (group_plan) return execute_stream_group_by(txn, table, *group_plan);
  ROZ_EX_TRY(vector, plan_vector_topk(stmt, table));
  if (vector) return execute_vector_topk(*vector, txn, table, stmt);
  if (auto ordered = plan_index_order(stmt, table)) {
    return index_order_and_finish(txn, context, table, stmt, *ordered);
  }
  ROZ_EX_TRY(topk, plan_topk_scan(stmt, table));
  if (topk) return execute_topk_scan(*topk, table, stmt, txn);
  ROZ_EX_TRY(projected, execute_direct_projection(txn, stmt, table));
  if (projected) return std::move(*projected);
  ROZ_EX_TRY(streamed, streamed_aggregate(context, table, stmt));
  if (streamed) return std::move(*streamed);
  return scan_and_finish(context, table, stmt, scan_row_limit(stmt, table));
}

}  // namespace

std::expected<QueryResult, SqlError> execute_select_without_from(const SelectStmt& stmt,
                                                                 const json::CancelFlag* token) {
  std::vector<Row> rows(1);
  const PipelineContext pipeline{{}, stmt, 0, token, nullptr, nullptr, false};
  return run_select_pipeline(std::move(rows), pipeline);
}

namespace {

// Whether every column `stmt` reads, as its resolver places them, is among
// `needed` (ascending).
bool reads_only(const SelectStmt& stmt, const TableSchema& table, std::span<const std::size_t> needed) {
  const auto resolver = table.resolver();
  bool inside = true;
  auto check = [&](const Expr& expr) {
    for_each_column_reference(expr, [&](const Expr& e) {
      const auto position = resolve_column_ref(e, *resolver);
      inside = inside && position && std::binary_search(needed.begin(), needed.end(), *position);
    });
  };
  for (const SelectColumn& item : stmt.columns) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) check(e->expr);
  }
  if (stmt.where_clause) check(*stmt.where_clause);
  for (const Expr& e : stmt.group_by) check(e);
  if (stmt.having) check(*stmt.having);
  for (const OrderByItem& item : stmt.order_by) check(item.expr);
  return inside;
}

// The decode plans of a SELECT that reads fewer columns than its table
// holds: its scan then decodes those alone, the WHERE's first, and tests
// the WHERE compiled onto column slots. None where whole rows are decoded:
// a table with VIRTUAL columns, window calls or subqueries.
std::expected<std::optional<ScanDecodePlans>, SqlError> narrow_decode_plans(const TableSchema& table,
                                                                            const SelectStmt& stmt,
                                                                            const json::CancelFlag* cancel) {
  using Result = std::optional<ScanDecodePlans>;
  if (table.has_virtual_columns() || select_contains_subquery(stmt)) return Result();
  for (const SelectColumn& item : stmt.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && contains_window_function(e->expr)) return Result();
  }
  const std::vector<std::size_t> read = select_read_columns(table, stmt);
  ROZ_EX_CHECK(check_cancel(cancel));
  if (read.size() >= table.columns().size() || !reads_only(stmt, table, read)) return Result();
  ROZ_EX_TRY(plans, narrowed_decode_plans(table, read, stmt.where_clause ? &*stmt.where_clause : nullptr));
  return Result(std::move(plans));
}

}  // namespace

std::expected<ScanOutput, SqlError> scan_single_table(QueryContext& context, const TableSchema& table,
                                                      const SelectStmt& stmt,
                                                      std::optional<std::uint64_t> row_limit) {
  const Expr* where = stmt.where_clause ? &*stmt.where_clause : nullptr;
  const auto resolver = table.resolver();
  if (txn::ReadTxn* read = context.read_txn()) {
    AccessPath path = plan_table_access(table, where, true);
    ROZ_EX_TRY(plans, narrow_decode_plans(table, stmt, context.cancel()));
    const ScanFilterArgs args{plans ? &*plans : nullptr, resolver.get()};
    return scan_table(*read, table, where, row_limit, std::move(path), plans ? &args : nullptr);
  }
  ROZ_EX_TRY(plans, narrow_decode_plans(table, stmt, context.cancel()));
  const ScanFilterArgs args{plans ? &*plans : nullptr, resolver.get()};
  return scan_table(*context.write_txn(), table, where, row_limit, plans ? &args : nullptr);
}

std::expected<SharedRowSet, SqlError> lookup_rowset_source(std::string_view name, const SchemaCache& schema,
                                                           const CteBindings& ctes, const json::CancelFlag* token) {
  if (const SharedRowSet* bound = ctes.get(name)) return *bound;
  const SystemTableEntry* entry = system_table_for_name(name, schema);
  if (entry == nullptr) return SharedRowSet();
  ROZ_EX_TRY(result, entry->table->rows(schema, token));
  auto set = std::make_shared<RowSet>();
  set->collations.assign(result.columns.size(), 0);
  set->columns = std::move(result.columns);
  set->rows = std::move(result.rows);
  return set;
}

std::expected<QueryResult, SqlError> select_over_rowset(const RowSet& source, const SelectStmt& stmt,
                                                        const json::CancelFlag* token) {
  ROZ_EX_TRY(schema, table_schema_from_result_columns(stmt.from, source.columns, source.collations));
  const std::span<const ColumnDef> columns = schema.columns();
  if (!aggregates_without_window(stmt)) {
    ROZ_EX_TRY(rows, clone_rows_checked(source.rows, token));
    const PipelineContext pipeline{columns, stmt, columns.size(), token, nullptr, nullptr, false};
    return run_select_pipeline(std::move(rows), pipeline);
  }
  if (!stmt.where_clause) return execute_group_by(std::span<const Row>(source.rows), columns, stmt, token, nullptr);
  const ColumnResolver resolver(columns);
  std::vector<Row> kept;
  for (std::size_t r = 0; r < source.rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    ROZ_EX_TRY(verdict, evaluate(*stmt.where_clause, row_context(resolver, source.rows[r], token)));
    if (condition_is_true(verdict)) kept.push_back(source.rows[r]);
  }
  ROZ_EX_CHECK(check_cancel(token));
  return execute_group_by(std::move(kept), columns, stmt, token, nullptr);
}

namespace {

// The scope of the statement's one source, through which its subqueries see
// the current row.
ScopeChain single_source_scope(const SelectStmt& stmt, std::span<const ColumnDef> columns) {
  return BindingScope::for_source(stmt.from, stmt.from_alias, columns);
}

// A SELECT without joins over rows that already exist. Subqueries that need
// the current row run per row over a copy; the others run first.
std::expected<QueryResult, SqlError> select_over_source_rows(QueryContext& context, const CteBindings& ctes,
                                                             const RowSet& source, const SelectStmt& stmt) {
  if (!select_contains_subquery(stmt)) return select_over_rowset(source, stmt, context.cancel());
  const SelectExecutor executor(context, ctes);
  ROZ_EX_TRY(schema, table_schema_from_result_columns(stmt.from, source.columns, source.collations));
  ScopeChain chain = single_source_scope(stmt, schema.columns());
  ROZ_EX_TRY(correlated, needs_correlated_evaluation(context.schema(), ctes, stmt, chain, context.cancel()));
  if (correlated) {
    ROZ_EX_TRY(rows, clone_rows_checked(source.rows, context.cancel()));
    return run_pipeline_with_subqueries(stmt, std::move(chain), std::move(rows), schema.columns(), executor);
  }
  ROZ_EX_TRY(rewritten, pre_evaluate_subqueries(stmt, executor));
  return select_over_rowset(source, rewritten, context.cancel());
}

// The rows of a correlated SELECT over one table read on the access path
// that the WHERE conjuncts without subqueries choose, filtered by them; the
// WHERE that remains for the pipeline (the other conjuncts alone when the
// scan applied these, else all of it) replaces the statement's.
std::expected<std::vector<Row>, SqlError> planned_table_rows(QueryContext& context, const TableSchema& table,
                                                           SelectStmt& stmt) {
  std::vector<Expr> plain;
  std::vector<Expr> with_subquery;
  if (stmt.where_clause) {
    for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
      // An aggregate where none belongs is left for the pipeline to refuse.
      const bool scanned = !contains_subquery(*conjunct) && !contains_aggregate(*conjunct, true);
      (scanned ? plain : with_subquery).push_back(deep_copy(*conjunct));
    }
  }
  const std::optional<Expr> filter = join_conjuncts(std::move(plain));
  const Expr* where = filter ? &*filter : nullptr;
  ScanOutput out;
  if (txn::ReadTxn* read = context.read_txn()) {
    ROZ_EX_TRY(scanned, scan_table(*read, table, where, std::nullopt, plan_table_access(table, where, true)));
    out = std::move(scanned);
  } else {
    ROZ_EX_TRY(scanned, scan_table(*context.write_txn(), table, where, std::nullopt));
    out = std::move(scanned);
  }
  if (where != nullptr && out.where_applied) stmt.where_clause = join_conjuncts(std::move(with_subquery));
  return std::move(out.rows);
}

std::expected<QueryResult, SqlError> select_over_catalog_table(QueryContext& context, const TableSchema& table,
                                                               const SelectStmt& stmt) {
  if (txn::ReadTxn* read = context.read_txn()) return select_over_table(*read, context, table, stmt);
  return select_over_table(*context.write_txn(), context, table, stmt);
}

std::expected<QueryResult, SqlError> run_select(QueryContext& context, const SelectStmt& stmt,
                                                const CteBindings& ctes) {
  for (const JoinClause& join : stmt.joins) {
    if (join.table.args) return not_yet("table function on the right side of JOIN: " + join.table.name);
  }
  const json::CancelFlag* token = context.cancel();
  const bool has_subquery = select_contains_subquery(stmt);
  if (stmt.from.empty() && !stmt.from_subquery && !stmt.from_json_table && !stmt.from_args) {
    if (!has_subquery) return execute_select_without_from(stmt, token);
    const SelectExecutor executor(context, ctes);
    std::vector<Row> rows(1);
    return run_pipeline_with_subqueries(stmt, BindingScope::for_source("", std::nullopt, {}), std::move(rows), {},
                                        executor);
  }
  if (stmt.from_args || stmt.from_json_table) {
    if (source_arguments_hold_subquery(stmt)) {
      SelectStmt evaluated = deep_copy(stmt);
      ROZ_EX_CHECK(pre_evaluate_source_subqueries(evaluated, SelectExecutor(context, ctes)));
      return run_select(context, evaluated, ctes);
    }
    ROZ_EX_TRY(function, execute_table_function(context.schema(), stmt, ctes, token));
    if (function) return execute_select(context, function->stmt, function->ctes);
    // FROM t() with a name no function has reads the table t.
    SelectStmt plain = deep_copy(stmt);
    plain.from_args.reset();
    return execute_select(context, plain, ctes);
  }
  // A LATERAL first item with JOINs after it is refused by the source-by-
  // source evaluation; as the only FROM item it has nothing to its left to
  // read and runs like any derived table.
  const bool lateral_first = stmt.from_subquery && stmt.from_subquery->lateral && !stmt.joins.empty();
  if (lateral_first || std::any_of(stmt.joins.begin(), stmt.joins.end(),
                                   [](const JoinClause& j) { return j.subquery && j.subquery->lateral; })) {
    return evaluate_from_clause(context, stmt, ctes);
  }
  // Derived tables run first and are read like CTEs under their aliases.
  const bool derived = stmt.from_subquery || std::any_of(stmt.joins.begin(), stmt.joins.end(),
                                                         [](const JoinClause& j) { return bool(j.subquery); });
  if (derived) {
    ROZ_EX_TRY(sources, materialize_from_subqueries(context, stmt, ctes));
    return execute_select(context, sources.stmt, sources.ctes);
  }
  if (!stmt.joins.empty()) return select_over_named_sources(context, stmt, ctes);

  const SchemaCache& schema = context.schema();
  const std::string name = ascii_lower(stmt.from);
  ROZ_EX_TRY(bound, lookup_rowset_source(name, schema, ctes, token));
  if (bound) {
    return select_over_source_rows(context, ctes, *bound, stmt);
  }
  if (const ViewDef* view = schema.get_view(name)) {
    ROZ_EX_TRY(inlined, inline_view(stmt, schema, *view, ctes));
    if (inlined) return execute_select(context, *inlined, ctes);
    ROZ_EX_TRY(rows, materialize_view(context, *view));
    return select_over_source_rows(context, ctes, rows, stmt);
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(stmt.from));
  if (!has_subquery) return select_over_catalog_table(context, *table, stmt);
  const SelectExecutor executor(context, ctes);
  ScopeChain chain = single_source_scope(stmt, table->columns());
  ROZ_EX_TRY(correlated, needs_correlated_evaluation(schema, ctes, stmt, chain, token));
  if (correlated) {
    if (stmt.where_clause) {
      // A bare COUNT(*) reads nothing of the rows the scan accepts.
      const bool count_only = selects_only_count_star(stmt) && stmt.order_by.empty() && !stmt.distinct &&
                              !stmt.limit && !stmt.offset;
      ROZ_EX_TRY(keyed, scan_table_cells(executor, chain, *table, *stmt.where_clause, count_only));
      if (keyed && keyed->count) return count_star_result(stmt, *keyed->count, token);
      if (keyed) {
        SelectStmt rest = deep_copy(stmt);
        rest.where_clause = std::move(keyed->remaining_where);
        return run_pipeline_with_subqueries(rest, std::move(chain), std::move(keyed->rows), table->columns(),
                                            executor);
      }
    }
    SelectStmt rest = deep_copy(stmt);
    ROZ_EX_TRY(rows, planned_table_rows(context, *table, rest));
    return run_pipeline_with_subqueries(rest, std::move(chain), std::move(rows), table->columns(), executor);
  }
  ROZ_EX_TRY(rewritten, pre_evaluate_subqueries(stmt, executor));
  return select_over_catalog_table(context, *table, rewritten);
}

}  // namespace

std::expected<QueryResult, SqlError> execute_select(QueryContext& context, const SelectStmt& stmt,
                                                    const CteBindings& ctes) {
  if (limit_holds_subquery(stmt.limit, stmt.offset)) {
    SelectStmt counted = deep_copy(stmt);
    ROZ_EX_CHECK(pre_evaluate_limit_subqueries(counted.limit, counted.offset, SelectExecutor(context, ctes)));
    return execute_select(context, counted, ctes);
  }
  auto result = run_select(context, stmt, ctes);
  if (!result) return std::unexpected(name_whole_row_reference(std::move(result.error()), stmt));
  return result;
}

}  // namespace roz::sql

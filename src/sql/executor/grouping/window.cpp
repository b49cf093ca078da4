#include "sql/executor/grouping/window.h"

#include <optional>
#include <utility>

#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/grouping/window_functions.h"
#include "sql/executor/grouping/window_ordering.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/query/projection.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

std::vector<SelectColumn> rewrite_select_list(std::span<const SelectColumn> columns, std::uint64_t first_slot,
                                              std::vector<WindowCall>& calls, const ColumnResolver& resolver) {
  std::vector<SelectColumn> out;
  out.reserve(columns.size());
  std::uint64_t slot = first_slot;
  for (const SelectColumn& item : columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) {
      out.push_back(deep_copy(item));
      continue;
    }
    Expr rewritten = extract_window_calls(e->expr, slot, calls, resolver);
    std::optional<std::string> alias = select_item_output_name(e->alias, e->expr, rewritten);
    out.push_back(SelectColumn::ExprItem{std::move(rewritten), std::move(alias)});
  }
  return out;
}

// The argument matrix of one call: input row r's argument i at
// r * argument count + i.
std::expected<std::vector<Value>, SqlError> evaluate_arguments(const WindowCall& call, std::span<const Row> rows,
                                                               const ColumnResolver& resolver,
                                                               const PipelineContext& context) {
  ROZ_EX_TRY(size, window_matrix_size(rows.size(), call.args.size()));
  std::vector<Value> matrix;
  matrix.reserve(size);
  if (call.args.empty()) return matrix;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(context.cancel, r));
    EvalContext eval = row_context(resolver, rows[r], context.cancel);
    eval.session_zone = context.session_zone;
    const EvalFrame frame(eval, context.subquery_evaluator);
    for (const Expr& arg : call.args) {
      ROZ_EX_TRY(value, evaluate(arg, frame));
      matrix.push_back(std::move(value));
    }
  }
  return matrix;
}

}  // namespace

std::expected<QueryResult, SqlError> evaluate_windows(std::vector<Row> rows, const PipelineContext& context,
                                                      const PipelineRunner& run_pipeline) {
  const json::CancelFlag* token = context.cancel;
  ROZ_EX_CHECK(check_cancel(token));
  const ColumnResolver resolver(context.input_columns);
  std::vector<WindowCall> calls;
  std::vector<SelectColumn> columns = rewrite_select_list(context.stmt.columns, context.row_width, calls, resolver);
  if (calls.empty()) {
    // The pipeline looks for calls with the same search, so it does not send
    // such a statement here; handing it back cannot bring it here again.
    PipelineContext unchanged{context.input_columns, context.stmt,         context.row_width,
                              context.cancel,        context.subquery_evaluator, context.session_zone,
                              false};
    return run_pipeline(std::move(rows), unchanged);
  }

  std::vector<WindowPlan> plans;
  plans.reserve(calls.size());
  for (const WindowCall& call : calls) {
    ROZ_EX_TRY(plan, plan_window_call(call, token));
    plans.push_back(std::move(plan));
  }
  if (rows.empty()) {
    QueryResult empty;
    for (const ColumnDef& c : build_output_columns(context.stmt.columns, context.input_columns)) {
      empty.columns.push_back(c.name);
    }
    return empty;
  }

  std::vector<std::vector<Value>> arguments;
  arguments.reserve(calls.size());
  for (std::size_t k = 0; k < calls.size(); ++k) {
    ROZ_EX_CHECK(check_cancel_at(token, k));
    ROZ_EX_TRY(matrix, evaluate_arguments(calls[k], rows, resolver, context));
    arguments.push_back(std::move(matrix));
  }

  ROZ_EX_TRY(result_size, window_matrix_size(rows.size(), calls.size()));
  std::vector<Value> results(result_size);
  std::vector<WindowKeys> windows;
  windows.reserve(calls.size());
  for (const WindowCall& call : calls) windows.push_back({call.partition_by, call.order_by});
  WindowOrderings orderings = group_window_orderings(windows, resolver);
  const WindowResultColumn no_column{results, calls.size(), 0};
  for (std::size_t k = 0; k < calls.size(); ++k) {
    ROZ_EX_CHECK(check_cancel_at(token, k));
    WindowOrdering& ordering = orderings.orderings[orderings.of_window[k]];
    ROZ_EX_CHECK(prepare_window_ordering(ordering, windows[k], rows, resolver, token, context.session_zone,
                                         context.subquery_evaluator));
    const WindowPlan& plan = plans[k];
    const bool needs_peers = is_frame_consuming(plan.name) && plan.frame.kind == ResolvedFrame::Kind::Range &&
                             !(plan.frame.start_unbounded && plan.frame.end_unbounded);
    const Collation value_collation =
        calls[k].args.empty() ? Collation::Binary
                              : expression_collation(calls[k].args[0], resolver).value_or(Collation::Binary);
    WindowResultColumn out = no_column;
    out.column = k;
    for (std::size_t part = 0; part < ordering.partitions.size(); ++part) {
      ROZ_EX_CHECK(check_cancel_at(token, part));
      const auto [start, end] = ordering.partitions[part];
      const std::span<const std::uint64_t> positions =
          std::span<const std::uint64_t>(ordering.permutation).subspan(start, end - start);
      PeerTable peers;
      if (needs_peers) {
        ROZ_EX_TRY(table, peer_groups(positions, ordering, ordering.partition_keys, token));
        peers = std::move(table);
      }
      const WindowPartitionInput input{positions, arguments[k], calls[k].args.size(), &ordering,
                                       !calls[k].order_by.empty(), value_collation, &peers};
      ROZ_EX_CHECK(evaluate_window_function(plan, input, out, token));
    }
    if (ordering.last_user == k) release_window_ordering(ordering);
    arguments[k] = {};
  }

  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    for (std::size_t k = 0; k < calls.size(); ++k) rows[r].push_back(std::move(results[r * calls.size() + k]));
  }
  SelectStmt widened = deep_copy(context.stmt);
  widened.columns = std::move(columns);
  widened.where_clause.reset();
  widened.having.reset();
  widened.group_by.clear();
  const PipelineContext next{context.input_columns, widened,
                             context.row_width + calls.size(), context.cancel,
                             context.subquery_evaluator,       context.session_zone,
                             true};
  return run_pipeline(std::move(rows), next);
}

}  // namespace roz::sql

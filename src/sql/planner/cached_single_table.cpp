#include "sql/planner/cached_single_table.h"

#include <map>
#include <utility>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/planner/index_candidates.h"

namespace roz::sql {
namespace {

std::expected<QueryResult, SqlError> project_all(const Projection& projection, std::vector<Row> rows,
                                                 const std::vector<std::string>& names,
                                                 const json::CancelFlag* cancel) {
  QueryResult result{names, {}};
  result.rows.reserve(rows.size());
  for (Row& row : rows) {
    ROZ_EX_TRY(projected, project_compiled(projection, std::move(row), cancel));
    result.rows.push_back(std::move(projected));
  }
  return result;
}

// The index scan consumes the whole WHERE when every conjunct is an
// equality on a prefix column or a bound on the column after it.
// (Each term the index planner uses comes from its own conjunct, so equal
// counts of conjuncts and of prefix values plus bounds mean none is left.)
bool index_consumes_where(const Expr& where, const AccessPath::IndexScan& scan) {
  const auto conjuncts = split_conjuncts(where);
  if (scan.key_columns.empty() || conjuncts.size() != scan.prefix_len + scan.bounds.size()) return false;
  std::size_t keyed = 0;
  for (const Expr* conjunct : conjuncts) {
    const auto* b = conjunct->get_if<Expr::BinaryOp>();
    if (b == nullptr) return false;
    switch (b->op) {
      case BinOp::Eq:
      case BinOp::Lt:
      case BinOp::Gt:
      case BinOp::LtEq:
      case BinOp::GtEq: break;
      default: return false;
    }
    const Expr* column = b->left.get();
    const Expr* constant = b->right.get();
    if (!column->is<Expr::Column>() && !column->is<Expr::QualifiedColumn>()) std::swap(column, constant);
    if (!column->is<Expr::Column>() && !column->is<Expr::QualifiedColumn>()) return false;
    if (!constant->is<Expr::Literal>() && !constant->is<Expr::Parameter>()) return false;
    ++keyed;
  }
  return keyed == conjuncts.size();
}

// The rows a covering index walk yields: each entry's key (and, for a unique
// index, its value holding the primary key) decoded into a table-wide row.
std::expected<std::vector<Row>, SqlError> covering_walk(txn::ReadTxn& txn, const TableSchema& table,
                                                        const AccessPath::IndexScan& scan,
                                                        const std::map<std::size_t, std::size_t>& slots,
                                                        const Expr* residual) {
  const IndexDef* index = index_named(table, scan.index_name);
  const std::size_t index_columns = index->keys.size();
  const json::CancelFlag* cancel = flag_of_token(txn.cancel_token());
  const std::shared_ptr<const ColumnResolver> resolver = table.resolver();
  const std::vector<std::uint8_t> seek = index_seek_key(scan);
  std::vector<Row> rows;
  const LeafWalkOptions options{seek, std::nullopt, CancelPoll::PerLeaf};
  auto walked = leaf_walk(txn, scan.btree_name, options, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (!detail::has_prefix(key, scan.prefix_key)) return false;
    ROZ_EX_TRY(place, key_range_check(key, scan.prefix_len, scan.bounds, index_columns));
    if (place == KeyRange::Below) return true;
    if (place == KeyRange::Past) return false;
    ROZ_EX_TRY(row, covering_entry_row(table, slots, index_columns, scan.unique, key, value));
    if (residual != nullptr) {
      ROZ_EX_TRY(verdict, evaluate(*residual, row_context(*resolver, row, cancel)));
      if (!filter_accepts(verdict)) return true;
    }
    rows.push_back(std::move(row));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return rows;
}

std::expected<QueryResult, SqlError> run_point_read(const SingleTablePlan::PointRead& plan, txn::ReadTxn& txn) {
  ROZ_EX_TRY(key, build_lookup_key(plan.key_sources, plan.table));
  // The WHERE is one equality per key column, and each value kept its
  // equality when coerced to the key's type: the row with that key is the
  // one row that passes it.
  AccessPath path = key ? AccessPath{AccessPath::PkLookup{std::move(*key), true}} : AccessPath{AccessPath::FullScan{}};
  ROZ_EX_TRY(scanned, scan_table(txn, plan.table, &plan.where_expr, std::nullopt, std::move(path)));
  return project_all(plan.projection, std::move(scanned.rows), plan.output_columns, flag_of_token(txn.cancel_token()));
}

std::expected<QueryResult, SqlError> run_scan(const SingleTablePlan::Scan& plan, txn::ReadTxn& txn) {
  AccessPath path = plan_table_access(plan.table, &plan.where_expr, true);
  const json::CancelFlag* cancel = flag_of_token(txn.cancel_token());
  if (const auto* scan = path.get_if<AccessPath::IndexScan>()) {
    if (auto slots = covering_index_map(plan.table, path, plan.needed_columns)) {
      const Expr* residual = index_consumes_where(plan.where_expr, *scan) ? nullptr : &plan.where_expr;
      ROZ_EX_TRY(rows, covering_walk(txn, plan.table, *scan, *slots, residual));
      return project_all(plan.projection, std::move(rows), plan.output_columns, cancel);
    }
  }
  ROZ_EX_TRY(scanned, scan_table(txn, plan.table, &plan.where_expr, std::nullopt, std::move(path)));
  return project_all(plan.projection, std::move(scanned.rows), plan.output_columns, cancel);
}

}  // namespace

std::expected<std::optional<std::vector<Value>>, SqlError> build_lookup_key(std::span<const KeySource> sources,
                                                                             const TableSchema& table) {
  const std::span<const Value> params = statement_parameters();
  std::vector<Value> resolved;
  resolved.reserve(sources.size());
  const auto& pk = table.primary_key();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const DataType type = i < pk.size() ? table.columns()[pk[i]].data_type : DataType();
    ROZ_EX_TRY(value, sources[i].resolve_for(params, type));
    resolved.push_back(std::move(value));
  }
  std::vector<Value> key;
  for (std::size_t i = 0; i < std::min(pk.size(), resolved.size()); ++i) {
    auto coerced = coerce_key_constant(table.columns()[pk[i]].data_type, BinOp::Eq, resolved[i]);
    if (!coerced) return std::optional<std::vector<Value>>();
    key.push_back(std::move(coerced->second));
  }
  return std::optional<std::vector<Value>>(std::move(key));
}

std::expected<Row, SqlError> project_compiled(const Projection& projection, Row row, const json::CancelFlag* cancel) {
  if (std::holds_alternative<Projection::Identity>(projection.node)) return row;
  if (const auto* columns = std::get_if<Projection::Columns>(&projection.node)) {
    Row out;
    out.reserve(columns->positions.size());
    for (std::uint64_t position : columns->positions) out.push_back(row[position]);
    return out;
  }
  const auto& expressions = std::get<Projection::Expressions>(projection.node);
  Row out;
  out.reserve(expressions.exprs.size());
  const EvalContext context = row_context(*expressions.resolver, row, cancel);
  for (const Expr& expr : expressions.exprs) {
    ROZ_EX_TRY(value, evaluate(expr, context));
    out.push_back(std::move(value));
  }
  return out;
}

std::expected<QueryResult, SqlError> execute_single_table(const SingleTablePlan& plan, txn::ReadTxn& txn) {
  if (const auto* point = std::get_if<SingleTablePlan::PointRead>(&plan.node)) return run_point_read(*point, txn);
  return run_scan(std::get<SingleTablePlan::Scan>(plan.node), txn);
}

}  // namespace roz::sql

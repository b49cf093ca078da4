#include "sql/executor/subquery/keyed_lateral.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "sql/eval/column_resolver.h"
#include "sql/eval/volatility.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/join.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/subquery/correlation_keys.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

using Declined = std::optional<KeyedLateralRows>;

struct Projection {
  std::vector<std::string> names;
  std::vector<std::size_t> positions;
};

bool same_name(std::string_view a, std::string_view b) { return to_ascii_lowercase(a) == to_ascii_lowercase(b); }

std::optional<std::size_t> table_column(const TableSchema& table, std::string_view name) {
  return table.find_column(name);
}

// A literal non-negative integer, or `absent` without one.
std::optional<std::uint64_t> literal_count(const std::optional<Expr>& e, std::uint64_t absent) {
  if (!e) return absent;
  const auto* literal = e->get_if<Expr::Literal>();
  if (literal == nullptr || literal->value.kind() != ValueKind::Integer || literal->value.as_integer() < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(literal->value.as_integer());
}

std::optional<Projection> projection_of(const SelectStmt& inner, const TableSchema& table, std::string_view binding) {
  Projection out;
  if (inner.columns.size() == 1 && inner.columns[0].is<SelectColumn::AllColumns>()) {
    const auto columns = table.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      out.names.push_back(columns[i].name);
      out.positions.push_back(i);
    }
    return out;
  }
  for (const SelectColumn& item : inner.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) return std::nullopt;
    std::optional<std::size_t> position;
    std::string written;
    if (const auto* c = e->expr.get_if<Expr::Column>()) {
      position = table_column(table, c->name);
      written = c->name;
    } else if (const auto* q = e->expr.get_if<Expr::QualifiedColumn>(); q != nullptr && same_name(q->table, binding)) {
      position = table_column(table, q->column);
      written = q->column;
    }
    if (!position) return std::nullopt;
    out.names.push_back(e->alias.value_or(written));
    out.positions.push_back(*position);
  }
  return out;
}

}  // namespace

std::expected<std::optional<KeyedLateralRows>, SqlError> try_keyed_lateral_join(QueryContext& context,
                                                                                const CteBindings& ctes,
                                                                                const JoinClause& clause,
                                                                                const ScopeChain& outer,
                                                                                std::span<const Row> left) {
  const SelectQuery& query = *clause.subquery->query;
  if (clause.on_clause || !query.ctes.empty()) return Declined();
  const SelectStmt* inner = query.body.get_if<SelectStmt>();
  if (inner == nullptr || !inner->joins.empty() || !inner->group_by.empty() || inner->having || inner->distinct ||
      inner->from_subquery || inner->from_args || inner->from_json_table) {
    return Declined();
  }
  const std::string from = to_ascii_lowercase(inner->from);
  const TableSchema* table = ctes.get(from) == nullptr ? context.schema().get_table(from) : nullptr;
  if (table == nullptr) return Declined();
  const std::string binding = to_ascii_lowercase(inner->from_alias.value_or(inner->from));
  std::optional<Projection> projection = projection_of(*inner, *table, binding);
  const std::optional<std::uint64_t> limit = literal_count(inner->limit, std::numeric_limits<std::uint64_t>::max());
  const std::optional<std::uint64_t> offset = literal_count(inner->offset, 0);
  if (!projection || !limit || !offset) return Declined();
  for (const OrderByItem& item : inner->order_by) {
    if (item.output_name || item.output_ordinal || contains_aggregate(item.expr, true)) return Declined();
    if (find_volatile_call(item.expr)) return Declined();
  }
  if (!inner->where_clause || find_volatile_call(*inner->where_clause)) return Declined();
  ROZ_EX_TRY(split, split_correlation(context, ctes, *inner, outer));
  if (!split || split->keys.columns.empty() || !split->correlated_residual.empty()) return Declined();
  const JoinKeySpec& keys = split->keys;
  std::vector<Expr>& residual = split->inner_filter;

  SelectQuery read = star_query(*inner, std::nullopt);
  std::optional<Expr> filter;
  for (Expr& r : residual) filter = filter ? Expr::binary(std::move(*filter), BinOp::And, std::move(r)) : std::move(r);
  read.body.get_if<SelectStmt>()->where_clause = std::move(filter);
  read.body.get_if<SelectStmt>()->order_by = deep_copy(inner->order_by);
  ROZ_EX_TRY(result, run_query_body(context, read, ctes));
  const json::CancelFlag* cancel = context.cancel();
  ROZ_EX_CHECK(check_cancel(cancel));
  ROZ_EX_TRY(index, JoinKeyIndex::build(result.rows, keys, cancel));

  KeyedLateralRows out;
  out.names = std::move(projection->names);
  std::vector<std::size_t> scratch;
  std::size_t yielded = 0;
  for (std::size_t l = 0; l < left.size(); ++l) {
    ROZ_EX_CHECK(check_cancel_at(cancel, l));
    ROZ_EX_TRY(candidates, index.candidates(left[l], result.rows, keys, scratch, cancel));
    std::uint64_t matched = 0;
    std::uint64_t taken = 0;
    for (std::size_t r : candidates) {
      if (taken >= *limit) break;
      ROZ_EX_TRY(equal, keys_equal(left[l], result.rows[r], keys));
      if (!equal || matched++ < *offset) continue;
      ROZ_EX_CHECK(check_cancel_at(cancel, yielded++));
      Row row(left[l].begin(), left[l].end());
      for (std::size_t p : projection->positions) row.push_back(result.rows[r][p]);
      out.rows.push_back(std::move(row));
      ++taken;
    }
    if (taken == 0 && clause.join_type == JoinType::Left) {
      Row row(left[l].begin(), left[l].end());
      row.resize(row.size() + projection->positions.size());
      out.rows.push_back(std::move(row));
    }
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  return std::optional<KeyedLateralRows>(std::move(out));
}

}  // namespace roz::sql

#include "sql/executor/query/set_operation.h"

#include <unordered_map>
#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/row_sort.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/row_key_set.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

namespace {

using RowCounts = std::unordered_map<Row, std::uint64_t, RowHash, RowEq>;

std::expected<RowKeySet, SqlError> set_of(const std::vector<Row>& rows, const std::vector<std::uint8_t>& collations,
                                          const json::CancelFlag* token) {
  RowKeySet set(collations, rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    set.insert(rows[r]);
  }
  return set;
}

std::expected<RowCounts, SqlError> counts_of(const std::vector<Row>& rows, const std::vector<std::uint8_t>& collations,
                                             const json::CancelFlag* token) {
  RowCounts counts;
  counts.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    ++counts[collation_key_row(rows[r], collations)];
  }
  return counts;
}

// Keeps, in order, the rows `keep` accepts.
template <class Keep>
std::expected<void, SqlError> retain(std::vector<Row>& rows, const json::CancelFlag* token, Keep&& keep) {
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    if (!keep(rows[r])) continue;
    if (kept != r) rows[kept] = std::move(rows[r]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

std::expected<std::vector<Row>, SqlError> combine(SetOperator op, bool all, std::vector<Row> left,
                                                  std::vector<Row> right,
                                                  const std::vector<std::uint8_t>& collations,
                                                  const json::CancelFlag* token) {
  if (op == SetOperator::Union) {
    left.reserve(left.size() + right.size());
    for (std::size_t r = 0; r < right.size(); ++r) {
      ROZ_EX_CHECK(check_cancel_at(token, r));
      left.push_back(std::move(right[r]));
    }
    if (!all) {
      RowKeySet seen(collations, left.size());
      ROZ_EX_CHECK(retain(left, token, [&](const Row& row) { return seen.insert(row); }));
    }
    return left;
  }
  const bool intersect = op == SetOperator::Intersect;
  if (all) {
    ROZ_EX_TRY(counts, counts_of(right, collations, token));
    ROZ_EX_CHECK(retain(left, token, [&](const Row& row) {
      auto it = counts.find(collation_key_row(row, collations));
      const bool matched = it != counts.end() && it->second > 0;
      if (matched) --it->second;
      return matched == intersect;
    }));
    return left;
  }
  ROZ_EX_TRY(other, set_of(right, collations, token));
  RowKeySet emitted(collations, left.size());
  ROZ_EX_CHECK(retain(left, token, [&](const Row& row) {
    return other.contains(row) == intersect && emitted.insert(row);
  }));
  return left;
}

}  // namespace

std::expected<QueryResult, SqlError> execute_set_operation(const SchemaCache& schema, const CteBindings& ctes,
                                                           const CompoundSelect& compound, QueryResult left,
                                                           QueryResult right, const json::CancelFlag* token) {
  ROZ_EX_CHECK(check_cancel(token));
  if (left.columns.size() != right.columns.size()) {
    return std::unexpected(SqlError::compound_column_count_mismatch(left.columns.size(), right.columns.size()));
  }
  RowSet out;
  out.collations = query_output_collations(*compound.left, schema, ctes, left.columns.size());
  ROZ_EX_TRY(rows, combine(compound.op, compound.all, std::move(left.rows), std::move(right.rows), out.collations,
                           token));
  out.columns = std::move(left.columns);
  out.rows = std::move(rows);
  if (!compound.order_by.empty()) {
    ROZ_EX_CHECK(sort_and_limit_row_set(out, compound.order_by, std::nullopt, std::nullopt, token));
  }
  ROZ_EX_CHECK(apply_offset_limit(out.rows, compound.limit, compound.offset, token));
  ROZ_EX_CHECK(check_cancel(token));
  return QueryResult{std::move(out.columns), std::move(out.rows)};
}

}  // namespace roz::sql

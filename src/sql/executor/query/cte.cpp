#include "sql/executor/query/cte.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/row_key_set.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/derived_column_names.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// A recursive CTE under evaluation: its names, collations, the rows so far
// and the set of rows seen (UNION only).
struct Recursion {
  const CteDefinition& cte;
  std::vector<std::string> columns;
  std::vector<std::uint8_t> collations;
  std::vector<Row> result;
  std::optional<RowKeySet> seen;
  const json::CancelFlag* token;
};

SharedRowSet shared_rows(const Recursion& r, std::vector<Row> rows) {
  return std::make_shared<const RowSet>(RowSet{r.columns, std::move(rows), r.collations});
}

// UNION keeps only rows not seen before; UNION ALL keeps all.
std::expected<void, SqlError> keep_new_rows(Recursion& r, std::vector<Row>& rows) {
  if (!r.seen) return {};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(r.token, i));
    if (!r.seen->insert(rows[i])) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

std::expected<void, SqlError> append_copies(Recursion& r, const std::vector<Row>& rows) {
  r.result.reserve(r.result.size() + rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(r.token, i));
    r.result.push_back(rows[i]);
  }
  return {};
}

SqlError too_many_iterations(const Recursion& r) {
  return SqlError::recursive_cte_max_iterations(r.cte.name, kRecursiveCteMaxIterations);
}

std::expected<void, SqlError> general_loop(Recursion& r, const SelectBody& member, const CteBindings& scope,
                                           const CteBodyRunner& run) {
  ROZ_EX_TRY(working, clone_rows_checked(r.result, r.token));
  CteBindings iteration = scope;
  iteration.insert(r.cte.name, shared_rows(r, std::move(working)));
  for (std::uint64_t step = 0;; ++step) {
    ROZ_EX_CHECK(check_cancel(r.token));
    platform::fault_point(kRecursiveCteFaultSite);
    if ((*iteration.get(r.cte.name))->rows.empty()) return {};
    ROZ_EX_TRY(produced, run(member, iteration));
    if (produced.columns.size() != r.columns.size()) {
      return std::unexpected(SqlError::compound_column_count_mismatch(r.columns.size(), produced.columns.size()));
    }
    std::vector<Row> rows = std::move(produced.rows);
    if (rows.empty()) return {};
    ROZ_EX_CHECK(keep_new_rows(r, rows));
    if (rows.empty()) return {};
    ROZ_EX_CHECK(append_copies(r, rows));
    iteration.insert(r.cte.name, shared_rows(r, std::move(rows)));
    if (step + 1 == kRecursiveCteMaxIterations) return std::unexpected(too_many_iterations(r));
  }
}

bool holds_aggregate_or_window(const Expr& e) { return contains_aggregate(e, true) || contains_window_function(e); }

// A member that one SELECT evaluates row by row over the working table.
const SelectStmt* direct_member(const SelectBody& member, std::string_view name) {
  const auto* select = member.get_if<SelectStmt>();
  if (select == nullptr || !equals_ignoring_ascii_case(select->from, name)) return nullptr;
  if (select->from_subquery || select->from_args || select->from_json_table || !select->joins.empty() ||
      !select->group_by.empty() || select->distinct || select->having || !select->order_by.empty() ||
      select->limit || select->offset || select_contains_subquery(*select)) {
    return nullptr;
  }
  for (const SelectColumn& item : select->columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && holds_aggregate_or_window(e->expr)) return nullptr;
  }
  if (select->where_clause && holds_aggregate_or_window(*select->where_clause)) return nullptr;
  return select;
}

std::expected<void, SqlError> direct_loop(Recursion& r, const SelectStmt& member) {
  std::uint64_t produced_count = 0;
  for (const SelectColumn& item : member.columns) produced_count += item.is<SelectColumn::ExprItem>() ? 1 : r.columns.size();
  if (produced_count != r.columns.size()) {
    return std::unexpected(SqlError::compound_column_count_mismatch(r.columns.size(), produced_count));
  }
  ColumnResolver resolver;
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    resolver.add_column(r.columns[i], collation_from_byte(collation_at(r.collations, i)).value_or(Collation::Binary));
  }
  std::size_t begin = 0;
  std::size_t end = r.result.size();
  for (std::uint64_t step = 0;; ++step) {
    ROZ_EX_CHECK(check_cancel(r.token));
    platform::fault_point(kRecursiveCteFaultSite);
    if (begin == end) return {};
    std::vector<Row> rows;
    for (std::size_t i = begin; i < end; ++i) {
      ROZ_EX_CHECK(check_cancel_at(r.token, i - begin));
      const EvalContext context = row_context(resolver, r.result[i], r.token);
      if (member.where_clause) {
        ROZ_EX_TRY(verdict, evaluate(*member.where_clause, context));
        if (!condition_is_true(verdict)) continue;
      }
      Row row;
      row.reserve(r.columns.size());
      for (const SelectColumn& item : member.columns) {
        const auto* e = item.get_if<SelectColumn::ExprItem>();
        if (e == nullptr) {
          row.insert(row.end(), r.result[i].begin(), r.result[i].end());
          continue;
        }
        ROZ_EX_TRY(value, evaluate(e->expr, context));
        row.push_back(std::move(value));
      }
      rows.push_back(std::move(row));
    }
    if (rows.empty()) return {};
    ROZ_EX_CHECK(keep_new_rows(r, rows));
    if (rows.empty()) return {};
    begin = r.result.size();
    r.result.reserve(r.result.size() + rows.size());
    for (Row& row : rows) r.result.push_back(std::move(row));
    end = r.result.size();
    if (step + 1 == kRecursiveCteMaxIterations) return std::unexpected(too_many_iterations(r));
  }
}

std::expected<void, SqlError> alias_count_matches(const CteDefinition& cte, std::size_t columns) {
  if (cte.column_aliases.empty() || cte.column_aliases.size() == columns) return {};
  return std::unexpected(SqlError::cte_column_alias_mismatch(cte.name, cte.column_aliases.size(), columns));
}

std::expected<SharedRowSet, SqlError> evaluate_recursive(const CteDefinition& cte, const CteBindings& scope,
                                                         const json::CancelFlag* token, const CteBodyRunner& run) {
  ROZ_EX_CHECK(check_cancel(token));
  const auto* compound = cte.body.get_if<CompoundSelect>();
  if (compound == nullptr || compound->op != SetOperator::Union) {
    return std::unexpected(SqlError::recursive_cte_no_union(cte.name));
  }
  ROZ_EX_TRY(anchor, run(*compound->left, scope));
  ROZ_EX_CHECK(alias_count_matches(cte, anchor.columns.size()));
  if (cte.column_aliases.empty()) name_derived_columns(*compound->left, anchor.columns);
  Recursion r{cte,
              cte.column_aliases.empty() ? std::move(anchor.columns) : cte.column_aliases,
              std::move(anchor.collations),
              std::move(anchor.rows),
              std::nullopt,
              token};
  if (!compound->all) {
    r.seen.emplace(r.collations, r.result.size());
    for (std::size_t i = 0; i < r.result.size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(token, i));
      r.seen->insert(r.result[i]);
    }
  }
  // The rows of a recursion can outgrow the heap; the failure says so.
  ROZ_EX_CHECK(platform::naming_out_of_memory(
      {"out of memory while evaluating recursive CTE '", cte.name, "'"}, [&]() -> std::expected<void, SqlError> {
        if (const SelectStmt* direct = direct_member(*compound->right, cte.name)) return direct_loop(r, *direct);
        return general_loop(r, *compound->right, scope, run);
      }));
  return shared_rows(r, std::move(r.result));
}

const SelectStmt* next_select_in(const SelectBody*& cursor, std::vector<const SelectBody*>& pending) {
  while (cursor != nullptr || !pending.empty()) {
    if (cursor == nullptr) {
      cursor = pending.back();
      pending.pop_back();
    }
    if (const auto* compound = cursor->get_if<CompoundSelect>()) {
      pending.push_back(compound->right.get());
      cursor = compound->left.get();
      continue;
    }
    const auto* select = cursor->get_if<SelectStmt>();
    cursor = nullptr;
    if (select != nullptr) return select;
  }
  return nullptr;
}

}  // namespace

bool body_references_name(const SelectBody& body, std::string_view name) {
  const SelectBody* cursor = &body;
  std::vector<const SelectBody*> pending;
  while (const SelectStmt* select = next_select_in(cursor, pending)) {
    if (equals_ignoring_ascii_case(select->from, name)) return true;
    for (const JoinClause& join : select->joins) {
      if (equals_ignoring_ascii_case(join.table.name, name)) return true;
    }
  }
  return false;
}

std::expected<std::vector<Row>, SqlError> clone_rows_checked(std::span<const Row> rows,
                                                             const json::CancelFlag* token) {
  std::vector<Row> copy;
  copy.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    copy.push_back(rows[i]);
  }
  ROZ_EX_CHECK(check_cancel(token));
  return copy;
}

std::expected<CteBindings, SqlError> materialize_ctes(std::span<const CteDefinition> ctes, bool recursive,
                                                      const CteBindings& outer, const json::CancelFlag* token,
                                                      const CteBodyRunner& run_cte_body) {
  ROZ_EX_CHECK(check_cancel(token));
  if (recursive) {
    for (const CteDefinition& cte : ctes) {
      if (cte.body.is_data_modifying()) {
        return std::unexpected(
            SqlError::unsupported("Recursive self-references in data-modifying statements are not allowed"));
      }
    }
  }
  CteBindings scope = outer;
  for (const CteDefinition& cte : ctes) {
    ROZ_EX_CHECK(check_cancel(token));
    if (recursive && body_references_name(cte.body, cte.name)) {
      ROZ_EX_TRY(rows, evaluate_recursive(cte, scope, token, run_cte_body));
      scope.insert(cte.name, std::move(rows));
      continue;
    }
    ROZ_EX_TRY(rows, run_cte_body(cte.body, scope));
    ROZ_EX_CHECK(alias_count_matches(cte, rows.columns.size()));
    if (cte.column_aliases.empty()) {
      name_derived_columns(cte.body, rows.columns);
    } else {
      rows.columns = cte.column_aliases;
    }
    scope.insert(cte.name, std::make_shared<const RowSet>(std::move(rows)));
  }
  return scope;
}

}  // namespace roz::sql

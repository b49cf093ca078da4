// ExecutionResult: what one statement gives back to its caller: a count of
// the rows a data-changing statement wrote, the rows of a query, or nothing
// (DDL, transaction control, SET). The query executors give the rows form; a
// data-changing body in query position (a CTE, a derived table) gives rows
// only with RETURNING, and a caller that wants a relation counts every other
// form as no columns and no rows. The result owns its rows.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "sql/executor/query_result.h"

namespace roz::sql {

struct ExecutionResult {
  struct RowsAffected {
    std::uint64_t count = 0;
  };
  struct Done {};
  std::variant<RowsAffected, QueryResult, Done> value = Done{};

  static ExecutionResult rows_affected(std::uint64_t count) { return {RowsAffected{count}}; }
  static ExecutionResult rows(QueryResult result) { return {std::move(result)}; }
  static ExecutionResult done() { return {Done{}}; }

  bool is_done() const { return std::holds_alternative<Done>(value); }
  const QueryResult* query_result() const { return std::get_if<QueryResult>(&value); }
  QueryResult* query_result() { return std::get_if<QueryResult>(&value); }
  const RowsAffected* affected() const { return std::get_if<RowsAffected>(&value); }
};

// The rows of a result; no columns and no rows for any other form.
inline QueryResult take_rows(ExecutionResult&& result) {
  QueryResult out;
  if (QueryResult* rows = result.query_result()) out = std::move(*rows);
  return out;
}

}  // namespace roz::sql

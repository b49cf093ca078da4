// LIMIT and OFFSET: their values, the number of rows an ordering step must
// get right for them, and the cut itself.
//
// Both clauses are expressions evaluated without a row; anything but an
// Integer (NULL included) is a type mismatch naming INTEGER. A negative value
// counts as 0, so a negative LIMIT keeps nothing and a negative OFFSET skips
// nothing. OFFSET is always applied before LIMIT. Every stage that finishes a
// query (the SELECT pipeline, grouping, set operations, fused scans) cuts its
// rows through `apply_offset_limit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<std::int64_t, SqlError> eval_limit_value(const Expr& expr, const json::CancelFlag* token);

// With ORDER BY and LIMIT: max(LIMIT, 0), plus max(OFFSET, 0) when there is
// an OFFSET; the rows of the order that the cut can keep.
std::expected<std::uint64_t, SqlError> ordered_row_budget(const Expr& limit, const Expr* offset,
                                                          const json::CancelFlag* token);

// The rows from `at` on, as a new vector; `rows` keeps its first `at`. `at`
// must not exceed the row count.
std::vector<Row> split_off_rows(std::vector<Row>& rows, std::size_t at);

// Keeps the first `n` rows.
void truncate_rows(std::vector<Row>& rows, std::uint64_t n);

// OFFSET (when given), then LIMIT (when given).
std::expected<void, SqlError> apply_offset_limit(std::vector<Row>& rows, const std::optional<Expr>& limit,
                                                 const std::optional<Expr>& offset, const json::CancelFlag* token);

}  // namespace roz::sql

// What every executor stage shares: the cancellation checks of its loops, the
// evaluation context over one row, the truth of a condition value, and the two
// macros that pass an error up.
//
// The token is the statement's cancellation flag, owned by whoever may set it
// from another thread and only read here; a null token means the statement
// cannot be cancelled, and then no check reads anything. A loop reads the flag
// before its items 0, 256, 512, ... and once after the last one; a set flag is
// `Storage(Interrupted)` ("the operation was cancelled").
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

inline bool token_is_set(const json::CancelFlag* token) {
  return token != nullptr && token->load(std::memory_order_relaxed);
}

// Reads the flag now.
inline std::expected<void, SqlError> check_cancel(const json::CancelFlag* token) {
  if (token_is_set(token)) return std::unexpected(SqlError::interrupted());
  return {};
}

// Before item `index` of a loop: reads the flag at 0, 256, 512, ...
inline std::expected<void, SqlError> check_cancel_at(const json::CancelFlag* token, std::size_t index) {
  if ((index & 0xFF) != 0) return {};
  return check_cancel(token);
}

// The context of evaluating an expression over one row of a stage: the
// row's resolver, the row, the statement's parameters and the token.
inline EvalContext row_context(const ColumnResolver& resolver, std::span<const Value> row,
                               const json::CancelFlag* token) {
  EvalContext context;
  context.resolver = &resolver;
  context.row = row;
  context.cancel = token;
  return context;
}

// Whether a computed value keeps a row or group (WHERE, HAVING, FILTER, ON):
// NULL is false, an Integer is true unless 0, a Boolean is itself, and a
// value of any other kind is true.
inline bool condition_is_true(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Integer: return value.as_integer() != 0;
    case ValueKind::Boolean: return value.as_boolean();
    default: return true;
  }
}

}  // namespace roz::sql

#define ROZ_EX_CONCAT_(a, b) a##b
#define ROZ_EX_CONCAT(a, b) ROZ_EX_CONCAT_(a, b)
// Binds the value of an `expected<T, SqlError>` expression to `var`, or
// returns its error.
#define ROZ_EX_TRY(var, expr)                                                        \
  auto ROZ_EX_CONCAT(ex_try_, __LINE__) = (expr);                                    \
  if (!ROZ_EX_CONCAT(ex_try_, __LINE__)) {                                           \
    return std::unexpected(std::move(ROZ_EX_CONCAT(ex_try_, __LINE__).error()));     \
  }                                                                                  \
  auto var = std::move(*ROZ_EX_CONCAT(ex_try_, __LINE__))
// Returns the error of an `expected<T, SqlError>` expression.
#define ROZ_EX_CHECK(expr)                                                  \
  do {                                                                      \
    if (auto ex_check_ = (expr); !ex_check_) {                              \
      return std::unexpected(std::move(ex_check_.error()));                 \
    }                                                                       \
  } while (0)

#include "sql/executor/order/offset_limit.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "sql/eval/decode_plan.h"
#include "sql/executor/exec_support.h"

namespace roz::sql {

std::expected<std::int64_t, SqlError> eval_limit_value(const Expr& expr, const json::CancelFlag* token) {
  ROZ_EX_TRY(value, evaluate_standalone(expr, token));
  if (value.kind() != ValueKind::Integer) {
    return std::unexpected(SqlError::type_mismatch("INTEGER", value.data_type().to_string()));
  }
  return value.as_integer();
}

std::expected<std::uint64_t, SqlError> ordered_row_budget(const Expr& limit, const Expr* offset,
                                                          const json::CancelFlag* token) {
  ROZ_EX_TRY(l, eval_limit_value(limit, token));
  std::uint64_t k = static_cast<std::uint64_t>(std::max<std::int64_t>(l, 0));
  if (offset != nullptr) {
    ROZ_EX_TRY(o, eval_limit_value(*offset, token));
    // Two values below 2^63 cannot overflow 64 unsigned bits.
    k += static_cast<std::uint64_t>(std::max<std::int64_t>(o, 0));
  }
  return k;
}

std::vector<Row> split_off_rows(std::vector<Row>& rows, std::size_t at) {
  std::vector<Row> tail(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                        std::make_move_iterator(rows.end()));
  rows.resize(at);
  return tail;
}

void truncate_rows(std::vector<Row>& rows, std::uint64_t n) {
  if (rows.size() > n) rows.resize(static_cast<std::size_t>(n));
}

std::expected<void, SqlError> apply_offset_limit(std::vector<Row>& rows, const std::optional<Expr>& limit,
                                                 const std::optional<Expr>& offset, const json::CancelFlag* token) {
  if (offset) {
    ROZ_EX_TRY(o, eval_limit_value(*offset, token));
    const std::uint64_t skip = static_cast<std::uint64_t>(std::max<std::int64_t>(o, 0));
    if (skip < rows.size()) {
      rows = split_off_rows(rows, static_cast<std::size_t>(skip));
    } else {
      rows.clear();
    }
  }
  if (limit) {
    ROZ_EX_TRY(l, eval_limit_value(*limit, token));
    truncate_rows(rows, static_cast<std::uint64_t>(std::max<std::int64_t>(l, 0)));
  }
  return {};
}

}  // namespace roz::sql

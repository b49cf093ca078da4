#include "sql/executor/order/offset_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace roz::sql {
namespace {

std::vector<Row> numbered(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back({Value::integer(i)});
  return rows;
}

std::optional<Expr> clause(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return Expr::literal(Value::integer(*v));
}

TEST(OffsetLimit, OffsetThenLimitWithNegativesAsZero) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {0, 1, 2, 3, 4}},
      {2, std::nullopt, {0, 1}},
      {2, 1, {1, 2}},
      {0, std::nullopt, {}},
      {-1, std::nullopt, {}},
      {2, -5, {0, 1}},
      {std::nullopt, 5, {}},
      {std::nullopt, 9, {}},
      {10, 3, {3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<Row> rows = numbered(5);
    ASSERT_TRUE(apply_offset_limit(rows, clause(c.limit), clause(c.offset), nullptr));
    std::vector<std::int64_t> kept;
    for (const Row& row : rows) kept.push_back(row[0].as_integer());
    EXPECT_EQ(kept, c.kept) << "limit " << c.limit.value_or(-99) << " offset " << c.offset.value_or(-99);
  }
}

TEST(OffsetLimit, BudgetAndNonIntegerValues) {
  const Expr five = Expr::literal(Value::integer(5));
  const Expr minus_four = Expr::literal(Value::integer(-4));
  auto budget = ordered_row_budget(Expr::literal(Value::integer(10)), &five, nullptr);
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget, 15u);
  auto negative = ordered_row_budget(Expr::literal(Value::integer(-3)), &minus_four, nullptr);
  ASSERT_TRUE(negative);
  EXPECT_EQ(*negative, 0u);

  for (const Value& v : {Value(), Value::real(1.0), Value::text("3")}) {
    std::vector<Row> rows = numbered(3);
    auto cut = apply_offset_limit(rows, Expr::literal(v), std::nullopt, nullptr);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), SqlErrorKind::TypeMismatch);
    EXPECT_EQ(cut.error().text(), "INTEGER");
    EXPECT_EQ(cut.error().got_text(), v.data_type().to_string());
  }
}

}  // namespace
}  // namespace roz::sql

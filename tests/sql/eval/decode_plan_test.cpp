#include "sql/eval/decode_plan.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"

namespace roz::sql {
namespace {

using namespace testing;

ColumnDef column(std::string name, ValueKind kind, std::uint16_t position, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = kind;
  c.position = position;
  c.nullable = nullable;
  return c;
}

ColumnDef with_default(ColumnDef c, Expr e, std::string sql) {
  c.default_expr = std::make_shared<const Expr>(std::move(e));
  c.default_sql = std::move(sql);
  return c;
}

ColumnDef virtual_column(ColumnDef c, Expr e, std::string sql) {
  c.generated_expr = std::make_shared<const Expr>(std::move(e));
  c.generated_sql = std::move(sql);
  c.generated_kind = GeneratedKind::Virtual;
  return c;
}

std::vector<std::uint8_t> key_of(std::int64_t k) {
  std::vector<std::uint8_t> out;
  encode_key_value(Value::integer(k), out);
  return out;
}

std::vector<std::uint8_t> row_of(std::vector<Value> values) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_row(values, out).has_value());
  return out;
}

std::string shown(const Row& row) {
  std::string out;
  for (const Value& v : row) out += (out.empty() ? "" : ", ") + show(v);
  return out;
}

TEST(DecodePlan, DefaultsOfColumnsNewerThanTheRow) {
  // k is the key; a and b were stored; c was added later with DEFAULT 7,
  // d later still without one.
  auto table = TableSchema::create(
      "t",
      {column("k", ValueKind::Integer, 0), column("a", ValueKind::Integer, 1), column("b", ValueKind::Text, 2),
       with_default(column("c", ValueKind::Integer, 3), i(7), "7"), column("d", ValueKind::Integer, 4)},
      {0}, {}, {}, {}, {});
  ASSERT_TRUE(table.has_value());
  const std::size_t all[] = {0, 1, 2, 3, 4};
  const RowDecodePlan plan = RowDecodePlan::create(*table, all).value();
  Row row;
  ASSERT_TRUE(plan.decode_row(key_of(42), row_of({Value::integer(1), Value::text("x")}), row, nullptr).has_value());
  EXPECT_EQ(shown(row), "42, 1, 'x', 7, NULL");
  // A row that stores c, even as NULL, keeps its value.
  ASSERT_TRUE(plan.decode_row(key_of(1), row_of({Value::integer(1), Value::text("x"), Value::null()}), row, nullptr)
                  .has_value());
  EXPECT_EQ(shown(row), "1, 1, 'x', NULL, NULL");
  // Only the wanted columns are read; the key is not decoded when unwanted.
  const std::size_t some[] = {3};
  const RowDecodePlan narrow = RowDecodePlan::create(*table, some).value();
  EXPECT_TRUE(narrow.key_parts.empty());
  EXPECT_EQ(narrow.skipped_key_parts.size(), 1u);
  Row fresh;
  ASSERT_TRUE(narrow.decode_row({}, row_of({Value::integer(1)}), fresh, nullptr).has_value());
  EXPECT_EQ(shown(fresh), "NULL, NULL, NULL, 7, NULL");
}

TEST(DecodePlan, DefaultErrors) {
  auto table = TableSchema::create(
      "t",
      {column("k", ValueKind::Integer, 0),
       with_default(column("c", ValueKind::Integer, 1, false), null_(), "NULL"),
       with_default(column("e", ValueKind::Integer, 2), bin(i(1), BinOp::Div, i(0)), "1 / 0")},
      {0}, {}, {}, {}, {});
  ASSERT_TRUE(table.has_value());
  const std::size_t c[] = {1};
  Row row;
  EXPECT_EQ(RowDecodePlan::create(*table, c).value().decode_row({}, row_of({}), row, nullptr).error().message(),
            "NOT NULL constraint failed: c");
  const std::size_t e[] = {2};
  EXPECT_EQ(RowDecodePlan::create(*table, e).value().decode_row({}, row_of({}), row, nullptr).error().message(),
            "division by zero");
  json::CancelFlag cancelled{true};
  const std::size_t ok[] = {0};
  EXPECT_EQ(eval_column_default(i(3), ValueKind::Integer, true, "x", false, &cancelled).error().message(),
            "the operation was cancelled");
  EXPECT_TRUE(RowDecodePlan::create(*table, ok).value().decode_row(key_of(5), row_of({}), row, nullptr).has_value());
}

TEST(DecodePlan, VirtualColumns) {
  // v = a * 2 + 1, NOT NULL; w = a || 'x'; a stored, v and w stored as NULL.
  auto table = TableSchema::create(
      "t",
      {column("k", ValueKind::Integer, 0), column("a", ValueKind::Integer, 1),
       virtual_column(column("v", ValueKind::Integer, 2, false),
                      bin(bin(col("a"), BinOp::Mul, i(2)), BinOp::Add, i(1)), "a * 2 + 1"),
       virtual_column(column("w", ValueKind::Text, 3), bin(col("a"), BinOp::Concat, t("x")), "a || 'x'")},
      {0}, {}, {}, {}, {});
  ASSERT_TRUE(table.has_value());
  const std::size_t wanted[] = {2, 3};
  const RowDecodePlan plan = RowDecodePlan::create(*table, wanted).value();
  EXPECT_EQ(plan.needed, (std::vector<std::size_t>{1, 2, 3}));  // the input a is added
  ASSERT_EQ(plan.virtual_columns.size(), 2u);
  EXPECT_EQ(plan.virtual_columns[0].pattern.kind, ColumnExprPattern::Kind::Scaled);
  EXPECT_EQ(plan.virtual_columns[1].pattern.kind, ColumnExprPattern::Kind::Unmatched);

  Row row;
  ASSERT_TRUE(plan.decode_row({}, row_of({Value::integer(3), Value::null(), Value::null()}), row, nullptr).has_value());
  EXPECT_EQ(shown(row), "NULL, 3, 7, '3x'");
  // A REAL input is evaluated, and the result coerced to the column's type.
  ASSERT_TRUE(plan.decode_row({}, row_of({Value::real(1.5), Value::null(), Value::null()}), row, nullptr).has_value());
  EXPECT_EQ(shown(row), "NULL, 1.5, 4, '1.5x'");
  EXPECT_EQ(plan.decode_row({}, row_of({Value::null(), Value::null(), Value::null()}), row, nullptr).error().message(),
            "invalid value: VIRTUAL generated column at position 2 produced NULL but is NOT NULL");
  EXPECT_EQ(plan.decode_row({}, row_of({Value::integer(std::numeric_limits<std::int64_t>::max()), Value::null(),
                                        Value::null()}),
                            row, nullptr)
                .error()
                .message(),
            "integer overflow");
}

TEST(DecodePlan, PatternsAndReferences) {
  auto table = TableSchema::create("t",
                                   {column("k", ValueKind::Integer, 0), column("a", ValueKind::Integer, 1),
                                    column("b", ValueKind::Integer, 2)},
                                   {0}, {}, {}, {}, {});
  ASSERT_TRUE(table.has_value());
  auto kind = [&](const Expr& e) { return match_column_expr_pattern(e, *table).kind; };
  using K = ColumnExprPattern::Kind;
  EXPECT_EQ(kind(bin(i(3), BinOp::Mul, col("A"))), K::Scaled);  // ASCII case ignored
  EXPECT_EQ(kind(bin(col("a"), BinOp::Add, qcol("t", "b"))), K::Sum);
  EXPECT_EQ(kind(bin(i(1), BinOp::Add, bin(col("a"), BinOp::Mul, i(2)))), K::Unmatched);  // addend first
  EXPECT_EQ(kind(bin(col("a"), BinOp::Mul, r(2.0))), K::Unmatched);
  EXPECT_EQ(kind(bin(col("zz"), BinOp::Add, col("a"))), K::Unmatched);
  const ColumnExprPattern p = match_column_expr_pattern(bin(bin(col("b"), BinOp::Mul, i(-4)), BinOp::Add, i(9)), *table);
  EXPECT_EQ(p.column, 2u);
  EXPECT_EQ(p.multiplier, -4);
  EXPECT_EQ(p.addend, 9);

  std::vector<ColumnDef> joined{column("t.a", ValueKind::Integer, 0), column("u.a", ValueKind::Integer, 1),
                                column("b", ValueKind::Integer, 2)};
  EXPECT_EQ(referenced_columns_sorted(bin(col("b"), BinOp::Add, bin(col("a"), BinOp::Mul, col("b"))), joined),
            (std::vector<std::size_t>{0, 2}));  // a bare name takes the first "q.a"
  EXPECT_EQ(referenced_columns_sorted(qcol("u", "a"), joined), (std::vector<std::size_t>{1}));
  EXPECT_EQ(referenced_columns_sorted(qcol("v", "b"), joined), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(referenced_columns_sorted(col("B"), joined).empty());  // exact names only
}

TEST(DecodePlan, ExcludeColumns) {
  auto table = TableSchema::create("t",
                                   {column("k", ValueKind::Integer, 0), column("a", ValueKind::Integer, 1),
                                    with_default(column("b", ValueKind::Integer, 2), i(1), "1")},
                                   {0}, {}, {}, {}, {});
  ASSERT_TRUE(table.has_value());
  const std::size_t all[] = {0, 1, 2};
  RowDecodePlan plan = RowDecodePlan::create(*table, all).value();
  const std::size_t excluded[] = {0, 2};
  plan.exclude_columns(excluded);
  EXPECT_TRUE(plan.key_parts.empty());
  EXPECT_EQ(plan.value_positions, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(plan.defaults.empty());
  EXPECT_EQ(plan.needed, (std::vector<std::size_t>{1}));
}

TEST(DecodePlan, BrokenInputsAreErrors) {
  ColumnDef bare_virtual = column("v", ValueKind::Integer, 1);
  bare_virtual.generated_kind = GeneratedKind::Virtual;
  auto table = TableSchema::create("t", {column("k", ValueKind::Integer, 0), bare_virtual}, {0}, {}, {}, {}, {});
  ASSERT_TRUE(table.has_value());
  const std::size_t outside[] = {0, 7};
  EXPECT_EQ(RowDecodePlan::create(*table, outside).error().message(),
            "invalid value: internal error: RowDecodePlan: wanted column 7 is outside the table");
  const std::size_t virtual_only[] = {1};
  EXPECT_EQ(RowDecodePlan::create(*table, virtual_only).error().message(),
            "invalid value: internal error: RowDecodePlan: VIRTUAL column without its expression");

  auto plain = TableSchema::create("t", {column("k", ValueKind::Integer, 0), column("a", ValueKind::Integer, 1)}, {0},
                                   {}, {}, {}, {});
  const std::size_t a[] = {1};
  Row row;
  EXPECT_EQ(RowDecodePlan::create(*plain, a).value().decode_row({}, std::vector<std::uint8_t>{1}, row, nullptr)
                .error()
                .message(),
            "invalid value: row data too short");
}

TEST(DecodePlan, RefreshCompare) {
  RefreshCompareContext context;
  context.fresh_rows[key_of(1)] = Row{Value::integer(1), Value::real(2.0)};
  context.fresh_rows[key_of(2)] = Row{Value::integer(2), Value::text("new")};
  // Equal under value equality (2 and 2.0): unchanged.
  EXPECT_TRUE(refresh_compare_stored_row(key_of(1), row_of({Value::integer(2)}), context));
  EXPECT_TRUE(refresh_compare_stored_row(key_of(2), row_of({Value::text("old")}), context));
  EXPECT_TRUE(refresh_compare_stored_row(key_of(3), row_of({Value::text("gone")}), context));
  ASSERT_EQ(context.changes.size(), 2u);
  EXPECT_EQ(shown(context.changes[0].stored), "2, 'old'");
  EXPECT_EQ(shown(*context.changes[0].fresh), "2, 'new'");
  EXPECT_FALSE(context.changes[1].fresh.has_value());
  EXPECT_TRUE(context.fresh_rows.empty());
  EXPECT_FALSE(refresh_compare_stored_row(key_of(4), std::vector<std::uint8_t>{1}, context));
  EXPECT_EQ(context.error->message(), "invalid value: row data too short");
}

}  // namespace
}  // namespace roz::sql

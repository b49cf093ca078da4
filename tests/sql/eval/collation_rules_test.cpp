#include "sql/eval/collation_rules.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "eval_test_util.h"

namespace roz::sql {
namespace {

using namespace testing;

std::string name(std::optional<Collation> c) { return c ? std::string(collation_name(*c)) : "none"; }

// Columns: a BINARY, nc NOCASE, iv the interval collation.
ColumnResolver layout() {
  ColumnResolver r;
  r.add_column("a", Collation::Binary);
  r.add_column("nc", Collation::NoCase);
  r.add_column("iv", Collation::IntervalLength);
  return r;
}

TEST(CollationRules, ExplicitCollation) {
  EXPECT_EQ(name(explicit_collation(bin(collate(col("a"), Collation::NoCase), BinOp::Eq, col("b")))), "NoCase");
  EXPECT_EQ(name(explicit_collation(bin(col("a"), BinOp::Eq, collate(col("b"), Collation::Rtrim)))), "Rtrim");
  EXPECT_EQ(name(explicit_collation(bin(col("a"), BinOp::Eq, col("b")))), "none");
  // The first COLLATE in walk order wins and the walk does not look inside it.
  EXPECT_EQ(name(explicit_collation(
                bin(collate(collate(col("a"), Collation::Rtrim), Collation::NoCase), BinOp::Eq,
                    collate(col("b"), Collation::Binary)))),
            "NoCase");
  std::vector<std::pair<Expr, Expr>> arms;
  arms.emplace_back(col("c"), collate(col("a"), Collation::NoCase));
  EXPECT_EQ(name(explicit_collation(case_(std::nullopt, std::move(arms), col("b")))), "NoCase");
  // Subqueries are not entered.
  Expr in_subquery = Expr::InSubquery{Box<Expr>(col("x")), Box<SelectStmt>(SelectStmt{}), false};
  EXPECT_EQ(name(explicit_collation(in_subquery)), "none");
}

TEST(CollationRules, ImplicitAndArgumentCollation) {
  const ColumnResolver r = layout();
  EXPECT_EQ(name(implicit_collation(col("nc"), r)), "NoCase");
  EXPECT_EQ(name(implicit_collation(cast(col("nc"), ValueKind::Text), r)), "NoCase");
  EXPECT_EQ(name(implicit_collation(cast(col("iv"), ValueKind::Text), r)), "none");
  EXPECT_EQ(name(implicit_collation(cast(col("iv"), ValueKind::Interval), r)), "IntervalLength");
  EXPECT_EQ(name(implicit_collation(cast(cast(col("iv"), ValueKind::Text), ValueKind::Interval), r)), "none");
  EXPECT_EQ(name(implicit_collation(col("unknown"), r)), "none");
  EXPECT_EQ(name(implicit_collation(Expr::InputRef{0, Collation::Rtrim}, r)), "Rtrim");
  EXPECT_EQ(name(implicit_collation(bin(col("nc"), BinOp::Concat, t("x")), r)), "none");  // no walk
  // An explicit COLLATE on a later argument loses to an earlier column.
  EXPECT_EQ(name(argument_collation(list(col("a"), collate(col("b"), Collation::NoCase)), r)), "Binary");
  EXPECT_EQ(name(argument_collation(list(t("x"), col("nc")), r)), "NoCase");
  EXPECT_EQ(name(argument_collation(list(t("x"), i(1)), r)), "none");
}

TEST(CollationRules, ComparisonCollation) {
  const ColumnResolver r = layout();
  EXPECT_EQ(name(comparison_collation(col("a"), col("nc"), r)), "none");  // BINARY on the left is found first
  EXPECT_EQ(name(comparison_collation(t("x"), col("nc"), r)), "NoCase");
  EXPECT_EQ(name(comparison_collation(col("nc"), collate(t("x"), Collation::Rtrim), r)), "Rtrim");
  EXPECT_EQ(name(comparison_collation(col("iv"), t("x"), r)), "none");  // only NOCASE and RTRIM apply
  // A row without collated columns: only bound values and collated slots can bring one.
  ColumnResolver plain;
  plain.add_column("a", Collation::Binary);
  EXPECT_EQ(name(comparison_collation(col("a"), t("x"), plain)), "none");
  EXPECT_EQ(name(comparison_collation(cast(Expr::InputRef{0, Collation::NoCase}, ValueKind::Text), t("x"), plain)),
            "NoCase");
  EXPECT_EQ(name(comparison_collation(Expr::BoundColumn{Value::text("x"), Collation::Rtrim}, t("x"), plain)),
            "Rtrim");
}

}  // namespace
}  // namespace roz::sql

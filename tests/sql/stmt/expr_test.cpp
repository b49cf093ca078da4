#include "sql/stmt/expr.h"

#include <gtest/gtest.h>

#include "builders.h"

namespace roz::sql {
namespace {

using namespace test;
using F = ConversionFamilies;

TEST(Expr, BoxedKindsAreReachedThroughTheNode) {
  Expr call = Expr::function("f", list(col("a")));
  EXPECT_EQ(call.kind(), ExprKind::Function);
  ASSERT_NE(call.get_if<Expr::Function>(), nullptr);
  call.as<Expr::Function>().args.push_back(lit(1));
  EXPECT_EQ(call.as<Expr::Function>().args.size(), 2u);
  EXPECT_EQ(call.get_if<Expr::Column>(), nullptr);
  EXPECT_EQ(Expr::qualified_column("t", "a").as<Expr::QualifiedColumn>().table, "t");
  EXPECT_EQ(Expr().kind(), ExprKind::Literal);
  EXPECT_TRUE(Expr().as<Expr::Literal>().value.is_null());
}

TEST(Expr, ConversionFamiliesOfValueSets) {
  ValueSet values;
  for (const Value& v : {Value::date(1), Value::text("a"), Value::real(1.5), Value::blob({}), Value::integer(3),
                         Value::time(5), Value::timestamp(6), Value::interval(0, 1, 0), Value::boolean(true)}) {
    values.insert(v);
  }
  EXPECT_EQ(conversion_families(values).bits, 0x3F);
  ValueSet plain;
  plain.insert(Value::real(2.5));
  plain.insert(Value::blob({}));
  EXPECT_EQ(conversion_families(plain).bits, 0);
}

TEST(Expr, InSetProbesThatNeedConversion) {
  const Value iv = Value::interval(0, 1, 0);
  const Value array_with_interval = Value::array(std::vector<Value>{Value::array(std::vector<Value>{iv})});
  struct Case {
    Value probe;
    std::uint8_t families;
    Collation collation;
    bool want;
  };
  const Case cases[] = {
      // x IN (1, NULL): integers hash to integers.
      {Value::integer(2), F::kInteger, Collation::Binary, false},
      // Sets of reals and blobs add no family: every probe hashes.
      {Value::integer(2), 0, Collation::Binary, false},
      {Value::date(2), 0, Collation::Binary, false},
      {Value::time(2), 0, Collation::Binary, false},
      {Value::timestamp(2), 0, Collation::Binary, false},
      {iv, 0, Collation::Binary, false},
      {Value::text("a"), 0, Collation::Binary, false},
      {Value::text("a"), 0, Collation::NoCase, true},
      {Value::text("a"), 0, Collation::Rtrim, true},
      {Value::text("a"), 0, Collation::IntervalLength, false},
      {Value::text("a"), F::kDate, Collation::Binary, true},
      {Value::text("a"), F::kText | F::kInteger, Collation::Binary, false},
      {Value::integer(1), F::kInterval, Collation::Binary, true},
      {Value::integer(1), F::kText, Collation::Binary, false},
      {Value::time(1), F::kText, Collation::Binary, true},
      {Value::time(1), F::kDate | F::kTimestamp, Collation::Binary, false},
      {Value::date(1), F::kTimestamp, Collation::Binary, true},
      {Value::date(1), F::kTime, Collation::Binary, false},
      {Value::timestamp(1), F::kDate, Collation::Binary, true},
      {Value::timestamp(1), F::kTime, Collation::Binary, false},
      {iv, F::kInterval, Collation::Binary, true},
      {iv, F::kInteger, Collation::Binary, true},
      {iv, F::kDate, Collation::Binary, false},
      {Value::real(1.0), 0x3F, Collation::NoCase, false},
      {Value::boolean(true), 0x3F, Collation::Binary, false},
      {array_with_interval, 0, Collation::Binary, true},
      {Value::array(std::vector<Value>{Value::integer(1)}), 0x3F, Collation::Binary, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_set_probe_needs_conversion(c.probe, F{c.families}, c.collation), c.want)
        << value_kind_name(c.probe.kind()) << " with families " << int(c.families);
  }
}

TEST(Expr, OperatorSpellings) {
  EXPECT_EQ(sql_form(BinOp::NotEq), "<>");
  EXPECT_EQ(sql_form(BinOp::JsonHasAnyKey), "?|");
  EXPECT_EQ(sql_form(BinOp::JsonPathMatchTz), "@@_tz");
  EXPECT_EQ(sql_form(BinOp::VectorCosine), "<=>");
  EXPECT_EQ(enum_name(BinOp::VectorCosine), "VectorCosine");
  EXPECT_EQ(enum_name(BinOp::JsonPathExistsTz), "JsonPathExistsTz");
}

}  // namespace
}  // namespace roz::sql

#include "sql/eval/binary_ops.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_util.h"

namespace roz::sql {
namespace {

using testing::show;

struct OpCase {
  Value left;
  BinOp op;
  Value right;
  std::string expected;
};

void run(const std::vector<OpCase>& cases) {
  for (const OpCase& c : cases) {
    EXPECT_EQ(show(eval_binary_op(c.left, c.op, c.right, nullptr)), c.expected)
        << show(c.left) << " " << sql_form(c.op) << " " << show(c.right);
  }
}

const Value kNull = Value::null();
const Value kTrue = Value::boolean(true);
const Value kFalse = Value::boolean(false);
Value I(std::int64_t v) { return Value::integer(v); }
Value R(double v) { return Value::real(v); }
Value T(std::string_view v) { return Value::text(v); }
Value V(std::vector<float> v) { return Value::vector(v); }

TEST(BinaryOps, ThreeValuedLogic) {
  run({
      {kFalse, BinOp::And, T("x"), "ERR type mismatch: expected BOOLEAN, got TEXT"},
      {T("x"), BinOp::Or, kTrue, "ERR type mismatch: expected BOOLEAN, got TEXT"},
      {kFalse, BinOp::And, kNull, "FALSE"},
      {kNull, BinOp::And, kFalse, "FALSE"},
      {kNull, BinOp::And, kTrue, "NULL"},
      {kTrue, BinOp::And, kTrue, "TRUE"},
      {kNull, BinOp::Or, kTrue, "TRUE"},
      {kNull, BinOp::Or, kFalse, "NULL"},
      {kFalse, BinOp::Or, kFalse, "FALSE"},
      {I(1), BinOp::And, I(2), "TRUE"},
      {I(0), BinOp::Or, kNull, "NULL"},
      {R(1.0), BinOp::And, kTrue, "ERR type mismatch: expected BOOLEAN, got REAL"},
  });
}

TEST(BinaryOps, Arithmetic) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  run({
      {kNull, BinOp::Add, I(1), "NULL"},
      {I(1), BinOp::Concat, kNull, "NULL"},
      {I(max), BinOp::Add, I(1), "ERR integer overflow"},
      {I(max), BinOp::Add, R(1.0), "9223372036854775808.0"},
      {I(min), BinOp::Sub, I(1), "ERR integer overflow"},
      {I(min), BinOp::Mul, I(-1), "ERR integer overflow"},
      {I(min), BinOp::Div, I(-1), "ERR integer overflow"},
      {I(min), BinOp::Mod, I(-1), "ERR integer overflow"},
      {I(7), BinOp::Div, I(2), "3"},
      {I(-7), BinOp::Div, I(2), "-3"},
      {I(-7), BinOp::Mod, I(2), "-1"},
      {R(-7.5), BinOp::Mod, I(2), "-1.5"},
      {R(7.0), BinOp::Div, I(2), "3.5"},
      {T("abc"), BinOp::Div, I(0), "ERR division by zero"},  // the divisor is checked first
      {I(1), BinOp::Div, R(0.0), "ERR division by zero"},
      {I(1), BinOp::Mod, R(-0.0), "ERR division by zero"},
      {R(1.0), BinOp::Div, R(NAN), "NaN"},
      {I(1), BinOp::Add, T("1"), "ERR type mismatch: expected numeric, got INTEGER and TEXT"},
      {kTrue, BinOp::Mul, I(2), "ERR type mismatch: expected numeric, got BOOLEAN and INTEGER"},
      {Value::array(std::vector<Value>{I(1)}), BinOp::Add, Value::array(std::vector<Value>{I(1)}),
       "ERR type mismatch: expected numeric, got ARRAY and ARRAY"},
  });
}

TEST(BinaryOps, ComparisonAndConcatenation) {
  const Value a12 = Value::array(std::vector<Value>{I(1), I(2)});
  const Value a120 = Value::array(std::vector<Value>{I(1), I(2), I(0)});
  const Value month = Value::interval(1, 0, 0);
  const Value days30 = Value::interval(0, 30, 0);
  run({
      {kNull, BinOp::Eq, kNull, "NULL"},
      {I(1), BinOp::Eq, R(1.0), "TRUE"},
      {I(1), BinOp::Eq, T("1"), "FALSE"},
      {T("1"), BinOp::Lt, I(1), "FALSE"},  // text sorts after numbers; no error
      {I(1), BinOp::Lt, T("1"), "TRUE"},
      {T("a"), BinOp::NotEq, T("a"), "FALSE"},
      {T("B"), BinOp::Lt, T("a"), "TRUE"},
      {a12, BinOp::Lt, a120, "TRUE"},
      {month, BinOp::Eq, days30, "TRUE"},  // by total length, unlike the field-wise equality
      {month, BinOp::NotEq, days30, "FALSE"},
      {Value::interval(0, 0, 1), BinOp::Gt, days30, "FALSE"},
      {T("a"), BinOp::Concat, I(1), "'a1'"},
      {I(1), BinOp::Concat, I(2), "'12'"},
      {R(2.0), BinOp::Concat, T("x"), "'2.0x'"},
      {a12, BinOp::Concat, a12, "'{1,2}{1,2}'"},
  });
}

TEST(BinaryOps, DateTimeComparisonsAndRefusals) {
  const Value day = Value::date(19723);  // 2024-01-01
  const Value midnight = Value::timestamp(19723LL * 86'400'000'000LL);
  run({
      {day, BinOp::Eq, midnight, "TRUE"},
      {midnight, BinOp::GtEq, day, "TRUE"},
      {day, BinOp::Eq, T("2024-01-01"), "TRUE"},  // the text is read as a date
      {T("2023-12-31"), BinOp::Lt, day, "TRUE"},
      {Value::timestamp(1'000'000), BinOp::Gt, I(0), "TRUE"},  // an integer reads as seconds
      {day, BinOp::Lt, kTrue, "FALSE"},  // no conversion: the kinds' order decides
      {Value::time(0), BinOp::Eq, day, "FALSE"},
      {day, BinOp::Add, R(1.5),
       "ERR type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got DATE and "
       "REAL"},
      {midnight, BinOp::Add, I(1), "ERR type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER"},
      {I(1), BinOp::Sub, day, "ERR type mismatch: expected numeric, got INTEGER and DATE"},
      {Value::interval(0, 0, 3'600'000'000), BinOp::Add, Value::time(0),
       "ERR type mismatch: expected numeric, got INTERVAL and TIME"},
      {Value::time(36'000'000'000), BinOp::Sub, Value::time(37'800'000'000), "INTERVAL(-00:30:00)"},
      // The arithmetic pairs reach the date/time arithmetic.
      {day, BinOp::Add, I(1), "DATE(2024-01-02)"},
      {Value::interval(0, 1, 0), BinOp::Add, day, "TIMESTAMP(2024-01-02 00:00:00)"},
      {Value::time(36'000'000'000), BinOp::Add, Value::interval(0, 0, 3'600'000'000), "TIME(11:00:00)"},
      {Value::interval(1, 0, 0), BinOp::Div, I(2), "INTERVAL(15 days)"},
      {Value::interval(0, 1, 0), BinOp::Div, I(0), "ERR division by zero"},
      {Value::interval(0, 1, 0), BinOp::Mod, I(2), "ERR type mismatch: expected numeric, got INTERVAL and INTEGER"},
      {day, BinOp::Concat, T("!"), "'2024-01-01!'"},
  });
}

TEST(BinaryOps, VectorDistances) {
  run({
      {V({1, 2}), BinOp::VectorInner, V({3, 4}), "-11.0"},
      {V({0, 0}), BinOp::VectorL2, V({3, 4}), "5.0"},
      {V({1, 0}), BinOp::VectorCosine, V({0, 1}), "1.0"},
      {V({0, 0}), BinOp::VectorCosine, V({1, 1}), "NULL"},
      {V({}), BinOp::VectorL2, V({}), "0.0"},
      {V({}), BinOp::VectorInner, V({}), "-0.0"},
      {V({}), BinOp::VectorCosine, V({}), "NULL"},
      {V({1, 2, 3}), BinOp::VectorL2, V({1, 2, 3, 4}), "ERR invalid value: vector dimension mismatch: 3 vs 4"},
      {V({1, 2}), BinOp::VectorL2, I(1), "ERR type mismatch: expected VECTOR, got VECTOR(2) vs INTEGER"},
      {kNull, BinOp::VectorL2, V({1}), "NULL"},
  });
}

TEST(BinaryOps, CollatedComparisonAndSqlEquals) {
  auto collated = [](const char* a, BinOp op, const char* b, std::optional<Collation> c) {
    return show(eval_comparison_collated(T(a), op, T(b), c, nullptr));
  };
  EXPECT_EQ(collated("ABC", BinOp::Eq, "abc", Collation::NoCase), "TRUE");
  EXPECT_EQ(collated("ABC", BinOp::Eq, "abc", std::nullopt), "FALSE");
  EXPECT_EQ(collated("a", BinOp::Lt, "B", Collation::NoCase), "TRUE");
  EXPECT_EQ(collated("x  ", BinOp::GtEq, "x", Collation::Rtrim), "TRUE");
  EXPECT_EQ(collated("x", BinOp::Concat, "y", Collation::NoCase), "'xy'");  // not a comparison
  EXPECT_EQ(show(eval_comparison_collated(I(1), BinOp::Eq, T("1"), Collation::NoCase, nullptr)), "FALSE");

  EXPECT_EQ(sql_equals(kNull, kNull, std::nullopt), false);
  EXPECT_EQ(sql_equals(T("A"), T("a"), Collation::NoCase), true);
  EXPECT_EQ(sql_equals(I(2), R(2.0), std::nullopt), true);
}

}  // namespace
}  // namespace roz::sql

#include "sql/eval/scalar_functions.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "sql/eval/numeric_functions.h"
#include "sql/eval/string_functions.h"

namespace roz::sql {
namespace {

using namespace testing;

struct Case {
  Expr expr;
  std::string expected;
};

void run(std::span<const Case> cases, const EvalContext& context = EvalContext{}) {
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(show(evaluate(cases[k].expr, context)), cases[k].expected) << "case " << k;
  }
}

Expr blob(std::vector<std::uint8_t> bytes) { return lit(Value::blob(bytes)); }

TEST(ScalarFunctions, DispatchAndArgumentChecks) {
  const Case cases[] = {
      {call("abs", i(-5)), "ERR unsupported: scalar function: abs"},  // names arrive upper-cased
      {call("UNKNOWN_FN", cast(t("abc"), ValueKind::Integer)), "ERR invalid value: cannot cast 'abc' to INTEGER"},
      {call("UNKNOWN_FN", i(1)), "ERR unsupported: scalar function: UNKNOWN_FN"},
      {call("RANDOM", i(1)), "ERR invalid value: RANDOM requires 0 argument(s), got 1"},
      {call("LENGTH"), "ERR invalid value: LENGTH requires 1 argument(s), got 0"},
      {call("GREATEST"), "ERR invalid value: GREATEST requires at least 1 argument(s), got 0"},
      {call("MIN", i(1)), "ERR invalid value: MIN requires at least 2 argument(s), got 1"},
      {call("TRIM", t("a"), t("b"), t("c")), "ERR invalid value: TRIM requires 1 or 2 arguments"},
      {call("SUBSTR", t("a")), "ERR invalid value: SUBSTR requires 2 or 3 arguments"},
      {call("ROUND"), "ERR invalid value: ROUND requires 1 or 2 arguments"},
      // The count is checked before the NULL rule.
      {call("HEX", null_(), null_()), "ERR invalid value: HEX requires 1 argument(s), got 2"},
  };
  run(cases);
}

TEST(ScalarFunctions, Numeric) {
  const Case cases[] = {
      {call("ABS", i(std::numeric_limits<std::int64_t>::min())), "ERR integer overflow"},
      {call("ABS", r(-0.0)), "0.0"},
      {call("ABS", i(-3)), "3"},
      {call("ABS", t("x")), "ERR type mismatch: expected numeric, got TEXT"},
      {call("ABS", null_()), "NULL"},
      {call("CEIL", r(1.2)), "2"},
      {call("CEILING", r(-1.2)), "-1"},
      {call("FLOOR", r(1e300)), "9223372036854775807"},
      {call("FLOOR", r(-1e300)), "-9223372036854775808"},
      {call("FLOOR", lit(Value::real(std::numeric_limits<double>::quiet_NaN()))), "0"},
      {call("FLOOR", i(7)), "7"},
      {call("ROUND", r(2.5)), "3.0"},
      {call("ROUND", r(-2.5)), "-3.0"},
      {call("ROUND", r(0.49999999999999994)), "0.0"},
      {call("ROUND", r(1234.5678), i(-2)), "1200.0"},
      {call("ROUND", r(1.005), i(2)), "1.0"},  // 1.005 is a little below 1.005 in binary
      {call("ROUND", r(2.675), i(2)), "2.68"},
      {call("ROUND", i(5)), "5.0"},
      {call("ROUND", r(1.5), null_()), "NULL"},
      {call("ROUND", r(1.5), r(1.0)), "ERR type mismatch: expected INTEGER, got REAL"},
      {call("ROUND", t("a"), null_()), "ERR type mismatch: expected numeric, got TEXT"},  // x first
      {call("ROUND", r(123.456), i(4294967297)), "123.5"},  // digits cut to their low 32 bits: 1
      {call("SIGN", r(-0.5)), "-1"},
      {call("SIGN", r(-0.0)), "0"},
      {call("SIGN", i(42)), "1"},
      {call("SQRT", i(-4)), "NULL"},
      {call("SQRT", i(16)), "4.0"},
      {call("SQRT", r(2.25)), "1.5"},
  };
  run(cases);
}

TEST(ScalarFunctions, Strings) {
  const Case cases[] = {
      {call("CONCAT"), "''"},
      {call("CONCAT", null_(), null_()), "''"},
      {call("CONCAT", t("a"), null_(), i(1)), "'a1'"},
      {call("LENGTH", t("héllo")), "5"},
      {call("LENGTH", blob({0x00, 0xFF})), "2"},
      {call("LENGTH", r(12.0)), "4"},  // the text form 12.0
      {call("LENGTH", lit(Value::tsvector(std::vector<std::uint8_t>{1, 3, 0, 0, 0, 1, 0, 'a', 0, 0, 1, 0, 'b', 0, 0,
                                                                 1, 0, 'c', 0, 0}))),
       "3"},
      {call("UPPER", t("straße")), "'STRAßE'"},
      {call("LOWER", t("ÀB")), "'Àb'"},
      {call("UPPER", i(5)), "'5'"},
      {call("TRIM", t("xxhixx"), t("x")), "'hi'"},
      {call("TRIM", t("  a  ")), "'a'"},
      {call("TRIM", t("\ta ")), "'\ta'"},
      {call("RTRIM", t("hi  ")), "'hi'"},
      {call("LTRIM", t("abcba"), t("ab")), "'cba'"},
      {call("TRIM", t("éaé"), t("é")), "'a'"},
      {call("TRIM", t("hi"), null_()), "NULL"},
      {call("REPLACE", t("abc"), t(""), null_()), "'abc'"},
      {call("REPLACE", t("aaa"), t("aa"), t("b")), "'ba'"},
      {call("REPLACE", t("abc"), t("b"), null_()), "NULL"},
      {call("REPLACE", i(1212), i(2), t("x")), "'1x1x'"},
      {call("INSTR", t("héllo"), t("l")), "3"},
      {call("INSTR", t("abc"), t("")), "1"},
      {call("INSTR", t("abc"), t("x")), "0"},
      {call("HEX", t("A")), "'41'"},
      {call("HEX", i(255)), "'323535'"},
      {call("HEX", blob({0x01, 0xAB})), "'01AB'"},
      {call("TYPEOF", null_()), "'null'"},
      {call("TYPEOF", lit(Value::vector(std::vector<float>{1}))), "'vector'"},
      {call("TYPEOF", r(1)), "'real'"},
  };
  run(cases);
}

TEST(ScalarFunctions, Substr) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {call("SUBSTR", t("hello"), i(2), i(3)), "'ell'"},
      {call("SUBSTR", t("hello"), i(-3)), "'llo'"},
      {call("SUBSTR", t("hello"), i(0), i(2)), "'h'"},
      {call("SUBSTR", t("hello"), i(4), i(-2)), "'el'"},
      {call("SUBSTR", t("abcdef"), i(2), i(3)), "'bcd'"},
      {call("SUBSTR", t("abcdef"), i(-2)), "'ef'"},
      {call("SUBSTR", t("abc"), i(-5), i(3)), "'a'"},
      {call("SUBSTR", t("abcdef"), i(3), i(-2)), "'ab'"},
      {call("SUBSTR", t("abc"), i(10)), "''"},
      {call("SUBSTR", t("abc"), i(-5), i(-1)), "''"},
      {call("SUBSTR", t("abc"), i(0), i(-1)), "''"},
      {call("SUBSTRING", t("héllo"), i(2), i(2)), "'él'"},
      {call("SUBSTR", t("abc"), i(kMax)), "''"},
      {call("SUBSTR", t("abc"), i(kMin)), "'abc'"},
      {call("SUBSTR", t("abc"), i(kMin), i(kMax)), "'ab'"},  // the length shrinks by the shortfall
      {call("SUBSTR", t("abc"), i(1), i(kMax)), "'abc'"},
      {call("SUBSTR", t("abc"), i(2), i(kMin)), "'a'"},
      {call("SUBSTR", t("abc"), i(kMax), i(kMin)), "'abc'"},
      {call("SUBSTR", blob({1, 2, 3}), i(2)), "BLOB(X'0203')"},
      {call("SUBSTR", i(12345), i(2), i(2)), "'23'"},
      {call("SUBSTR", t("abc"), r(1.5)), "ERR type mismatch: expected INTEGER, got REAL"},
      {call("SUBSTR", t("abc"), i(1), null_()), "NULL"},
  };
  run(cases);
}

TEST(ScalarFunctions, LeastGreatestMinMax) {
  ColumnResolver resolver;
  resolver.add_column("nc", Collation::NoCase);
  resolver.add_column("bin", Collation::Binary);
  const Row row{Value::text("a"), Value::text("b")};
  EvalContext context;
  context.resolver = &resolver;
  context.row = row;
  const Case cases[] = {
      {call("LEAST", null_(), i(3), i(1)), "1"},
      {call("LEAST", null_(), null_()), "NULL"},
      {call("GREATEST", null_(), i(1), null_(), i(3)), "3"},
      {call("LEAST", i(1), r(1.0)), "1"},
      {call("LEAST", i(2), r(2.0)), "2"},
      {call("GREATEST", i(2), r(2.5), i(-1)), "2.5"},
      {call("MIN", i(1), null_()), "NULL"},
      {call("MAX", i(1), null_()), "NULL"},
      {call("MIN", i(1), r(1.0)), "1.0"},  // ties go to the later argument
      {call("MAX", i(1), r(1.0)), "1"},    // and to the earlier one for MAX
      {call("MIN", i(3), r(2.5), i(7)), "2.5"},
      {call("MAX", r(-1.5), i(-2), i(-1)), "-1"},
      {call("GREATEST", i(1), t("a")), "'a'"},  // kinds' order, no error
      {call("MAX", i(1), t("a")), "'a'"},
      {call("MIN", col("nc"), t("A")), "'A'"},  // NOCASE: equal, the later wins
      {call("MAX", col("nc"), t("A")), "'a'"},
      {call("GREATEST", t("B"), col("nc")), "'B'"},  // the first collated argument decides: NOCASE
      {call("GREATEST", t("B"), col("bin")), "'b'"},
  };
  run(cases, context);
}

TEST(ScalarFunctions, SubstrWindowTable) {
  struct W {
    std::uint64_t n;
    std::int64_t start;
    std::optional<std::int64_t> length;
    std::uint64_t skip;
    std::uint64_t take;
  };
  const W cases[] = {
      {5, 2, 3, 1, 3}, {5, -3, {}, 2, 3}, {5, 0, 2, 0, 1}, {5, 4, -2, 1, 2}, {3, -5, 3, 0, 1}, {3, 10, {}, 3, 0},
      {0, 1, {}, 0, 0}, {3, 0, {}, 0, 3},
  };
  for (const W& w : cases) {
    const SubstrWindow got = substr_window(w.n, w.start, w.length);
    EXPECT_EQ(got.skip, w.skip) << w.n << " " << w.start;
    EXPECT_EQ(got.take, w.take) << w.n << " " << w.start;
  }
}

TEST(ScalarFunctions, RandomNeverGivesTheSmallestInteger) {
  EXPECT_EQ(signed_random(0x8000000000000000ULL), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(signed_random(0xFFFFFFFFFFFFFFFFULL), -1);
  // SplitMix64 from state 0: the published first outputs.
  std::uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64_next(state), 0x6E789E6AA1B965F4ULL);
  // Draws on one thread differ from call to call.
  EXPECT_NE(eval_show(call("RANDOM")), eval_show(call("RANDOM")));
}

}  // namespace
}  // namespace roz::sql

#include "sql/types/ordering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace roz::sql {
namespace {

using std::strong_ordering;

Value ints(std::initializer_list<std::int64_t> xs) {
  std::vector<Value> out;
  for (auto x : xs) out.push_back(Value::integer(x));
  return Value::array(std::move(out));
}

Value vec(std::initializer_list<float> xs) { return Value::vector(std::vector<float>(xs)); }

const char* name(strong_ordering o) { return o < 0 ? "less" : o > 0 ? "greater" : "equal"; }

TEST(Ordering, StructuralAndSemanticOrders) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Value a;
    Value b;
    strong_ordering structural;
    strong_ordering semantic;
  };
  const auto lt = strong_ordering::less;
  const auto eq = strong_ordering::equal;
  const auto gt = strong_ordering::greater;
  const Case cases[] = {
      {"NULL before a boolean", Value(), Value::boolean(false), lt, lt},
      {"NULL before a blob", Value(), Value::blob({}), lt, lt},
      {"booleans before numbers", Value::boolean(true), Value::integer(0), lt, lt},
      {"false before true", Value::boolean(false), Value::boolean(true), lt, lt},
      {"integer 2 = real 2.0", Value::integer(2), Value::real(2.0), eq, eq},
      {"-0.0 = 0.0", Value::real(-0.0), Value::real(0.0), eq, eq},
      {"NaN = NaN", Value::real(NAN), Value::real(-NAN), eq, eq},
      {"NaN above +infinity", Value::real(NAN), Value::real(inf), gt, gt},
      {"NaN above the largest integer", Value::real(NAN), Value::integer(std::numeric_limits<std::int64_t>::max()),
       gt, gt},
      {"-infinity below the smallest integer", Value::real(-inf),
       Value::integer(std::numeric_limits<std::int64_t>::min()), lt, lt},
      {"integers exactly near 2^63", Value::integer(std::numeric_limits<std::int64_t>::max() - 1),
       Value::integer(std::numeric_limits<std::int64_t>::max()), lt, lt},
      {"numbers before times", Value::real(1e300), Value::time(0), lt, lt},
      {"text above every date", Value::text("b"), Value::date(kDatePositiveInfinity), gt, gt},
      {"text above an integer", Value::text("b"), Value::integer(5), gt, gt},
      {"blob above every text", Value::blob(std::vector<std::uint8_t>{0}), Value::text("\xff"), gt, gt},
      {"vectors after arrays", vec({}), ints({1}), gt, gt},
      {"text by bytes", Value::text("ab"), Value::text("b"), lt, lt},
      {"text prefix first", Value::text("a"), Value::text(std::string_view("a\0", 2)), lt, lt},
      {"json by bytes", Value::json("[2]"), Value::json("[10]"), gt, gt},
      {"dates by day", Value::date(-1), Value::date(0), lt, lt},
      {"1 month vs 30 days", Value::interval(1, 0, 0), Value::interval(0, 30, 0), gt, eq},
      {"1 day vs 24 hours", Value::interval(0, 1, 0), Value::interval(0, 0, kMicrosPerDay), gt, eq},
      {"interval fields signed", Value::interval(-1, 0, 0), Value::interval(0, 0, 0), lt, lt},
      {"array prefix first", ints({1, 2}), ints({1, 2, 0}), lt, lt},
      {"array first difference", ints({1, 3}), ints({1, 2, 9}), gt, gt},
      {"array of intervals", Value::array(std::vector<Value>{Value::interval(1, 0, 0)}),
       Value::array(std::vector<Value>{Value::interval(0, 30, 0)}), gt, eq},
      {"shorter vector first", vec({9, 9}), vec({0, 0, 0}), lt, lt},
      {"vector -0.0 before 0.0", vec({-0.0f}), vec({0.0f}), lt, lt},
      {"vector -NaN before -infinity", vec({-NAN}), vec({-INFINITY}), lt, lt},
      {"vector NaN after +infinity", vec({NAN}), vec({INFINITY}), gt, gt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_values(c.a, c.b), c.structural) << c.what << ": " << name(compare_values(c.a, c.b));
    EXPECT_EQ(compare_values(c.b, c.a), 0 <=> c.structural) << c.what << " (swapped)";
    EXPECT_EQ(compare_values_semantic(c.a, c.b), c.semantic) << c.what;
  }
}

TEST(Ordering, NumericComparisonOnlyForNumbers) {
  EXPECT_EQ(compare_numeric(Value::integer(1), Value::real(1.5)), strong_ordering::less);
  EXPECT_EQ(compare_numeric(Value::real(NAN), Value::real(NAN)), strong_ordering::equal);
  EXPECT_FALSE(compare_numeric(Value::integer(1), Value::text("1")).has_value());
  EXPECT_FALSE(compare_numeric(Value::boolean(true), Value::integer(1)).has_value());
  EXPECT_FALSE(compare_numeric(Value(), Value()).has_value());
}

TEST(Ordering, CollatedText) {
  struct Case {
    Collation collation;
    std::string a;
    std::string b;
    strong_ordering expected;
  };
  const Case cases[] = {
      {Collation::NoCase, "a", "B", strong_ordering::less},
      {Collation::NoCase, "ABC", "abc", strong_ordering::equal},
      {Collation::NoCase, "abc", "ABCD", strong_ordering::less},
      {Collation::NoCase, "\xc3\x89", "\xc3\xa9", strong_ordering::less},  // É and é stay apart
      {Collation::NoCase, "[", "a", strong_ordering::less},               // '[' sits between 'Z' and 'a'
      {Collation::Binary, "a", "B", strong_ordering::greater},
      {Collation::Rtrim, "x ", "x", strong_ordering::equal},
      {Collation::Rtrim, "x  ", "x ", strong_ordering::equal},
      {Collation::Rtrim, "x\t", "x", strong_ordering::greater},
      {Collation::Rtrim, " x", "x", strong_ordering::less},
      {Collation::IntervalLength, "a", "ab", strong_ordering::less},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_text_collated(c.collation, c.a, c.b), c.expected)
        << collation_name(c.collation) << " '" << c.a << "' vs '" << c.b << "'";
  }
}

TEST(Ordering, FoldTextCopiesOnlyWhenNeeded) {
  std::string scratch = "untouched";
  std::string_view lower = "abc";
  EXPECT_EQ(collation_fold_text(lower, 1, scratch).data(), lower.data());
  EXPECT_EQ(scratch, "untouched");
  EXPECT_EQ(collation_fold_text("AbC\xc3\x89", 1, scratch), "abc\xc3\x89");
  EXPECT_EQ(collation_fold_text("x \t ", 2, scratch), "x \t");
  EXPECT_EQ(collation_fold_text("AB  ", 0, scratch), "AB  ");
  EXPECT_EQ(collation_fold_text("AB  ", 3, scratch), "AB  ");
}

TEST(Ordering, CanonicalIntervals) {
  constexpr std::int32_t i32min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t i32max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Interval in;
    Interval out;
  };
  const Case cases[] = {
      {{1, 1, 0}, {0, 0, 2'678'400'000'000}},
      {{0, 0, -5}, {0, 0, -5}},
      {{4'000'000, 0, 0}, {441'600, 9, 9'223'372'022'400'000'000}},
      {{i32max, i32max, i64max}, {i32max, i32max, i64max}},
      {{i32min, i32min, i64min}, {i32min, i32min, i64min}},
  };
  const std::uint8_t rule = static_cast<std::uint8_t>(Collation::IntervalLength);
  for (const Case& c : cases) {
    const Value n = normalize_for_equality(Value::interval(c.in), rule);
    EXPECT_EQ(n.as_interval(), c.out) << c.in.months << " " << c.in.days << " " << c.in.micros;
    EXPECT_EQ(interval_total_micros(n.as_interval()), interval_total_micros(c.in));
  }
  // Equal lengths written differently share one canonical form, also past 64 bits.
  const Value a = normalize_for_equality(Value::interval(4'000'000, 31, 0), rule);
  const Value b = normalize_for_equality(Value::interval(4'000'001, 1, 0), rule);
  const Value c = normalize_for_equality(Value::interval(-4'000'001, -1, -7), rule);
  const Value d = normalize_for_equality(Value::interval(-4'000'000, -31, -7), rule);
  EXPECT_EQ(a.as_interval(), b.as_interval());
  EXPECT_EQ(c.as_interval(), d.as_interval());
  // Other rules leave intervals alone.
  EXPECT_EQ(normalize_for_equality(Value::interval(1, 1, 0), 1).as_interval(), (Interval{1, 1, 0}));
}

TEST(Ordering, NormalizeText) {
  EXPECT_EQ(normalize_for_equality(Value::text("AbC"), 1).as_text(), "abc");
  EXPECT_EQ(normalize_for_equality(Value::text("ab  "), 2).as_text(), "ab");
  EXPECT_EQ(normalize_for_equality(Value::text("AB  "), 0).as_text(), "AB  ");
  EXPECT_EQ(normalize_for_equality(Value::json("\"A\""), 1).as_text(), "\"A\"");
  EXPECT_EQ(normalize_for_equality(Value::integer(3), 1).as_integer(), 3);
}

}  // namespace
}  // namespace roz::sql

#include "sql-json-path/numeric/numeric.h"

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace roz::jsonpath {
namespace {

// Number text in, canonical text out ("none" when it does not read).
TEST(PathNumeric, ReadsAndWritesCanonicalText) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {" \v12\f ", "12"},   {".5", "0.5"},       {"5.", "5"},           {"1e3", "1000"},
      {"1.50", "1.50"},     {"-0", "0"},         {"-0.00", "0.00"},     {"0x1F", "31"},
      {"0x_1F", "31"},      {"0X1f", "31"},      {"0o17", "15"},        {"0b101", "5"},
      {"-0x10", "-16"},     {"1_000", "1000"},   {"1_000.000_1", "1000.0001"},
      {"1e1_0", "10000000000"}, {"1.5e-3", "0.0015"}, {"12e2", "1200"},  {"+7", "7"},
      {".", "none"},        {"-", "none"},       {"1e", "none"},        {"1e+", "none"},
      {"1.5_", "none"},     {"1__0", "none"},    {"_1", "none"},        {"1_", "none"},
      {"1._5", "none"},     {"0x", "none"},      {"0x1.5", "none"},     {"0b102", "none"},
      {"1e-16384", "none"}, {"0.0e-16384", "none"}, {"1e131072", "none"}, {"", "none"},
      {"1e1073741824", "none"}, {"1 2", "none"},
  };
  for (const Case& c : cases) {
    auto text = canonical_number_text(c.in);
    EXPECT_EQ(text.value_or("none"), c.out) << c.in;
  }
  auto small = Numeric::parse("1e-16383");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->scale, 16383);
  auto big = Numeric::parse("1e131071");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->point, 131072);
}

TEST(PathNumeric, ArithmeticKeepsDisplayScales) {
  struct Case {
    char op;
    std::string x, y, out;  // "overflow" or "division by zero" for errors
  };
  const std::vector<Case> cases = {
      {'+', "1.50", "1", "2.50"},
      {'-', "0.1", "0.1", "0.0"},
      {'-', "1", "2.5", "-1.5"},
      {'+', "-0.5", "0.25", "-0.25"},
      {'+', "99.9", "0.1", "100.0"},
      {'*', "2.0", "3", "6.0"},
      {'*', "1.5", "2.25", "3.375"},
      {'*', "-2", "0", "0"},
      {'/', "1", "3", "0.33333333333333333333"},
      {'/', "10", "4", "2.5000000000000000"},
      {'/', "123456789", "1", "123456789.000000000000"},
      {'/', "0", "3", "0.00000000000000000000"},
      {'/', "2", "3", "0.66666666666666666667"},
      {'/', "-2", "3", "-0.66666666666666666667"},
      {'/', "1", "8", "0.12500000000000000000"},
      {'/', "1.5", "0.5", "3.0000000000000000"},
      {'%', "7.5", "2", "1.5"},
      {'%', "-7", "3", "-1"},
      {'%', "7", "-3", "1"},
      {'%', "-6", "3", "0"},
      {'/', "1", "0", "division by zero"},
      {'%', "1", "0.0", "division by zero"},
      {'/', "0", "0", "division by zero"},
      {'*', "1e100000", "1e100000", "overflow"},
      {'+', "1e200000", "1", "overflow"},
      {'/', "1", "1e-20000", "overflow"},
  };
  for (const Case& c : cases) {
    std::expected<std::string, NumericError> r;
    switch (c.op) {
      case '+': r = numeric::add(c.x, c.y, false); break;
      case '-': r = numeric::add(c.x, c.y, true); break;
      case '*': r = numeric::mul(c.x, c.y); break;
      case '/': r = numeric::div(c.x, c.y); break;
      default: r = numeric::rem(c.x, c.y); break;
    }
    const std::string got =
        r ? *r : (r.error() == NumericError::DivisionByZero ? "division by zero" : "overflow");
    EXPECT_EQ(got, c.out) << c.x << ' ' << c.op << ' ' << c.y;
  }
  // Products beyond the display scale are rounded to it.
  auto tiny = numeric::mul("1e-10000", "0.5e-10000");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->size(), 2u + 16383u);
}

TEST(PathNumeric, ComparesExactly) {
  struct Case {
    std::string x, y;
    int order;
  };
  const std::vector<Case> cases = {
      {"1.0", "1", 0},  {"0", "0.05", -1}, {"0.05", "0", 1}, {"-0.05", "0", -1},
      {"10", "9.99", 1}, {"0.00", "-0", 0}, {"-2", "-10", 1}, {"1e2", "100", 0},
      {"123.45", "123.449", 1},
  };
  for (const Case& c : cases) {
    auto r = numeric::compare(c.x, c.y);
    ASSERT_TRUE(r) << c.x;
    EXPECT_EQ(*r < 0 ? -1 : (*r > 0 ? 1 : 0), c.order) << c.x << " vs " << c.y;
  }
  EXPECT_FALSE(numeric::compare("1e-20000", "1"));
}

TEST(PathNumeric, RoundingConversions) {
  struct FloorCase {
    std::string x;
    bool ceiling;
    std::string out;
  };
  for (const FloorCase& c : std::vector<FloorCase>{{"-1.5", false, "-2"}, {"-1.5", true, "-1"}, {"1.2", true, "2"},
                                                    {"-0.5", false, "-1"}, {"-0.5", true, "0"}, {"1e2", true, "100"},
                                                    {"9.000", true, "9"}, {"99.5", true, "100"}}) {
    EXPECT_EQ(numeric::floor_or_ceiling(c.x, c.ceiling).value_or("error"), c.out) << c.x;
  }
  struct DecimalCase {
    std::string x;
    std::uint32_t p;
    std::int32_t s;
    std::string out;
  };
  for (const DecimalCase& c : std::vector<DecimalCase>{{"123.456", 5, 2, "123.46"}, {"999.995", 5, 2, "none"},
                                                        {"1234", 3, -1, "1230"}, {"0.001", 1, 0, "0"},
                                                        {"1.5", 4, 3, "1.500"}, {"-2.5", 1, 0, "-3"},
                                                        {"1", 0, 0, "none"}, {"1", 5, 1001, "none"}}) {
    EXPECT_EQ(numeric::to_decimal(c.x, c.p, c.s).value_or("none"), c.out) << c.x;
  }
  struct IntCase {
    std::string x;
    std::optional<std::int64_t> out;
  };
  for (const IntCase& c : std::vector<IntCase>{{"2.5", 3}, {"-2.5", -3}, {"9223372036854775807.4", INT64_MAX},
                                                {"9223372036854775807.5", std::nullopt},
                                                {"-9223372036854775808", INT64_MIN}, {"abc", std::nullopt}}) {
    EXPECT_EQ(numeric::to_i64(c.x), c.out) << c.x;
  }
}

TEST(PathNumeric, ParsesIntegerText) {
  struct Case {
    std::string text;
    std::string out;  // "value", "value overflowed", or "none"
  };
  const std::vector<Case> cases = {
      {"2147483647", "2147483647"}, {"2147483648", "2147483647 overflowed"}, {"-2147483648", "-2147483648"},
      {"-2147483649", "-2147483648 overflowed"}, {"_1", "1"}, {" 0x1F ", "31"}, {"0b1_0", "2"},
      {"1__0", "none"}, {"1_", "none"}, {"1.5", "none"}, {"", "none"}, {"+", "none"}, {"0x", "none"},
  };
  for (const Case& c : cases) {
    auto r = numeric::parse_integer(c.text, numeric::kInt32PositiveLimit, numeric::kInt32NegativeLimit);
    std::string got = "none";
    if (r) {
      got = (r->negative ? "-" : "") + std::to_string(r->magnitude) + (r->overflowed ? " overflowed" : "");
    }
    EXPECT_EQ(got, c.out) << c.text;
  }
}

TEST(PathNumeric, ParsesDoublesExactlyRounded) {
  struct Case {
    std::string text;
    std::optional<double> out;
  };
  const std::vector<Case> cases = {
      {"0x1.8p1", 3.0},
      {"0x.8", 0.5},
      {"0x1.", 1.0},
      {"0x1p-1074", std::bit_cast<double>(std::uint64_t{1})},
      {"0x1p-1075", std::nullopt},
      {"0x3p-1075", std::bit_cast<double>(std::uint64_t{2})},
      {"0x1.fffffffffffff8p1023", std::nullopt},
      {"0x1.fffffffffffffp1023", 1.7976931348623157e308},
      {"-0x1p-1022", -2.2250738585072014e-308},
      {"1e400", std::nullopt},
      {"1e-400", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0e-400", 0.0},
      {" 1.25 ", 1.25},
      {"+-2.5", -2.5},
      {"++2.5", 2.5},
      {"+++2.5", std::nullopt},
      {"1.5x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = numeric::parse_double(c.text);
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*r), std::bit_cast<std::uint64_t>(*c.out)) << c.text;
    }
  }
  auto negative_zero = numeric::parse_double("-0");
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(std::signbit(*negative_zero));
}

}  // namespace
}  // namespace roz::jsonpath

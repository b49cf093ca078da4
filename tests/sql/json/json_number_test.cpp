#include "sql/json/json_number.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace roz::sql::json {
namespace {

TEST(JsonNumber, DoubleTextLayout) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {123.0, "123.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.00001234, "0.00001234"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {1500.0, "1500.0"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1234567890123456.7, "1234567890123456.8"},
      {1.25e-6, "1.25e-6"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text_from_double(c.value), c.text) << c.text;
}

TEST(JsonNumber, IntegerTexts) {
  EXPECT_EQ(number_text_from_int(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(number_text_from_int(0), "0");
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-12", -12},
      {"+5", 5},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_int64_text(c.text), c.value) << c.text;
}

TEST(JsonNumber, NearestFiniteDouble) {
  EXPECT_EQ(parse_finite_double("1.0"), 1.0);
  EXPECT_EQ(parse_finite_double("1e+2"), 100.0);
  EXPECT_EQ(parse_finite_double("1.2345678901234567e+19"), 12345678901234567890.0);
  EXPECT_EQ(parse_finite_double("1.7976931348623157e+308"), std::numeric_limits<double>::max());
  EXPECT_EQ(parse_finite_double("1e+400"), std::nullopt);
  EXPECT_EQ(parse_finite_double("-1e400"), std::nullopt);
  EXPECT_EQ(parse_finite_double("1e309"), std::nullopt);
  // Underflow is the nearest double, not an error.
  EXPECT_EQ(parse_finite_double("5e-324"), 5e-324);
  const auto tiny = parse_finite_double("-1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
  EXPECT_TRUE(std::signbit(*tiny));
  EXPECT_EQ(parse_finite_double("0e999999"), 0.0);
  EXPECT_EQ(parse_finite_double("nan"), std::nullopt);
  EXPECT_EQ(parse_finite_double("inf"), std::nullopt);
  EXPECT_EQ(parse_finite_double("1."), std::nullopt);
  EXPECT_EQ(parse_finite_double("0x10"), std::nullopt);
}

}  // namespace
}  // namespace roz::sql::json

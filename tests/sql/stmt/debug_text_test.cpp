#include "sql/stmt/debug_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace roz::sql {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  append_debug_string(out, s);
  return out;
}

std::string real(double x) {
  std::string out;
  append_debug_real(out, x);
  return out;
}

TEST(DebugText, StringsEscapeQuotesControlsAndInvisibleCharacters) {
  struct Case {
    std::string_view in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},          // printable non-ASCII stays
      {"e\xCC\x81", R"("e\u{301}")"},              // combining acute accent
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},     // zero-width space (format)
      {"\xEF\xBF\xBF", R"("\u{ffff}")"},           // a noncharacter is unassigned
      {"\xC2\x85", R"("\u{85}")"},                 // C1 control
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},            // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.out;
}

TEST(DebugText, RealsAreShortestWithFractionOrExponent) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e16, "1.5e16"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1.5e-7, "1.5e-7"},
      {9.9e-5, "9.9e-5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(real(c.in), c.out) << c.out;

  std::string f;
  append_debug_real(f, 0.1f);
  EXPECT_EQ(f, "0.1");  // the shortest form of the float, not of its widening
}

TEST(DebugText, ValuesRenderAsKindAndPayload) {
  const std::uint8_t bytes[] = {1, 0, 255};
  const Value elements[] = {Value::integer(1), Value::null(), Value::array(std::vector<Value>{Value::boolean(false)})};
  const float components[] = {1.0f, -0.5f, 3e20f};
  struct Case {
    Value in;
    const char* out;
  };
  const Case cases[] = {
      {Value::null(), "Null"},
      {Value::integer(-42), "Integer(-42)"},
      {Value::real(1.0), "Real(1.0)"},
      {Value::real(1e20), "Real(1e20)"},
      {Value::text("x\"y"), R"(Text("x\"y"))"},
      {Value::json(R"({"a":1})"), R"(Json("{\"a\":1}"))"},
      {Value::blob(bytes), "Blob([1, 0, 255])"},
      {Value::jsonb(bytes), "Jsonb([1, 0, 255])"},
      {Value::tsvector(bytes), "TsVector([1, 0, 255])"},
      {Value::tsquery(bytes), "TsQuery([1, 0, 255])"},
      {Value::boolean(true), "Boolean(true)"},
      {Value::time(3'600'000'000), "Time(3600000000)"},
      {Value::date(-1), "Date(-1)"},
      {Value::timestamp(1'700'000'000'000'000), "Timestamp(1700000000000000)"},
      {Value::interval(1, -2, 3), "Interval { months: 1, days: -2, micros: 3 }"},
      {Value::array(elements), "Array([Integer(1), Null, Array([Boolean(false)])])"},
      {Value::array(std::vector<Value>{}), "Array([])"},
      {Value::vector(components), "Vector([1.0, -0.5, 3e20])"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace roz::sql

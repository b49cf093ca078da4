#include "sql/datetime/date_part.h"

#include <gtest/gtest.h>

#include <string>

#include "support/datetime_values.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using test::date;
using test::iv;
using test::tm;
using test::ts;

struct Case {
  std::string_view field;
  Value value;
  Value want;
};

TEST(DatePart, FieldsOfEveryKind) {
  const Case cases[] = {
      {" YEAR ", date("2024-02-29"), Value::integer(2024)},
      {"doy", date("2024-12-31"), Value::integer(366)},
      {"dow", date("2024-01-07"), Value::integer(0)},
      {"isodow", date("2024-01-07"), Value::integer(7)},
      {"dow", date("2024-01-06"), Value::integer(6)},
      {"week", date("2021-01-03"), Value::integer(53)},
      {"isoyear", date("2021-01-03"), Value::integer(2020)},
      {"week", date("2021-01-04"), Value::integer(1)},
      {"week", date("2024-12-30"), Value::integer(1)},
      {"isoyear", date("2024-12-30"), Value::integer(2025)},
      {"quarter", date("2024-08-15"), Value::integer(3)},
      {"month", date("2024-08-15"), Value::integer(8)},
      {"day", date("2024-08-15"), Value::integer(15)},
      // Year 0 is 1 BC; no field counts a year 0.
      {"year", date("0001-06-01 BC"), Value::integer(-1)},
      {"century", date("0001-06-01 BC"), Value::integer(-1)},
      {"millennium", date("0001-06-01 BC"), Value::integer(-1)},
      {"decade", date("0001-06-01 BC"), Value::integer(0)},
      {"century", date("0101-01-01 BC"), Value::integer(-2)},
      {"decade", date("0002-01-01 BC"), Value::integer(-1)},
      {"isoyear", date("0001-01-01 BC"), Value::integer(-2)},
      {"century", date("2000-12-31"), Value::integer(20)},
      {"century", date("2001-01-01"), Value::integer(21)},
      {"millennium", date("2000-12-31"), Value::integer(2)},
      {"millennium", date("2001-01-01"), Value::integer(3)},
      {"decade", date("2024-06-01"), Value::integer(202)},
      {"hour", date("2024-01-01"), Value::integer(0)},
      {"milliseconds", date("2024-01-01"), Value::integer(0)},
      {"epoch", date("1970-01-02"), Value::integer(86400)},
      {"epoch", date("1969-12-31"), Value::integer(-86400)},
      {"julian", date("1970-01-01"), Value::integer(2440588)},
      // Timestamps: UTC calendar, clock fields of the time of day.
      {"julian", ts("2024-01-01 12:00:00"), Value::real(2460311.5)},
      {"julian", ts("2024-01-01 00:00:00"), Value::integer(2460311)},
      {"epoch", ts("1970-01-01 00:00:01.5"), Value::real(1.5)},
      {"epoch", ts("1970-01-01 00:00:02"), Value::integer(2)},
      {"epoch", ts("1969-12-31 23:59:59.5"), Value::real(-0.5)},
      {"hour", ts("1969-12-31 23:59:59.5"), Value::integer(23)},
      {"second", ts("2024-01-01 10:20:30.25"), Value::real(30.25)},
      {"year", ts("0001-01-01 00:00:00 BC"), Value::integer(-1)},
      {"week", ts("2021-01-03 23:59"), Value::integer(53)},
      {"microseconds", Value::timestamp(-9223372036854775807), Value::integer(5224193)},
      {"day", Value::timestamp(-9223372036854775807), Value::integer(21)},
      // Times.
      {"second", tm("10:20:30.25"), Value::real(30.25)},
      {"second", tm("10:20:30"), Value::integer(30)},
      {"milliseconds", tm("10:20:30"), Value::real(30000.0)},
      {"milliseconds", tm("10:20:30.0015"), Value::real(30001.5)},
      {"microseconds", tm("10:20:30.25"), Value::integer(30250000)},
      {"hour", tm("24:00:00"), Value::integer(24)},
      {"minute", tm("10:20:30"), Value::integer(20)},
      {"epoch", tm("01:00:00"), Value::integer(3600)},
      {"epoch", tm("00:00:00.5"), Value::real(0.5)},
      // Infinities.
      {"year", ts("+infinity"), Value::real(INFINITY)},
      {"epoch", ts("-infinity"), Value::real(-INFINITY)},
      {"julian", date("-infinity"), Value::real(-INFINITY)},
      {"month", ts("infinity"), Value::null()},
      {"second", date("infinity"), Value::null()},
      // Intervals: stored fields, hours not folded into days.
      {"year", iv("1 year 14 months 3 days 25:30:15.5"), Value::integer(2)},
      {"month", iv("1 year 14 months 3 days 25:30:15.5"), Value::integer(2)},
      {"day", iv("1 year 14 months 3 days 25:30:15.5"), Value::integer(3)},
      {"hour", iv("1 year 14 months 3 days 25:30:15.5"), Value::integer(25)},
      {"minute", iv("1 year 14 months 3 days 25:30:15.5"), Value::integer(30)},
      {"second", iv("1 year 14 months 3 days 25:30:15.5"), Value::real(15.5)},
      {"microseconds", iv("1 year 14 months 3 days 25:30:15.5"), Value::integer(15500000)},
      {"second", iv("-00:01:30"), Value::integer(-30)},
      {"hour", iv("-90 minutes"), Value::integer(-1)},
      {"minute", iv("-90 minutes"), Value::integer(-30)},
      {"month", iv("-14 months"), Value::integer(-2)},
      {"epoch", iv("1 year 2 months 3 days 04:05:06.5"), Value::real(37015506.5)},
      {"week", Value::null(), Value::null()},
  };
  for (const auto& c : cases) {
    auto got = date_part_value(c.field, c.value);
    ASSERT_TRUE(got.has_value()) << c.field << " of " << test::describe(c.value) << ": " << got.error().message();
    EXPECT_TRUE(test::identical(*got, c.want)) << c.field << " of " << test::describe(c.value) << " gave "
                                               << test::describe(*got);
  }
}

TEST(DatePart, FieldsThatDoNotApply) {
  const struct {
    std::string_view field;
    Value value;
    std::string_view message;
  } cases[] = {
      {"day", tm("10:00"), "invalid EXTRACT field: day from TIME"},
      {"fortnight", date("2024-01-01"), "invalid EXTRACT field: fortnight from DATE"},
      {"timezone", ts("2024-01-01"), "invalid EXTRACT field: timezone from TIMESTAMP"},
      {"timezone", ts("infinity"), "invalid EXTRACT field: timezone from TIMESTAMP"},
      {"timezone", date("-infinity"), "invalid EXTRACT field: timezone from DATE"},
      {"milliseconds", iv("1 day"), "invalid EXTRACT field: milliseconds from INTERVAL"},
      {"week", iv("1 day"), "invalid EXTRACT field: week from INTERVAL"},
      {"year", Value::integer(5), "type mismatch: expected temporal type, got INTEGER"},
  };
  for (const auto& c : cases) {
    auto got = date_part_value(c.field, c.value);
    ASSERT_FALSE(got.has_value()) << c.field;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace roz::sql

#include "sql/datetime/datetime_arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sql/types/display.h"
#include "support/datetime_values.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using Op = DateTimeOperator;

using test::date;
using test::iv;
using test::tm;
using test::ts;

constexpr std::string_view kGeneralRules = "<general rules>";

struct Case {
  Value left;
  Op op;
  Value right;
  std::string_view want;  // display text, an error message, or kGeneralRules
};

TEST(DateTimeOperators, ArithmeticComparisonsAndRefusals) {
  const Value int_max = Value::integer(std::numeric_limits<std::int64_t>::max());
  const Case cases[] = {
      // Days on dates.
      {date("2024-02-28"), Op::Add, Value::integer(1), "2024-02-29"},
      {Value::integer(1), Op::Add, date("2024-02-28"), "2024-02-29"},
      {date("2024-03-01"), Op::Sub, Value::integer(1), "2024-02-29"},
      {date("infinity"), Op::Add, Value::integer(1), "infinity"},
      {date("-infinity"), Op::Sub, int_max, "-infinity"},
      {Value::date(2147483646), Op::Add, Value::integer(1), "invalid value: date out of range"},
      {Value::date(-2147483647), Op::Sub, Value::integer(1), "invalid value: date out of range"},
      {date("2024-01-01"), Op::Add, int_max, "invalid value: date out of range"},
      {date("2024-01-01"), Op::Sub, Value::integer(std::numeric_limits<std::int64_t>::min()),
       "invalid value: date out of range"},
      {date("2024-03-01"), Op::Sub, date("2024-02-01"), "29"},
      {date("2024-03-01"), Op::Sub, date("infinity"), "invalid value: cannot subtract infinite dates"},
      // Months on the calendar, days as 24 hours.
      {date("2024-01-31"), Op::Add, iv("1 month"), "2024-02-29 00:00:00"},
      {iv("1 day"), Op::Add, date("2024-01-01"), "2024-01-02 00:00:00"},
      {date("2023-01-31"), Op::Add, iv("1 month"), "2023-02-28 00:00:00"},
      {date("2024-03-31"), Op::Sub, iv("1 month"), "2024-02-29 00:00:00"},
      {ts("2024-03-31 10:00"), Op::Sub, iv("1 month"), "2024-02-29 10:00:00"},
      {ts("2024-01-31 23:30"), Op::Add, iv("1 month 1 day 01:00"), "2024-03-02 00:30:00"},
      {ts("2024-05-31 12:00"), Op::Add, iv("-15 months"), "2023-02-28 12:00:00"},
      {ts("0001-01-01 00:00 BC"), Op::Sub, iv("1 day"), "0002-12-31 00:00:00 BC"},
      {ts("infinity"), Op::Add, iv("-1000 years"), "infinity"},
      {date("-infinity"), Op::Add, iv("1 day"), "-infinity"},
      {Value::timestamp(std::numeric_limits<std::int64_t>::max() - 1), Op::Add, iv("1 us"),
       "invalid value: timestamp out of range"},
      {ts("2024-01-01"), Op::Add, Value::interval(0, 0, std::numeric_limits<std::int64_t>::max()),
       "invalid value: timestamp out of range"},
      {Value::date(106751992), Op::Add, iv("1 day"), "invalid value: date out of range for timestamp"},
      {ts("2024-01-01"), Op::Sub, Value::interval(0, 0, std::numeric_limits<std::int64_t>::min()),
       "invalid value: interval out of range"},
      // Differences of timestamps: whole days and the rest, same sign.
      {ts("2024-01-02 00:00"), Op::Sub, ts("2024-01-01 12:00"), "12:00:00"},
      {ts("2024-01-01 12:00"), Op::Sub, ts("2024-01-02 00:00"), "-12:00:00"},
      {ts("2024-01-02 12:00"), Op::Sub, ts("2024-01-01 00:00"), "1 day 12:00:00"},
      {ts("2024-01-01 00:00"), Op::Sub, ts("2024-01-02 12:00"), "-1 day -12:00:00"},
      {ts("infinity"), Op::Sub, ts("2024-01-01"), "invalid value: cannot subtract infinite timestamps"},
      {Value::timestamp(std::numeric_limits<std::int64_t>::max() - 1), Op::Sub,
       Value::timestamp(std::numeric_limits<std::int64_t>::min() + 1), "invalid value: interval out of range"},
      // Times wrap around midnight.
      {tm("10:00"), Op::Add, iv("1 hour"), "11:00:00"},
      {tm("23:30"), Op::Add, iv("1 hour"), "00:30:00"},
      {tm("00:30"), Op::Sub, iv("1 hour"), "23:30:00"},
      {tm("24:00:00"), Op::Add, iv("0 us"), "00:00:00"},
      {tm("12:00"), Op::Add, Value::interval(0, 0, std::numeric_limits<std::int64_t>::min() + 1), "07:59:05.224193"},
      {tm("10:00"), Op::Add, iv("1 day"), "invalid value: cannot add month/day interval to TIME"},
      {tm("10:00"), Op::Sub, tm("12:30"), "-02:30:00"},
      {iv("1 hour"), Op::Add, tm("10:00"), kGeneralRules},
      // Intervals.
      {iv("1 mon 2 days"), Op::Add, iv("3 hours"), "1 mon 2 days 03:00:00"},
      {iv("1 mon"), Op::Sub, iv("2 mons 1 day"), "-1 mon -1 day"},
      {Value::interval(2147483647, 0, 0), Op::Add, iv("1 mon"), "invalid value: interval out of range"},
      {Value::interval(0, -2147483647, 0), Op::Sub, iv("2 days"), "invalid value: interval out of range"},
      {iv("1 day 02:00"), Op::Mul, Value::integer(3), "3 days 06:00:00"},
      {Value::integer(-2), Op::Mul, iv("1 mon"), "-2 mons"},
      {iv("1 year"), Op::Mul, Value::integer(178956971), "invalid value: interval out of range"},
      {iv("1 day"), Op::Mul, Value::real(0.5), "12:00:00"},
      {Value::real(1.5), Op::Mul, iv("1 day"), "1 day 12:00:00"},
      {iv("1 mon"), Op::Mul, Value::real(0.5), "15 days"},
      {iv("1 year 3 mons"), Op::Mul, Value::real(0.7), "10 mons 15 days"},
      {iv("1 mon"), Op::Div, Value::integer(2), "15 days"},
      {iv("1 mon"), Op::Div, Value::integer(3), "10 days"},
      {iv("5 days 3 hours"), Op::Div, Value::integer(7), "17:34:17.142857"},
      {iv("1 day"), Op::Div, Value::real(INFINITY), "00:00:00"},
      {iv("00:00"), Op::Mul, Value::real(-INFINITY), "00:00:00"},
      {iv("1 day"), Op::Mul, Value::real(INFINITY), "invalid value: interval out of range"},
      {iv("1 day"), Op::Mul, Value::real(NAN), "invalid value: interval out of range"},
      {iv("1 day"), Op::Div, Value::integer(0), "division by zero"},
      {iv("1 mon"), Op::Mul, Value::real(3e9), "invalid value: interval out of range"},
      {Value::integer(2), Op::Div, iv("1 day"), kGeneralRules},
      // Mismatches that the date/time rules report themselves.
      {date("2024-01-01"), Op::Add, Value::real(1.5),
       "type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got DATE and REAL"},
      {Value::real(1.0), Op::Sub, tm("10:00"),
       "type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got REAL and TIME"},
      {ts("2024-01-01"), Op::Add, Value::integer(1),
       "type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER"},
      {Value::integer(1), Op::Add, ts("2024-01-01"),
       "type mismatch: expected INTERVAL (use CAST or explicit unit), got INTEGER and TIMESTAMP"},
      {ts("2024-01-01"), Op::Sub, Value::integer(1),
       "type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER"},
      {Value::integer(1), Op::Sub, ts("2024-01-01"), kGeneralRules},
      {Value::integer(1), Op::Sub, date("2024-01-01"), kGeneralRules},
      {date("2024-01-01"), Op::Add, date("2024-01-01"), kGeneralRules},
      {Value::text("a"), Op::Add, iv("1 day"), kGeneralRules},
      // Comparisons.
      {iv("1 mon"), Op::Eq, iv("30 days"), "TRUE"},
      {iv("1 day"), Op::Lt, iv("25:00"), "TRUE"},
      {iv("-1 mon"), Op::GtEq, iv("-29 days"), "FALSE"},
      {date("2024-01-01"), Op::Eq, ts("2024-01-01 00:00:00"), "TRUE"},
      {ts("2024-01-01 00:00:01"), Op::Gt, date("2024-01-01"), "TRUE"},
      {date("infinity"), Op::Gt, ts("9999-12-31"), "TRUE"},
      {date("2024-01-31"), Op::Eq, Value::text("2024-01-31"), "TRUE"},
      {Value::text("2024-02-01"), Op::Gt, date("2024-01-31"), "TRUE"},
      {ts("1970-01-01 00:00:01"), Op::Gt, Value::integer(0), "TRUE"},
      {tm("10:00"), Op::NotEq, Value::integer(36000000000), "FALSE"},
      {date("2024-01-01"), Op::Lt, Value::boolean(true), kGeneralRules},
      {date("2024-01-01"), Op::Eq, Value::text("not a date"), kGeneralRules},
      {date("2024-01-01"), Op::Lt, date("2024-01-02"), kGeneralRules},
      {tm("10:00"), Op::Eq, date("2024-01-01"), kGeneralRules},
      {Value::integer(1), Op::Eq, Value::integer(1), kGeneralRules},
  };
  for (const auto& c : cases) {
    auto got = eval_datetime_operator(c.left, c.op, c.right);
    const std::string what = test::describe(c.left) + " op" + std::to_string(static_cast<int>(c.op)) + " " +
                             test::describe(c.right);
    if (!got) {
      EXPECT_EQ(kGeneralRules, c.want) << what;
      continue;
    }
    EXPECT_EQ(*got ? format_value(**got) : got->error().message(), c.want) << what;
  }
}

TEST(DateTimeOperators, IntervalNegationAtTheLimits) {
  EXPECT_EQ(interval_negate({1, -2, 3})->micros, -3);
  for (Interval bad : {Interval{std::numeric_limits<std::int32_t>::min(), 0, 0},
                       Interval{0, std::numeric_limits<std::int32_t>::min(), 0},
                       Interval{0, 0, std::numeric_limits<std::int64_t>::min()}}) {
    EXPECT_EQ(interval_negate(bad).error().message(), "invalid value: interval out of range");
  }
}

}  // namespace
}  // namespace roz::sql

#include "sql/datetime/datetime_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sql/datetime/datetime_context.h"
#include "sql/types/display.h"
#include "support/datetime_values.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using test::date;
using test::iv;
using test::tm;
using test::ts;
Value text(std::string_view t) { return Value::text(t); }
Value integer(std::int64_t n) { return Value::integer(n); }

constexpr std::int64_t kNewYear2024 = 1'704'067'200'000'000;  // 2024-01-01 00:00:00 UTC

// The text of a call's result (typed, so kinds are checked too), or its error.
std::string call(std::string_view name, std::vector<Value> args) {
  auto r = eval_datetime_function(name, args);
  if (!r) return "<not a date/time function>";
  if (!*r) return r->error().message();
  return std::string(value_kind_name((*r)->kind())) + " " + format_value(**r);
}

struct Case {
  std::string_view name;
  std::vector<Value> args;
  std::string_view want;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string args;
    for (const Value& a : c.args) args += test::describe(a) + " ";
    EXPECT_EQ(call(c.name, c.args), c.want) << c.name << "(" << args << ")";
  }
}

// Every function under one fixed statement clock, in a session zone half an
// hour off the hour.
TEST(DateTimeFunctions, CallsUnderAFixedClock) {
  DateTimeContextScope scope({kNewYear2024, kNewYear2024 - 1'000'000, *resolve_time_zone("Asia/Kolkata")});
  const Value null = Value::null();
  run({
      // Instants are UTC; local values are Kolkata's wall clock.
      {"NOW", {}, "Timestamp 2024-01-01 00:00:00"},
      {"TRANSACTION_TIMESTAMP", {}, "Timestamp 2024-01-01 00:00:00"},
      {"STATEMENT_TIMESTAMP", {}, "Timestamp 2023-12-31 23:59:59"},
      {"CURRENT_TIMESTAMP", {}, "Timestamp 2024-01-01 00:00:00"},
      {"LOCALTIMESTAMP", {}, "Timestamp 2024-01-01 05:30:00"},
      {"LOCALTIMESTAMP", {integer(0)}, "Timestamp 2024-01-01 05:30:00"},
      {"CURRENT_DATE", {}, "Date 2024-01-01"},
      {"CURRENT_TIME", {}, "Time 05:30:00"},
      {"LOCALTIME", {integer(6)}, "Time 05:30:00"},
      {"DATE", {}, "Date 2024-01-01"},
      {"DATE", {text("NOW")}, "Date 2024-01-01"},
      {"TIME", {text("Now")}, "Time 05:30:00"},
      {"DATETIME", {}, "Timestamp 2024-01-01 05:30:00"},
      {"DATETIME", {text("now"), integer(1)}, "Timestamp 2024-01-01 05:30:00"},
      {"DATE", {text(" now")}, "invalid DATE literal: now: input contains invalid characters"},
      {"NOW", {integer(1)}, "invalid value: NOW requires 0 argument(s), got 1"},
      {"CURRENT_DATE", {integer(1)}, "invalid value: CURRENT_DATE requires 0 argument(s), got 1"},
      {"CLOCK_TIMESTAMP", {null}, "invalid value: CLOCK_TIMESTAMP requires 0 argument(s), got 1"},
      {"CURRENT_TIME", {integer(7)}, "invalid value: CURRENT_TIME precision 7 must be between 0 and 6"},
      {"CURRENT_TIME", {integer(-1)}, "invalid value: CURRENT_TIME precision -1 must be between 0 and 6"},
      {"CURRENT_TIME", {text("3")}, "type mismatch: expected INTEGER precision, got TEXT"},
      {"CURRENT_TIMESTAMP", {null}, "type mismatch: expected INTEGER precision, got NULL"},
      {"CURRENT_TIME", {integer(1), integer(2)}, "invalid value: CURRENT_TIME requires zero or one argument, got 2"},
      // AGE of one argument counts from midnight of the local date.
      {"AGE", {ts("2023-12-25 12:00")}, "Interval 6 days 12:00:00"},
      {"AGE", {}, "invalid value: AGE requires 2 argument(s), got 0"},
      {"AGE", {null}, "Null NULL"},
  });
}

TEST(DateTimeFunctions, ConversionsCountsNullsAndKinds) {
  DateTimeContextScope scope({kNewYear2024, std::nullopt, std::nullopt});
  const Value null = Value::null();
  run({
      {"DATE", {integer(86400)}, "Date 1970-01-02"},
      {"DATE", {integer(-1)}, "Date 1969-12-31"},
      {"DATE", {integer(9223372036855)}, "invalid value: timestamp out of range"},
      {"DATE", {ts("-infinity")}, "Date -infinity"},
      {"DATE", {ts("2024-01-01 23:59")}, "Date 2024-01-01"},
      {"DATE", {text("2024-02-29")}, "Date 2024-02-29"},
      {"DATE", {Value::real(1.5)}, "type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got REAL"},
      {"DATE", {null, text("ignored")}, "Null NULL"},
      {"TIME", {ts("infinity")}, "Null NULL"},
      {"TIME", {ts("1969-12-31 23:00")}, "Time 23:00:00"},
      {"TIME", {integer(1)}, "type mismatch: expected TIMESTAMP, TIME, or TEXT, got INTEGER"},
      {"TIME", {date("2024-01-01")}, "type mismatch: expected TIMESTAMP, TIME, or TEXT, got DATE"},
      {"DATETIME", {integer(1000000000)}, "Timestamp 2001-09-09 01:46:40"},
      {"DATETIME", {date("2024-01-01")}, "Timestamp 2024-01-01 00:00:00"},
      {"DATETIME", {tm("10:00")}, "type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got TIME"},
      {"UNIXEPOCH", {ts("1969-12-31 23:59:58.5")}, "Integer -1"},
      {"UNIXEPOCH", {ts("1969-12-31 23:59:58.5"), text("subsec")}, "Real -1.5"},
      {"UNIXEPOCH", {ts("1969-12-31 23:59:58.5"), text("SUBSECOND")}, "Real -1.5"},
      {"UNIXEPOCH", {ts("1969-12-31 23:59:58.5"), text("sub")}, "Integer -1"},
      {"UNIXEPOCH", {ts("1969-12-31 23:59:58.5"), null}, "Integer -1"},
      {"UNIXEPOCH", {date("1970-01-02")}, "Integer 86400"},
      {"UNIXEPOCH", {ts("infinity")}, "invalid value: UNIXEPOCH is not defined for infinite timestamps"},
      {"UNIXEPOCH", {text("2024-01-01")}, "type mismatch: expected TIMESTAMP or DATE, got TEXT"},
      {"UNIXEPOCH", {}, "invalid value: UNIXEPOCH requires at least 1 argument"},
      {"JULIANDAY", {ts("2000-01-01 12:00:00")}, "Real 2451545.0"},
      {"JULIANDAY", {ts("1970-01-01")}, "Real 2440587.5"},
      {"JULIANDAY", {date("-infinity")}, "invalid value: JULIANDAY is not defined for infinite timestamps"},
      {"JULIANDAY", {text("2000-01-01")}, "type mismatch: expected TIMESTAMP or DATE, got TEXT"},
      {"JULIANDAY", {}, "invalid value: JULIANDAY requires at least 1 argument"},
      {"STRFTIME", {text("%H:%M:%f"), ts("2024-01-02 03:04:05.678")}, "Text 03:04:678000"},
      {"STRFTIME", {text("%Y")}, "invalid value: STRFTIME requires format + value"},
      {"STRFTIME", {null, integer(1)}, "Null NULL"},
      {"STRFTIME", {integer(1), ts("2024-01-01")}, "type mismatch: expected TEXT format, got INTEGER"},
      {"STRFTIME", {text("%Q"), ts("2024-01-01")}, "invalid value: strftime: invalid format '%Q': unknown conversion '%Q'"},
      {"TIMEDIFF", {ts("2024-01-01"), ts("2024-01-01")}, "Text +0000-00-00 00:00:00.000000"},
      {"TIMEDIFF", {ts("2024-02-10 00:00:00.000001"), ts("2024-01-01")}, "Text +0040-00-00 00:00:00.000001"},
      {"TIMEDIFF", {ts("2024-01-02 02:00"), ts("2024-01-01")}, "Text +0001-00-00 02:00:00.000000"},
      {"TIMEDIFF", {ts("2024-01-01 00:00:00"), ts("2024-01-01 00:00:01")}, "Text -0000-00-00 00:00:01.000000"},
      {"TIMEDIFF", {date("2024-01-01"), date("2024-01-02")}, "Text -0001-00-00 00:00:00.000000"},
      {"TIMEDIFF", {date("2054-01-01"), date("2024-01-01")}, "Text +10958-00-00 00:00:00.000000"},
      {"TIMEDIFF", {ts("infinity"), ts("2024-01-01")}, "invalid value: cannot subtract infinite timestamps"},
      {"TIMEDIFF", {ts("2024-01-01")}, "invalid value: TIMEDIFF requires 2 argument(s), got 1"},
      {"TIMEDIFF", {null, text("x")}, "Null NULL"},
      {"AT_TIMEZONE", {ts("2024-01-01 12:00"), text("Europe/Paris")}, "Text 2024-01-01 13:00:00+01:00"},
      {"AT_TIMEZONE", {date("2024-07-01"), text("+05:30")}, "Text 2024-07-01 05:30:00+05:30"},
      {"AT_TIMEZONE", {ts("infinity"), text("Nowhere")}, "Text infinity"},
      {"AT_TIMEZONE", {ts("2024-01-01"), text("UTC+5")},
       "invalid timezone: 'UTC+5' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone like "
       "'Etc/GMT-5'"},
      {"AT_TIMEZONE", {ts("2024-01-01"), text("utc-05:00")},
       "invalid timezone: 'utc-05:00' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone like "
       "'Etc/GMT-5'"},
      {"AT_TIMEZONE", {ts("2024-01-01"), text("gmt+5")},
       "invalid timezone: gmt+5: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone"},
      {"AT_TIMEZONE", {tm("10:00"), text("UTC")}, "type mismatch: expected TIMESTAMP or DATE, got TIME"},
      {"AT_TIMEZONE", {ts("2024-01-01"), integer(5)}, "type mismatch: expected TEXT time zone, got INTEGER"},
      {"AT_TIMEZONE", {ts("2024-01-01"), null}, "Null NULL"},
      {"LOWER", {text("x")}, "<not a date/time function>"},
  });
}

TEST(DateTimeFunctions, ConstructorsTruncationFieldsAndIntervals) {
  const Value null = Value::null();
  run({
      {"AGE", {ts("2024-03-31"), ts("2024-02-29")}, "Interval 1 mon 2 days"},
      {"AGE", {date("2024-01-31"), date("2024-03-01")}, "Interval -1 mon -1 day"},
      {"AGE", {ts("infinity"), ts("2024-01-01")}, "invalid value: cannot subtract infinite timestamps"},
      {"AGE", {text("2024-01-01"), ts("2024-01-01")}, "type mismatch: expected TIMESTAMP or DATE, got TEXT"},
      {"AGE", {ts("2024-01-01"), null}, "Null NULL"},
      {"MAKE_DATE", {integer(-1), integer(1), integer(1)}, "Date 0001-01-01 BC"},
      {"MAKE_DATE", {integer(0), integer(1), integer(1)},
       "invalid DATE literal: make_date: date field value out of range: 0-1-1"},
      {"MAKE_DATE", {integer(2024), Value::real(1.5), integer(1)},
       "type mismatch: expected INTEGER (MAKE_DATE month), got REAL"},
      {"MAKE_DATE", {integer(2024), null, text("x")}, "Null NULL"},
      {"MAKE_DATE", {integer(2024)}, "invalid value: MAKE_DATE requires 3 argument(s), got 1"},
      {"MAKE_TIME", {integer(24), integer(0), integer(0)}, "Time 24:00:00"},
      {"MAKE_TIME", {integer(24), integer(0), Value::real(0.5)},
       "invalid TIME literal: make_time: time field value out of range: 24:0:0.5"},
      {"MAKE_TIME", {integer(1), integer(2), text("3")}, "type mismatch: expected numeric seconds, got TEXT"},
      {"MAKE_TIME", {Value::real(1.0), integer(2), integer(3)}, "type mismatch: expected INTEGER (MAKE_TIME hour), got REAL"},
      {"MAKE_TIMESTAMP", {integer(2024), integer(2), integer(29), integer(13), integer(14), Value::real(15.5)},
       "Timestamp 2024-02-29 13:14:15.500000"},
      {"MAKE_TIMESTAMP", {integer(2024), integer(2), integer(30), integer(25), integer(0), integer(0)},
       "invalid DATE literal: make_timestamp: date field value out of range: 2024-2-30"},
      {"MAKE_TIMESTAMP", {integer(2024), integer(2), integer(28), integer(25), integer(0), integer(0)},
       "invalid TIME literal: make_timestamp: time field value out of range: 25:0:0"},
      {"MAKE_TIMESTAMP", {integer(2024), integer(2), integer(28), integer(1), text("0"), integer(0)},
       "type mismatch: expected INTEGER (MAKE_TIMESTAMP min), got TEXT"},
      {"MAKE_INTERVAL", {}, "Interval 00:00:00"},
      {"MAKE_INTERVAL", {null, integer(1)}, "Interval 1 mon"},
      {"MAKE_INTERVAL", {Value::real(1.7)}, "Interval 1 year"},
      {"MAKE_INTERVAL", {integer(0), integer(0), integer(0), integer(0), integer(0), integer(0), Value::real(1.5)},
       "Interval 00:00:01.500000"},
      {"MAKE_INTERVAL", {integer(1), integer(2), integer(3), integer(4), integer(5), integer(6), integer(7)},
       "Interval 1 year 2 mons 25 days 05:06:07"},
      {"MAKE_INTERVAL", {integer(0), integer(0), integer(0), integer(0), Value::real(-1.9)}, "Interval -01:00:00"},
      {"MAKE_INTERVAL", {integer(178956971)}, "invalid value: interval out of range"},
      {"MAKE_INTERVAL", {integer(0), integer(0), integer(0), integer(0), integer(0), integer(0), Value::real(NAN)},
       "invalid value: interval out of range"},
      {"MAKE_INTERVAL", {text("1")}, "type mismatch: expected numeric, got TEXT"},
      {"MAKE_INTERVAL", std::vector<Value>(8, integer(0)), "invalid value: MAKE_INTERVAL accepts at most 7 arguments"},
      {"JUSTIFY_DAYS", {iv("1 month -1 day")}, "Interval 29 days"},
      {"JUSTIFY_HOURS", {iv("1 day -1 hour")}, "Interval 23:00:00"},
      {"JUSTIFY_INTERVAL", {iv("1 month -1 hour")}, "Interval 29 days 23:00:00"},
      {"JUSTIFY_INTERVAL", {Value::interval(2147483647, 30, 0)}, "invalid value: interval out of range"},
      {"JUSTIFY_DAYS", {integer(1)}, "type mismatch: expected INTERVAL, got INTEGER"},
      {"JUSTIFY_DAYS", {null}, "Null NULL"},
      {"JUSTIFY_HOURS", {}, "invalid value: JUSTIFY_HOURS requires 1 argument(s), got 0"},
      {"DATE_TRUNC", {text("day"), ts("2024-03-31 12:00:00"), text("Europe/Paris")}, "Timestamp 2024-03-30 23:00:00"},
      {"DATE_TRUNC", {text("day"), ts("2024-03-31 12:00:00"), text("utc")}, "Timestamp 2024-03-31 00:00:00"},
      {"DATE_TRUNC", {text("day"), ts("2024-03-31 12:00:00"), text(" UTC")}, "Timestamp 2024-03-31 00:00:00"},
      {"DATE_TRUNC", {text("day"), ts("2024-03-31 12:00:00"), null}, "Timestamp 2024-03-31 00:00:00"},
      {"DATE_TRUNC", {text("day"), date("2024-01-01"), text("Europe/Paris")}, "Date 2024-01-01"},
      {"DATE_TRUNC", {text("day"), ts("2024-01-01"), text("Mars/Base")},
       "invalid timezone: Mars/Base: not a recognized IANA name or ISO-8601 offset"},
      {"DATE_TRUNC", {text("day")}, "invalid value: DATE_TRUNC requires 2 or 3 arguments"},
      {"DATE_TRUNC", {integer(1), null}, "type mismatch: expected TEXT unit name, got INTEGER"},
      {"DATE_TRUNC", {null, integer(1)}, "Null NULL"},
      {"DATE_TRUNC", {text("day"), null}, "Null NULL"},
      {"DATE_BIN", {iv("15 minutes"), ts("2024-01-01 10:07"), ts("2024-01-01 00:00")}, "Timestamp 2024-01-01 10:00:00"},
      {"DATE_BIN", {iv("15 minutes"), ts("2023-12-31 23:52"), ts("2024-01-01 00:00")}, "Timestamp 2023-12-31 23:45:00"},
      {"DATE_BIN", {iv("1 day 1 us"), ts("2024-01-01"), ts("2024-01-01")}, "Timestamp 2024-01-01 00:00:00"},
      {"DATE_BIN", {iv("1 month"), ts("2024-01-01"), ts("2024-01-01")},
       "unsupported: DATE_BIN stride cannot contain months or years"},
      {"DATE_BIN", {iv("-1 day"), ts("2024-01-01"), ts("2024-01-01")}, "invalid value: DATE_BIN stride must be positive"},
      {"DATE_BIN", {iv("1 day -24 hours"), ts("2024-01-01"), ts("2024-01-01")},
       "invalid value: DATE_BIN stride must be positive"},
      {"DATE_BIN", {integer(1), ts("2024-01-01"), ts("2024-01-01")},
       "type mismatch: expected INTERVAL stride, got INTEGER"},
      {"DATE_BIN", {iv("1 day"), date("2024-01-01"), ts("2024-01-01")},
       "type mismatch: expected TIMESTAMP, TIMESTAMP, got DATE, TIMESTAMP"},
      {"DATE_BIN", {iv("1 day"), ts("infinity"), ts("2024-01-01")}, "Timestamp infinity"},
      {"DATE_BIN", {iv("1 day"), ts("2024-01-01"), ts("-infinity")}, "invalid value: DATE_BIN origin must be finite"},
      {"DATE_BIN", {iv("1 day"), Value::timestamp(std::numeric_limits<std::int64_t>::min() + 1), ts("2024-01-01")},
       "invalid value: DATE_BIN result is out of timestamp range"},
      {"EXTRACT", {text("week"), date("2021-01-03")}, "Integer 53"},
      {"DATE_PART", {text("isoyear"), date("2021-01-03")}, "Integer 2020"},
      {"DATEPART", {text("century"), date("0001-01-01 BC")}, "Integer -1"},
      {"DATE_PART", {integer(1), date("2024-01-01")}, "type mismatch: expected TEXT field name, got INTEGER"},
      {"DATE_PART", {integer(1), null}, "type mismatch: expected TEXT field name, got INTEGER"},
      {"DATE_PART", {text("year"), integer(5)}, "type mismatch: expected temporal type, got INTEGER"},
      {"DATE_PART", {null, integer(5)}, "Null NULL"},
      {"EXTRACT", {text("year")}, "invalid value: EXTRACT requires 2 argument(s), got 1"},
      {"ISFINITE", {iv("1 day")}, "Boolean TRUE"},
      {"ISFINITE", {ts("infinity")}, "Boolean FALSE"},
      {"ISFINITE", {date("-infinity")}, "Boolean FALSE"},
      {"ISFINITE", {date("2024-01-01")}, "Boolean TRUE"},
      {"ISFINITE", {null}, "Null NULL"},
  });
}

TEST(DateTimeFunctions, PrecisionRoundsHalvesAwayFromZeroWithoutWrapping) {
  // 23:59:59.6 local: CURRENT_TIME(0) is 24:00:00, not midnight.
  DateTimeContextScope scope({kNewYear2024 - 400'000, std::nullopt, std::nullopt});
  run({
      {"CURRENT_TIME", {integer(0)}, "Time 24:00:00"},
      {"CURRENT_TIME", {integer(1)}, "Time 23:59:59.600000"},
      {"CURRENT_TIMESTAMP", {integer(0)}, "Timestamp 2024-01-01 00:00:00"},
      {"LOCALTIMESTAMP", {integer(2)}, "Timestamp 2023-12-31 23:59:59.600000"},
  });
  EXPECT_EQ(*round_time_precision(-1'500'000, 0), -2'000'000);
  EXPECT_EQ(*round_time_precision(1'499'999, 0), 1'000'000);
  EXPECT_EQ(*round_time_precision(125, 4), 100);
  EXPECT_EQ(*round_time_precision(150, 4), 200);
  EXPECT_EQ(round_time_precision(std::numeric_limits<std::int64_t>::max(), 0).error().kind(),
            SqlErrorKind::IntegerOverflow);
  EXPECT_EQ(round_time_precision(1, 7).error().message(), "invalid value: time precision 7 must be between 0 and 6");
}

TEST(DateTimeContext, ScopesNestRestoreAndStayOnTheirThread) {
  EXPECT_FALSE(current_datetime_context().statement_clock.has_value());
  {
    DateTimeContextScope outer({kNewYear2024, std::nullopt, *resolve_time_zone("Europe/Paris")});
    // Two reads within one statement see the same instant.
    EXPECT_EQ(call("DATETIME", {}), call("DATETIME", {}));
    EXPECT_EQ(call("DATETIME", {}), "Timestamp 2024-01-01 01:00:00");
    {
      SessionZoneScope zone(*resolve_time_zone("America/New_York"));
      EXPECT_EQ(call("DATETIME", {}), "Timestamp 2023-12-31 19:00:00");
      DateTimeContextScope inner({0, std::nullopt, std::nullopt});
      EXPECT_EQ(call("NOW", {}), "Timestamp 1970-01-01 00:00:00");
    }
    EXPECT_EQ(call("DATETIME", {}), "Timestamp 2024-01-01 01:00:00");
    // CLOCK_TIMESTAMP ignores the statement clock.
    auto clock = eval_datetime_function("CLOCK_TIMESTAMP", {});
    EXPECT_GT((*clock)->as_timestamp(), kNewYear2024);
    std::optional<std::int64_t> seen_on_other_thread = 0;
    std::thread([&] { seen_on_other_thread = current_datetime_context().statement_clock; }).join();
    EXPECT_FALSE(seen_on_other_thread.has_value());
  }
  EXPECT_FALSE(current_datetime_context().statement_clock.has_value());
  EXPECT_FALSE(current_datetime_context().session_zone.has_value());
  // Without a context: the system clock and UTC.
  EXPECT_GT(current_instant(), kNewYear2024);
  EXPECT_EQ(session_zone().name(), "UTC");
}

TEST(DateTimeContext, LocalTimeOutsideTheZoneRange) {
  DateTimeContextScope scope({std::numeric_limits<std::int64_t>::max() - 1, std::nullopt, std::nullopt});
  EXPECT_EQ(call("CURRENT_DATE", {}),
            "invalid TIMESTAMP literal: instant 9223372036854775806 is outside the supported range "
            "-377705116800000000..253402300799999999");
  EXPECT_EQ(call("NOW", {}), "Timestamp 294247-01-10 04:00:54.775806");
}

}  // namespace
}  // namespace roz::sql

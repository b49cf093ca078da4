#include "sql/datetime/datetime_functions.h"

#include <cmath>
#include <limits>
#include <string>

#include "sql/datetime/civil.h"
#include "sql/datetime/date_part.h"
#include "sql/datetime/date_time_text.h"
#include "sql/datetime/date_trunc.h"
#include "sql/datetime/datetime_arithmetic.h"
#include "sql/datetime/datetime_construct.h"
#include "sql/datetime/datetime_context.h"
#include "sql/datetime/strftime.h"
#include "sql/types/argument_count.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

using Result = std::expected<Value, SqlError>;
using Args = std::span<const Value>;

bool any_null(Args args) {
  for (const Value& v : args) {
    if (v.is_null()) return true;
  }
  return false;
}

SqlError timestamp_out_of_range() { return SqlError::invalid_value("timestamp out of range"); }

template <typename T, typename F>
Result map(std::expected<T, SqlError> r, F make) {
  if (!r) return std::unexpected(r.error());
  return make(*r);
}

Result timestamp_result(std::expected<std::int64_t, SqlError> r) {
  return map(std::move(r), [](std::int64_t t) { return Value::timestamp(t); });
}
Result time_result(std::expected<std::int64_t, SqlError> r) {
  return map(std::move(r), [](std::int64_t t) { return Value::time(t); });
}
Result date_result(std::expected<std::int32_t, SqlError> r) {
  return map(std::move(r), [](std::int32_t d) { return Value::date(d); });
}
Result interval_result(std::expected<Interval, SqlError> r) {
  return map(std::move(r), [](Interval iv) { return Value::interval(iv); });
}

// Exactly "now" in any letter case (no trimming).
bool is_now(const Value& v) { return v.kind() == ValueKind::Text && equals_ignoring_ascii_case(v.as_text(), "now"); }

std::expected<std::int64_t, SqlError> epoch_seconds_to_micros(std::int64_t seconds) {
  std::int64_t micros;
  if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) return std::unexpected(timestamp_out_of_range());
  return micros;
}

std::int32_t day_of_timestamp(std::int64_t t) {
  if (t == kTimestampPositiveInfinity) return kDatePositiveInfinity;
  if (t == kTimestampNegativeInfinity) return kDateNegativeInfinity;
  return static_cast<std::int32_t>(floor_div(t, kMicrosPerDay));
}

// --- Current instants and local values.

Result now_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 0); !ok) return std::unexpected(ok.error());
  return Value::timestamp(name == "STATEMENT_TIMESTAMP" ? statement_start_instant()
                          : name == "CLOCK_TIMESTAMP"   ? system_clock_micros()
                                                        : current_instant());
}

template <typename Now, typename Make>
Result with_precision(std::string_view name, Args args, Now now, Make make) {
  auto precision = parse_time_precision(name, args);
  if (!precision) return std::unexpected(precision.error());
  auto t = now();
  if (!t) return std::unexpected(t.error());
  if (*precision) {
    auto rounded = round_time_precision(*t, **precision);
    if (!rounded) return std::unexpected(rounded.error());
    return make(*rounded);
  }
  return make(*t);
}

Result current_timestamp_fn(std::string_view name, Args args) {
  return with_precision(
      name, args, [] { return std::expected<std::int64_t, SqlError>(current_instant()); },
      [](std::int64_t t) { return Value::timestamp(t); });
}

Result localtimestamp_fn(std::string_view name, Args args) {
  return with_precision(name, args, local_now_timestamp, [](std::int64_t t) { return Value::timestamp(t); });
}

Result current_time_fn(std::string_view name, Args args) {
  return with_precision(name, args, local_now_time, [](std::int64_t t) { return Value::time(t); });
}

Result current_date_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 0); !ok) return std::unexpected(ok.error());
  return date_result(local_now_date());
}

// --- Conversions.

Result date_fn(std::string_view, Args args) {
  if (args.empty() || is_now(args[0])) return date_result(local_now_date());
  const Value& x = args[0];
  switch (x.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Integer:
      return map(epoch_seconds_to_micros(x.as_integer()), [](std::int64_t t) { return Value::date(day_of_timestamp(t)); });
    case ValueKind::Text: return date_result(parse_date_text(x.as_text()));
    case ValueKind::Date: return x;
    case ValueKind::Timestamp: return Value::date(day_of_timestamp(x.as_timestamp()));
    default: return std::unexpected(SqlError::type_mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", x.data_type().to_string()));
  }
}

Result time_fn(std::string_view, Args args) {
  if (args.empty() || is_now(args[0])) return time_result(local_now_time());
  const Value& x = args[0];
  switch (x.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Text: return time_result(parse_time_text(x.as_text()));
    case ValueKind::Time: return x;
    case ValueKind::Timestamp: {
      const std::int64_t t = x.as_timestamp();
      if (is_infinite_timestamp(t)) return Value::null();
      return Value::time(floor_mod(t, kMicrosPerDay));
    }
    default: return std::unexpected(SqlError::type_mismatch("TIMESTAMP, TIME, or TEXT", x.data_type().to_string()));
  }
}

Result datetime_fn(std::string_view, Args args) {
  if (args.empty() || is_now(args[0])) return timestamp_result(local_now_timestamp());
  const Value& x = args[0];
  switch (x.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Integer: return timestamp_result(epoch_seconds_to_micros(x.as_integer()));
    case ValueKind::Text: return timestamp_result(parse_timestamp_text(x.as_text()));
    case ValueKind::Date: return timestamp_result(date_to_timestamp(x.as_date()));
    case ValueKind::Timestamp: return x;
    default: return std::unexpected(SqlError::type_mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", x.data_type().to_string()));
  }
}

Result julianday_fn(std::string_view name, Args args) {
  if (args.empty()) return std::unexpected(SqlError::invalid_value("JULIANDAY requires at least 1 argument"));
  if (args[0].is_null()) return Value::null();
  auto t = finite_timestamp_argument(args[0], name);
  if (!t) return std::unexpected(t.error());
  const std::int64_t day = floor_div(*t, kMicrosPerDay);
  return Value::real(static_cast<double>(day) + 2'440'587.5 +
                     static_cast<double>(floor_mod(*t, kMicrosPerDay)) / 86'400'000'000.0);
}

Result unixepoch_fn(std::string_view name, Args args) {
  if (args.empty()) return std::unexpected(SqlError::invalid_value("UNIXEPOCH requires at least 1 argument"));
  if (args[0].is_null()) return Value::null();
  auto t = finite_timestamp_argument(args[0], name);
  if (!t) return std::unexpected(t.error());
  if (args.size() > 1 && args[1].kind() == ValueKind::Text && is_subsecond_modifier(args[1].as_text())) {
    return Value::real(static_cast<double>(*t) / 1e6);
  }
  return Value::integer(*t / kMicrosPerSecond);
}

Result strftime_fn(std::string_view, Args args) {
  if (args.size() < 2) return std::unexpected(SqlError::invalid_value("STRFTIME requires format + value"));
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  if (args[0].kind() != ValueKind::Text) {
    return std::unexpected(SqlError::type_mismatch("TEXT format", args[0].data_type().to_string()));
  }
  return map(strftime_value(args[0].as_text(), args[1]), [](const std::string& s) { return Value::text(s); });
}

Result timediff_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 2); !ok) return std::unexpected(ok.error());
  if (any_null(args)) return Value::null();
  auto a = timestamp_argument(args[0]);
  if (!a) return std::unexpected(a.error());
  auto b = timestamp_argument(args[1]);
  if (!b) return std::unexpected(b.error());
  auto diff = timestamp_diff(*a, *b);
  if (!diff) return std::unexpected(diff.error());
  const std::int64_t days = diff->days;
  const std::int64_t rest = diff->micros;
  std::string out = days < 0 || (days == 0 && rest < 0) ? "-" : "+";
  const auto padded = [&](std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) out.append(width - s.size(), '0');
    out += s;
  };
  padded(static_cast<std::uint64_t>(days < 0 ? -days : days), 4);
  out += "-00-00 ";
  const TimeOfDay t = split_time_of_day(rest < 0 ? -rest : rest);
  padded(t.hours, 2);
  out.push_back(':');
  padded(t.minutes, 2);
  out.push_back(':');
  padded(t.seconds, 2);
  out.push_back('.');
  padded(t.micros, 6);
  return Value::text(out);
}

// --- Construction.

Result make_date_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 3); !ok) return std::unexpected(ok.error());
  if (any_null(args)) return Value::null();
  std::int64_t parts[3];
  constexpr std::string_view kLabels[] = {"MAKE_DATE year", "MAKE_DATE month", "MAKE_DATE day"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = integer_argument(args[i], kLabels[i]);
    if (!v) return std::unexpected(v.error());
    parts[i] = *v;
  }
  return date_result(make_date_value("make_date", parts[0], parts[1], parts[2]));
}

Result make_time_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 3); !ok) return std::unexpected(ok.error());
  if (any_null(args)) return Value::null();
  auto hour = integer_argument(args[0], "MAKE_TIME hour");
  if (!hour) return std::unexpected(hour.error());
  auto minute = integer_argument(args[1], "MAKE_TIME minute");
  if (!minute) return std::unexpected(minute.error());
  return time_result(make_time_value("make_time", *hour, *minute, args[2]));
}

Result make_timestamp_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 6); !ok) return std::unexpected(ok.error());
  if (any_null(args)) return Value::null();
  std::int64_t date_parts[3];
  constexpr std::string_view kDateLabels[] = {"MAKE_TIMESTAMP year", "MAKE_TIMESTAMP month", "MAKE_TIMESTAMP day"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = integer_argument(args[i], kDateLabels[i]);
    if (!v) return std::unexpected(v.error());
    date_parts[i] = *v;
  }
  auto date = make_date_value("make_timestamp", date_parts[0], date_parts[1], date_parts[2]);
  if (!date) return std::unexpected(date.error());
  auto hour = integer_argument(args[3], "MAKE_TIMESTAMP hour");
  if (!hour) return std::unexpected(hour.error());
  auto minute = integer_argument(args[4], "MAKE_TIMESTAMP min");
  if (!minute) return std::unexpected(minute.error());
  auto time = make_time_value("make_timestamp", *hour, *minute, args[5]);
  if (!time) return std::unexpected(time.error());
  return timestamp_result(combine_date_time(*date, *time));
}

// One MAKE_INTERVAL argument scaled to its field's unit.
std::expected<std::int64_t, SqlError> interval_part(const Value& v, std::size_t position, std::int64_t scale) {
  switch (v.kind()) {
    case ValueKind::Null: return 0;
    case ValueKind::Integer: {
      std::int64_t r;
      if (__builtin_mul_overflow(v.as_integer(), scale, &r)) return std::unexpected(interval_out_of_range());
      return r;
    }
    case ValueKind::Real: {
      const double x = position == 6 ? std::nearbyint(v.as_real() * 1e6) : std::trunc(v.as_real());
      if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return std::unexpected(interval_out_of_range());
      std::int64_t r = static_cast<std::int64_t>(x);
      if (position != 6 && __builtin_mul_overflow(r, scale, &r)) return std::unexpected(interval_out_of_range());
      return r;
    }
    default: return std::unexpected(SqlError::type_mismatch("numeric", v.data_type().to_string()));
  }
}

Result make_interval_fn(std::string_view, Args args) {
  if (args.size() > 7) return std::unexpected(SqlError::invalid_value("MAKE_INTERVAL accepts at most 7 arguments"));
  // years, months, weeks, days, hours, minutes, seconds.
  constexpr std::int64_t kScales[] = {12, 1, 7, 1, 3'600'000'000, 60'000'000, 1'000'000};
  std::int64_t totals[3] = {0, 0, 0};  // months, days, microseconds
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto part = interval_part(args[i], i, kScales[i]);
    if (!part) return std::unexpected(part.error());
    std::int64_t& total = totals[i < 2 ? 0 : i < 4 ? 1 : 2];
    if (__builtin_add_overflow(total, *part, &total)) return std::unexpected(interval_out_of_range());
  }
  for (std::int64_t t : {totals[0], totals[1]}) {
    if (t < std::numeric_limits<std::int32_t>::min() || t > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(interval_out_of_range());
    }
  }
  return Value::interval(static_cast<std::int32_t>(totals[0]), static_cast<std::int32_t>(totals[1]), totals[2]);
}

template <std::expected<Interval, SqlError> (*Justify)(Interval)>
Result justify_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 1); !ok) return std::unexpected(ok.error());
  if (args[0].is_null()) return Value::null();
  if (args[0].kind() != ValueKind::Interval) {
    return std::unexpected(SqlError::type_mismatch("INTERVAL", args[0].data_type().to_string()));
  }
  return interval_result(Justify(args[0].as_interval()));
}

Result age_fn(std::string_view name, Args args) {
  if (args.size() == 1) {
    if (args[0].is_null()) return Value::null();
    auto today = local_now_date();
    if (!today) return std::unexpected(today.error());
    auto first = date_to_timestamp(*today);
    if (!first) return std::unexpected(first.error());
    auto second = timestamp_argument(args[0]);
    if (!second) return std::unexpected(second.error());
    return interval_result(timestamp_age(*first, *second));
  }
  if (auto ok = check_arg_count(name, args.size(), 2); !ok) return std::unexpected(ok.error());
  if (any_null(args)) return Value::null();
  auto a = timestamp_argument(args[0]);
  if (!a) return std::unexpected(a.error());
  auto b = timestamp_argument(args[1]);
  if (!b) return std::unexpected(b.error());
  return interval_result(timestamp_age(*a, *b));
}

// --- Truncation, binning and fields.

Result date_trunc_fn(std::string_view, Args args) {
  if (args.size() != 2 && args.size() != 3) {
    return std::unexpected(SqlError::invalid_value("DATE_TRUNC requires 2 or 3 arguments"));
  }
  if (args[0].is_null()) return Value::null();
  if (args[0].kind() != ValueKind::Text) {
    return std::unexpected(SqlError::type_mismatch("TEXT unit name", args[0].data_type().to_string()));
  }
  if (args[1].is_null()) return Value::null();
  if (args.size() == 3 && args[2].kind() == ValueKind::Text && args[1].kind() == ValueKind::Timestamp &&
      !equals_ignoring_ascii_case(args[2].as_text(), "utc")) {
    return timestamp_result(date_trunc_in_zone(args[0].as_text(), args[1].as_timestamp(), args[2].as_text()));
  }
  return date_trunc_value(args[0].as_text(), args[1]);
}

Result date_bin_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 3); !ok) return std::unexpected(ok.error());
  if (any_null(args)) return Value::null();
  const Value& stride = args[0];
  if (stride.kind() != ValueKind::Interval) {
    return std::unexpected(SqlError::type_mismatch("INTERVAL stride", stride.data_type().to_string()));
  }
  const Interval iv = stride.as_interval();
  if (iv.months != 0) return std::unexpected(SqlError::unsupported("DATE_BIN stride cannot contain months or years"));
  const __int128 s = static_cast<__int128>(iv.days) * kMicrosPerDay + iv.micros;
  if (s <= 0) return std::unexpected(SqlError::invalid_value("DATE_BIN stride must be positive"));
  if (args[1].kind() != ValueKind::Timestamp || args[2].kind() != ValueKind::Timestamp) {
    return std::unexpected(SqlError::type_mismatch(
        "TIMESTAMP, TIMESTAMP", args[1].data_type().to_string() + ", " + args[2].data_type().to_string()));
  }
  const std::int64_t source = args[1].as_timestamp();
  const std::int64_t origin = args[2].as_timestamp();
  if (is_infinite_timestamp(source)) return args[1];
  if (is_infinite_timestamp(origin)) return std::unexpected(SqlError::invalid_value("DATE_BIN origin must be finite"));
  const __int128 delta = static_cast<__int128>(source) - origin;
  __int128 bins = delta / s;
  if (delta % s != 0 && delta < 0) --bins;
  const __int128 result = origin + bins * s;
  if (result < kMinTimestampMicros || result > kMaxTimestampMicros) {
    return std::unexpected(SqlError::invalid_value("DATE_BIN result is out of timestamp range"));
  }
  return Value::timestamp(static_cast<std::int64_t>(result));
}

Result date_part_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 2); !ok) return std::unexpected(ok.error());
  if (args[0].is_null()) return Value::null();
  if (args[0].kind() != ValueKind::Text) {
    return std::unexpected(SqlError::type_mismatch("TEXT field name", args[0].data_type().to_string()));
  }
  if (args[1].is_null()) return Value::null();
  return date_part_value(args[0].as_text(), args[1]);
}

Result isfinite_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 1); !ok) return std::unexpected(ok.error());
  const Value& x = args[0];
  switch (x.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Timestamp: return Value::boolean(!is_infinite_timestamp(x.as_timestamp()));
    case ValueKind::Date:
      return Value::boolean(!is_infinite_date(x.as_date()));
    default: return Value::boolean(true);
  }
}

// --- Zones.

Result at_timezone_fn(std::string_view name, Args args) {
  if (auto ok = check_arg_count(name, args.size(), 2); !ok) return std::unexpected(ok.error());
  if (any_null(args)) return Value::null();
  auto t = timestamp_argument(args[0]);
  if (!t) return std::unexpected(t.error());
  if (args[1].kind() != ValueKind::Text) {
    return std::unexpected(SqlError::type_mismatch("TEXT time zone", args[1].data_type().to_string()));
  }
  const std::string_view zone = args[1].as_text();
  const std::string upper = ascii_upper(zone.substr(0, 4));
  if (upper == "UTC+" || upper == "UTC-") {
    return std::unexpected(SqlError::invalid_timezone(
        "'" + std::string(zone) + "' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone like 'Etc/GMT-5'"));
  }
  return map(format_timestamp_in_zone(*t, zone), [](const std::string& s) { return Value::text(s); });
}

struct Entry {
  std::string_view name;
  Result (*call)(std::string_view, Args);
};

constexpr Entry kFunctions[] = {
    {"NOW", now_fn},
    {"TRANSACTION_TIMESTAMP", now_fn},
    {"STATEMENT_TIMESTAMP", now_fn},
    {"CLOCK_TIMESTAMP", now_fn},
    {"CURRENT_TIMESTAMP", current_timestamp_fn},
    {"LOCALTIMESTAMP", localtimestamp_fn},
    {"CURRENT_DATE", current_date_fn},
    {"CURRENT_TIME", current_time_fn},
    {"LOCALTIME", current_time_fn},
    {"DATE", date_fn},
    {"TIME", time_fn},
    {"DATETIME", datetime_fn},
    {"JULIANDAY", julianday_fn},
    {"UNIXEPOCH", unixepoch_fn},
    {"STRFTIME", strftime_fn},
    {"TIMEDIFF", timediff_fn},
    {"MAKE_DATE", make_date_fn},
    {"MAKE_TIME", make_time_fn},
    {"MAKE_TIMESTAMP", make_timestamp_fn},
    {"MAKE_INTERVAL", make_interval_fn},
    {"JUSTIFY_DAYS", justify_fn<justify_days>},
    {"JUSTIFY_HOURS", justify_fn<justify_hours>},
    {"JUSTIFY_INTERVAL", justify_fn<justify_interval>},
    {"AGE", age_fn},
    {"DATE_TRUNC", date_trunc_fn},
    {"DATE_BIN", date_bin_fn},
    {"EXTRACT", date_part_fn},
    {"DATE_PART", date_part_fn},
    {"DATEPART", date_part_fn},
    {"ISFINITE", isfinite_fn},
    {"AT_TIMEZONE", at_timezone_fn},
};

const Entry* find_entry(std::string_view name) {
  for (const Entry& e : kFunctions) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

bool is_datetime_function(std::string_view upper_name) { return find_entry(upper_name) != nullptr; }

std::optional<std::expected<Value, SqlError>> eval_datetime_function(std::string_view upper_name, Args args) {
  const Entry* entry = find_entry(upper_name);
  if (entry == nullptr) return std::nullopt;
  return entry->call(entry->name, args);
}

std::expected<std::int64_t, SqlError> timestamp_argument(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Timestamp: return value.as_timestamp();
    case ValueKind::Date: return date_to_timestamp(value.as_date());
    default: return std::unexpected(SqlError::type_mismatch("TIMESTAMP or DATE", value.data_type().to_string()));
  }
}

std::expected<std::int64_t, SqlError> finite_timestamp_argument(const Value& value, std::string_view name) {
  auto t = timestamp_argument(value);
  if (t && is_infinite_timestamp(*t)) {
    return std::unexpected(SqlError::invalid_value(std::string(name) + " is not defined for infinite timestamps"));
  }
  return t;
}

bool is_subsecond_modifier(std::string_view text) {
  return equals_ignoring_ascii_case(text, "subsec") || equals_ignoring_ascii_case(text, "subsecond");
}

std::expected<std::optional<unsigned>, SqlError> parse_time_precision(std::string_view name, Args args) {
  if (args.empty()) return std::optional<unsigned>();
  if (args.size() > 1) {
    return std::unexpected(SqlError::invalid_value(std::string(name) + " requires zero or one argument, got " +
                                                   std::to_string(args.size())));
  }
  if (args[0].kind() != ValueKind::Integer) {
    return std::unexpected(SqlError::type_mismatch("INTEGER precision", args[0].data_type().to_string()));
  }
  const std::int64_t p = args[0].as_integer();
  if (p < 0 || p > 6) {
    return std::unexpected(SqlError::invalid_value(std::string(name) + " precision " + std::to_string(p) +
                                                   " must be between 0 and 6"));
  }
  return std::optional<unsigned>(static_cast<unsigned>(p));
}

std::expected<std::int64_t, SqlError> round_time_precision(std::int64_t v, unsigned p) {
  if (p == 6) return v;
  if (p > 6) {
    return std::unexpected(SqlError::invalid_value("time precision " + std::to_string(p) + " must be between 0 and 6"));
  }
  std::int64_t e = 1;
  for (unsigned i = p; i < 6; ++i) e *= 10;
  std::int64_t g;
  if (v >= 0 ? __builtin_add_overflow(v, e / 2, &g) : __builtin_sub_overflow(v, e / 2, &g)) {
    return std::unexpected(SqlError::integer_overflow());
  }
  return g - g % e;
}

}  // namespace roz::sql

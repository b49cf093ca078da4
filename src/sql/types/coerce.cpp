#include "sql/types/coerce.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "sql/datetime/civil.h"
#include "sql/datetime/date_time_text.h"
#include "sql/datetime/interval_text.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_number.h"
#include "sql/json/json_reader.h"
#include "sql/types/ascii_text.h"
#include "sql/types/display.h"
#include "sql/types/utf8.h"
#include "sql/types/vector_rule.h"

namespace roz::sql {

namespace {


// The text without its sign when it is a decimal number or one of the words.
std::optional<std::string_view> number_body(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity") || equals_ignoring_ascii_case(body, "nan")) return body;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i;
    if (i == start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return body;
}

template <typename T>
std::optional<T> parse_floating(std::string_view text) {
  const auto body = number_body(text);
  if (!body) return std::nullopt;
  const bool negative = text.starts_with('-');
  T value{};
  const auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow and underflow: the C reader gives the infinity or the
    // (possibly subnormal) nearest value that from_chars declines to.
    const std::string copy(*body);
    if constexpr (std::is_same_v<T, float>) {
      value = std::strtof(copy.c_str(), nullptr);
    } else {
      value = std::strtod(copy.c_str(), nullptr);
    }
  } else if (ec != std::errc() || end != body->data() + body->size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<Value> text_cast(const Value& value, ValueKind target) {
  const std::string_view text = value.as_text();
  switch (target) {
    case ValueKind::Time: {
      auto t = parse_time_text(text);
      if (!t) return std::nullopt;
      return Value::time(*t);
    }
    case ValueKind::Date: {
      auto d = parse_date_text(text);
      if (!d) return std::nullopt;
      return Value::date(*d);
    }
    case ValueKind::Timestamp: {
      auto t = parse_timestamp_text(text);
      if (!t) return std::nullopt;
      return Value::timestamp(*t);
    }
    case ValueKind::Interval: {
      auto iv = parse_interval_text(text);
      if (!iv) return std::nullopt;
      return Value::interval(*iv);
    }
    case ValueKind::Json: {
      if (!text_to_json(text)) return std::nullopt;
      return Value::json(text);
    }
    case ValueKind::Jsonb: {
      auto jb = text_to_jsonb(text);
      if (!jb) return std::nullopt;
      return std::move(*jb);
    }
    default: return std::nullopt;
  }
}

std::optional<Value> cast_pair(const Value& value, DataType target) {
  const ValueKind to = target.kind;
  switch (value.kind()) {
    case ValueKind::Integer: {
      const std::int64_t n = value.as_integer();
      switch (to) {
        case ValueKind::Real: return Value::real(static_cast<double>(n));
        case ValueKind::Boolean: return Value::boolean(n != 0);
        case ValueKind::Time:
          if (n < 0 || n > kMaxTimeMicros) return std::nullopt;
          return Value::time(n);
        case ValueKind::Date:
          if (n <= kDateNegativeInfinity || n >= kDatePositiveInfinity) return std::nullopt;
          return Value::date(static_cast<std::int32_t>(n));
        case ValueKind::Timestamp: {
          std::int64_t micros;
          if (__builtin_mul_overflow(n, kMicrosPerSecond, &micros)) return std::nullopt;
          return Value::timestamp(micros);
        }
        case ValueKind::Interval:
          if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
          }
          return Value::interval(0, static_cast<std::int32_t>(n), 0);
        default: return std::nullopt;
      }
    }
    case ValueKind::Real:
      if (to == ValueKind::Integer) return Value::integer(saturating_real_to_integer(value.as_real()));
      return std::nullopt;
    case ValueKind::Boolean:
      if (to == ValueKind::Integer) return Value::integer(value.as_boolean() ? 1 : 0);
      return std::nullopt;
    case ValueKind::Text: return text_cast(value, to);
    case ValueKind::Time:
      if (to == ValueKind::Integer) return Value::integer(value.as_time());
      if (to == ValueKind::Text) return Value::text(format_value(value));
      return std::nullopt;
    case ValueKind::Date: {
      const std::int32_t d = value.as_date();
      if (to == ValueKind::Integer) {
        if (is_infinite_date(d)) return std::nullopt;
        return Value::integer(d);
      }
      if (to == ValueKind::Text) return Value::text(format_value(value));
      if (to == ValueKind::Timestamp) {
        auto t = date_to_timestamp(d);
        if (!t) return std::nullopt;
        return Value::timestamp(*t);
      }
      return std::nullopt;
    }
    case ValueKind::Timestamp: {
      const std::int64_t t = value.as_timestamp();
      const bool infinite = is_infinite_timestamp(t);
      if (to == ValueKind::Integer) {
        if (infinite) return std::nullopt;
        return Value::integer(t / kMicrosPerSecond);
      }
      if (to == ValueKind::Text) return Value::text(format_value(value));
      if (to == ValueKind::Date) {
        if (t == kTimestampPositiveInfinity) return Value::date(kDatePositiveInfinity);
        if (t == kTimestampNegativeInfinity) return Value::date(kDateNegativeInfinity);
        return Value::date(static_cast<std::int32_t>(floor_div(t, kMicrosPerDay)));
      }
      return std::nullopt;
    }
    case ValueKind::Interval:
      if (to == ValueKind::Text) return Value::text(format_value(value));
      return std::nullopt;
    case ValueKind::Json:
      if (to == ValueKind::Text) return Value::text(value.as_text());
      if (to == ValueKind::Jsonb) {
        auto jb = text_to_jsonb(value.as_text());
        if (!jb) return std::nullopt;
        return std::move(*jb);
      }
      return std::nullopt;
    case ValueKind::Jsonb: {
      if (to != ValueKind::Text && to != ValueKind::Json) return std::nullopt;
      auto text = render_jsonb_text(value.as_bytes());
      if (!text) return std::nullopt;
      return to == ValueKind::Text ? Value::text(*text) : Value::json(*text);
    }
    default: return std::nullopt;
  }
}

bool fits_binary64_exactly(std::int64_t n) {
  if (n == 0) return true;
  const std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  return std::bit_width(m) - static_cast<unsigned>(std::countr_zero(m)) <= 53;
}

// NaN, infinities and reals whose truncation leaves the 64-bit range.
bool has_integer_counterpart(double x) { return std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0; }

std::string real_for_message(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
  return std::string(buf, end);
}

}  // namespace

std::int64_t saturating_real_to_integer(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::optional<double> parse_sql_double(std::string_view text) { return parse_floating<double>(text); }
std::optional<float> parse_sql_float(std::string_view text) { return parse_floating<float>(text); }

std::optional<Value> cast_from_text(Value value, DataType target) {
  if (target.kind == ValueKind::Null || value.is_null()) return Value::null();
  if (value.data_type() == target) {
    // A vector longer than the 16-bit dimension field reports the largest
    // dimension; only the real length may match.
    if (target.kind != ValueKind::Vector || value.as_vector().size() == target.dim) return value;
    return std::nullopt;
  }
  return cast_pair(value, target);
}

std::expected<void, SqlError> text_to_json(std::string_view text) {
  auto parsed = json::lift(json::parse_json_text(text));
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::expected<Value, SqlError> text_to_jsonb(std::string_view text) { return json::jsonb_value_from_text(text, nullptr); }

std::expected<Value, SqlError> parse_vector_literal(std::string_view raw, std::size_t dimension) {
  std::string_view text = trim_unicode_whitespace(raw);
  if (text.size() > 1 && text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  std::vector<float> elements;
  elements.reserve(dimension);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = trim_unicode_whitespace(text.substr(start, end - start));
    if (!piece.empty()) {
      auto f = parse_sql_float(piece);
      if (!f) return std::unexpected(SqlError::invalid_value("invalid vector element: '" + std::string(piece) + "'"));
      // NaN, an infinity, or a magnitude past the float range (1e39 reads
      // as inf): refused as a vector parameter holding one is.
      if (!std::isfinite(*f)) return std::unexpected(SqlError::invalid_value(std::string(kNonFiniteVectorLiteral)));
      elements.push_back(*f);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (elements.size() != dimension) {
    return std::unexpected(SqlError::invalid_value("vector literal has " + std::to_string(elements.size()) +
                                                   " elements, expected " + std::to_string(dimension)));
  }
  return Value::vector(elements);
}

std::optional<std::int64_t> parse_integer_via_float(std::string_view text) {
  auto d = parse_sql_double(trim_unicode_whitespace(text));
  if (!d) return std::nullopt;
  return saturating_real_to_integer(*d);
}

SqlError cast_failure_error(DataType source, DataType target) {
  return SqlError::invalid_value("cannot cast " + source.to_string() + " to " + target.to_string());
}

std::optional<std::string> text_reading_failure(const Value& value, DataType target) {
  if (value.kind() != ValueKind::Text) return std::nullopt;
  const std::string_view text = value.as_text();
  const auto reason = [](const auto& read) -> std::optional<std::string> {
    if (read) return std::nullopt;
    return std::string(read.error().text());
  };
  switch (target.kind) {
    case ValueKind::Time: return reason(parse_time_text(text));
    case ValueKind::Date: return reason(parse_date_text(text));
    case ValueKind::Timestamp: return reason(parse_timestamp_text(text));
    case ValueKind::Interval: return reason(parse_interval_text(text));
    default: return std::nullopt;
  }
}

SqlError cast_failure_error(const Value& value, DataType target) {
  std::string message = "cannot cast " + value.data_type().to_string() + " to " + target.to_string();
  if (auto reason = text_reading_failure(value, target)) message += ": " + *reason;
  return SqlError::invalid_value(std::move(message));
}

std::optional<Value> coerce_strict(Value value, DataType target) {
  if (value.is_null()) return Value::null();
  if (value.data_type() == target) {
    if (target.kind != ValueKind::Vector || value.as_vector().size() == target.dim) return value;
    return std::nullopt;
  }
  switch (value.kind()) {
    case ValueKind::Integer: {
      const std::int64_t n = value.as_integer();
      if (target.kind == ValueKind::Real && fits_binary64_exactly(n)) return Value::real(static_cast<double>(n));
      if (target.kind == ValueKind::Boolean && (n == 0 || n == 1)) return Value::boolean(n == 1);
      return std::nullopt;
    }
    case ValueKind::Real: {
      const double x = value.as_real();
      if (target.kind == ValueKind::Integer && has_integer_counterpart(x) && x == std::trunc(x)) {
        return Value::integer(static_cast<std::int64_t>(x));
      }
      return std::nullopt;
    }
    case ValueKind::Text: {
      const std::string_view text = value.as_text();
      if (target.kind == ValueKind::Integer) {
        auto n = json::parse_int64_text(text);
        if (n && std::to_string(*n) == text) return Value::integer(*n);
        return std::nullopt;
      }
      if (target.kind == ValueKind::Real) {
        // Decimal notation only: the words inf and nan are not numbers here.
        const auto body = number_body(text);
        if (!body || body->empty() || !(is_ascii_digit(body->front()) || body->front() == '.')) return std::nullopt;
        auto d = parse_sql_double(text);
        if (d && std::isfinite(*d)) return Value::real(*d);
        return std::nullopt;
      }
      switch (target.kind) {
        case ValueKind::Time:
        case ValueKind::Date:
        case ValueKind::Timestamp:
        case ValueKind::Interval:
        case ValueKind::Json:
        case ValueKind::Jsonb: return cast_from_text(std::move(value), target);
        default: return std::nullopt;
      }
    }
    case ValueKind::Boolean:
      if (target.kind == ValueKind::Integer) return Value::integer(value.as_boolean() ? 1 : 0);
      return std::nullopt;
    case ValueKind::Date:
      if (target.kind == ValueKind::Timestamp) return cast_from_text(std::move(value), target);
      return std::nullopt;
    case ValueKind::Timestamp: {
      if (target.kind != ValueKind::Date) return std::nullopt;
      const std::int64_t t = value.as_timestamp();
      if (t == kTimestampPositiveInfinity) return Value::date(kDatePositiveInfinity);
      if (t == kTimestampNegativeInfinity) return Value::date(kDateNegativeInfinity);
      if (t % kMicrosPerDay != 0) return std::nullopt;
      return Value::date(static_cast<std::int32_t>(t / kMicrosPerDay));
    }
    case ValueKind::Json:
    case ValueKind::Jsonb:
      if (target.kind == ValueKind::Text || target.kind == ValueKind::Json || target.kind == ValueKind::Jsonb) {
        return cast_from_text(std::move(value), target);
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::expected<Value, SqlError> coerce_to_column_type(Value value, DataType target, bool strict) {
  const DataType source = value.data_type();
  // A date-time text is kept for the reader's reason should it not read.
  std::optional<Value> original;
  const ValueKind k = target.kind;
  if (value.kind() == ValueKind::Text &&
      (k == ValueKind::Time || k == ValueKind::Date || k == ValueKind::Timestamp || k == ValueKind::Interval)) {
    original = value;
  }
  if (!strict && value.kind() == ValueKind::Real && target.kind == ValueKind::Integer &&
      !has_integer_counterpart(value.as_real())) {
    return std::unexpected(SqlError::invalid_value("REAL value " + real_for_message(value.as_real()) +
                                                   " cannot be stored in an INTEGER column"));
  }
  auto converted = strict ? coerce_strict(std::move(value), target) : cast_from_text(std::move(value), target);
  if (!converted) {
    std::string got = source.to_string();
    if (original) {
      if (auto reason = text_reading_failure(*original, target)) got += ": " + *reason;
    }
    return std::unexpected(SqlError::type_mismatch(target.to_string(), std::move(got)));
  }
  if (converted->kind() == ValueKind::Vector) {
    if (auto stored = check_stored_vector(converted->as_vector()); !stored) return std::unexpected(std::move(stored.error()));
  }
  return std::move(*converted);
}

}  // namespace roz::sql

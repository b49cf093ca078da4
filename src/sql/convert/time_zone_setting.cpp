#include "sql/convert/time_zone_setting.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "sql/convert/expr_conversion.h"
#include "sql/datetime/time_zone.h"
#include "sql/parser/printer.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

// The decimal digits times 3600, exactly.
std::string times_3600(std::string_view digits) {
  std::string out;
  unsigned carry = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    unsigned v = static_cast<unsigned>(digits[i] - '0') * 3600 + carry;
    out.push_back(static_cast<char>('0' + v % 10));
    carry = v / 10;
  }
  while (carry > 0) {
    out.push_back(static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

template <class Kind>
Converted<TimeZoneSpec> setting(Kind kind) {
  return converted_kind<TimeZoneSpec>(std::move(kind));
}

Converted<TimeZoneSpec> offset_setting(std::int64_t seconds) {
  ROZ_CV_CHECK(utc_offset_zone(seconds));
  return setting(TimeZoneSpec::OffsetSeconds{static_cast<std::int32_t>(seconds)});
}

Converted<TimeZoneSpec> interval_setting(const p::Interval& interval) {
  ROZ_CV_TRY(literal, convert_interval_literal(interval));
  const Value& value = literal.as<Expr::Literal>().value;
  const Interval iv = value.as_interval();
  if (iv.months != 0 || iv.days != 0) {
    return std::unexpected(SqlError::invalid_timezone("time zone intervals cannot contain months or days"));
  }
  std::int64_t seconds = iv.micros / 1'000'000;
  if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(SqlError::invalid_timezone("time zone interval is out of range"));
  }
  return offset_setting(seconds);
}

}  // namespace

Converted<TimeZoneSpec> parse_numeric_zone_offset(std::string_view text) {
  auto invalid = [&] { return std::unexpected(SqlError::invalid_timezone(std::string(text) + ": invalid numeric offset")); };
  auto out_of_range = [&] {
    return std::unexpected(SqlError::invalid_timezone(std::string(text) + " : numeric offset is out of range"));
  };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::int64_t exponent = 0;
  if (std::size_t e = rest.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp_text = rest.substr(e + 1);
    rest = rest.substr(0, e);
    std::string_view exp_digits = exp_text;
    if (!exp_digits.empty() && (exp_digits.front() == '+' || exp_digits.front() == '-')) exp_digits.remove_prefix(1);
    if (exp_digits.empty() || !all_ascii_digits(exp_digits)) return invalid();
    // from_chars takes a minus but not a plus.
    std::string_view parsed = !exp_text.empty() && exp_text.front() == '+' ? exp_text.substr(1) : exp_text;
    auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), exponent);
    if (ec != std::errc() || end != parsed.data() + parsed.size() ||
        exponent == std::numeric_limits<std::int64_t>::max()) {
      return invalid();
    }
  }
  std::size_t dot = rest.find('.');
  std::string_view int_digits = rest.substr(0, dot);
  std::string_view frac_digits = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  if ((int_digits.empty() && frac_digits.empty()) || !all_ascii_digits(int_digits) || !all_ascii_digits(frac_digits)) {
    return invalid();
  }
  std::string digits = std::string(int_digits) + std::string(frac_digits);
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return setting(TimeZoneSpec::OffsetSeconds{0});
  digits.erase(0, first);

  std::int64_t scale = 0;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(frac_digits.size()), exponent, &scale)) return out_of_range();
  std::string product = times_3600(digits);
  if (scale <= 0) {
    // 10 digits already exceed every 32-bit offset.
    if (static_cast<std::uint64_t>(product.size()) + static_cast<std::uint64_t>(-(scale + 1)) + 1 > 10) {
      return out_of_range();
    }
    product.append(static_cast<std::size_t>(-scale), '0');
  } else if (static_cast<std::uint64_t>(scale) >= product.size()) {
    product = "0";
  } else {
    product.resize(product.size() - static_cast<std::size_t>(scale));
  }
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(product.data(), product.data() + product.size(), seconds);
  if (ec != std::errc() || end != product.data() + product.size()) return out_of_range();
  if (negative) seconds = -seconds;
  if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max()) {
    return out_of_range();
  }
  return offset_setting(seconds);
}

Converted<TimeZoneSpec> convert_set(const parser::Expr& value) {
  if (const auto* id = value.get_if<p::Identifier>()) {
    if (equals_ignoring_ascii_case(id->ident.value, "default")) return setting(TimeZoneSpec::Default{});
    if (equals_ignoring_ascii_case(id->ident.value, "local")) return setting(TimeZoneSpec::Local{});
    return setting(TimeZoneSpec::Named{id->ident.value});
  }
  if (const auto* literal = value.get_if<p::Literal>()) {
    const p::Value& v = literal->value;
    if (v.kind == p::Value::Kind::Number) return parse_numeric_zone_offset(v.text);
    if (v.kind == p::Value::Kind::String && v.string_kind == p::StringKind::Single) {
      return setting(TimeZoneSpec::Named{v.text});
    }
    return setting(TimeZoneSpec::Named{p::to_sql(v)});
  }
  if (const auto* unary = value.get_if<p::UnaryOp>()) {
    const auto* literal = unary->expr->get_if<p::Literal>();
    bool number = literal && literal->value.kind == p::Value::Kind::Number;
    if (number && (unary->op == p::UnaryOperator::Plus || unary->op == p::UnaryOperator::Minus)) {
      return parse_numeric_zone_offset((unary->op == p::UnaryOperator::Minus ? "-" : "") + literal->value.text);
    }
    if (number) return refuse_parse("SET TIME ZONE expects a signed numeric offset, got: " + p::to_sql(*unary->expr));
    return refuse_parse("SET TIME ZONE expects a numeric offset after " + std::string(p::unary_operator_text(unary->op)) +
                        ", got: " + p::to_sql(*unary->expr));
  }
  if (const auto* interval = value.get_if<p::Interval>()) return interval_setting(*interval);
  return refuse_parse("SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: " +
                      p::to_sql(value));
}

Converted<bool> explain_option_bool(std::string_view name, const parser::Expr* argument) {
  if (!argument) return true;
  std::string text;
  if (const auto* literal = argument->get_if<p::Literal>()) {
    const p::Value& v = literal->value;
    if (v.kind == p::Value::Kind::Boolean) return v.boolean;
    if (v.kind == p::Value::Kind::Number && v.text == "1") return true;
    if (v.kind == p::Value::Kind::Number && v.text == "0") return false;
    text = p::to_sql(v);
  } else if (const auto* id = argument->get_if<p::Identifier>()) {
    text = id->ident.value;
  } else {
    text = p::to_sql(*argument);
  }
  std::string lowered = ascii_lower(text);
  if (lowered == "on" || lowered == "yes" || lowered == "true") return true;
  if (lowered == "off" || lowered == "no" || lowered == "false") return false;
  return refuse_parse("EXPLAIN option " + std::string(name) + " expects a boolean, got " + text);
}

}  // namespace roz::sql

#include "sql-json-path/eval/item_methods.h"

#include <charconv>
#include <limits>

#include "sql-json-path/eval/datetime_methods.h"
#include "sql-json-path/eval/path_eval.h"
#include "sql-json-path/numeric/numeric.h"
#include "sql/types/ascii_text.h"

namespace roz::jsonpath {
namespace {

std::unexpected<Error> fail(ErrorCode code, std::string a = {}, std::string b = {}, std::string c = {}) {
  return std::unexpected(Error::make(code, std::move(a), std::move(b), std::move(c)));
}

Sequence one(JsonItem item) {
  Sequence out;
  out.push_back(std::move(item));
  return out;
}

Sequence number_result(std::string text) { return one(JsonItem::owned(JsonValue::number(std::move(text)))); }

// The canonical text of a number, or its own text when it does not read.
std::string canonical_or_own(const std::string& text) { return canonical_number_text(text).value_or(text); }

using sql::is_ascii_space;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return sql::equals_ignoring_ascii_case(a, b); }

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool is_nan_or_infinity_for_double(std::string_view s) {
  s = without_sign(trim_ascii(s));
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  if (s.size() < 5 || !iequals(s.substr(0, 4), "nan(") || s.back() != ')') return false;
  for (char c : s.substr(4, s.size() - 5)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_nan_or_infinity_for_number(std::string_view s) {
  s = trim_ascii(s);
  if (iequals(s, "nan")) return true;
  s = without_sign(s);
  return iequals(s, "inf") || iequals(s, "infinity");
}

std::string double_number_text(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return *canonical_number_text(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

std::expected<Sequence, Error> double_method(const JsonItem& item) {
  const JsonValue& v = item.json();
  if (v.is_number()) {
    auto canonical = canonical_number_text(v.number_text());
    if (!canonical) return fail(ErrorCode::InvalidMethodArgument, v.number_text(), "double", "double precision");
    if (!numeric::parse_double(*canonical)) {
      return fail(ErrorCode::InvalidMethodArgument, *canonical, "double", "double precision");
    }
    return one(item);
  }
  const std::string& s = v.as_string();
  if (is_nan_or_infinity_for_double(s)) return fail(ErrorCode::NanOrInfinityNotAllowed, "double");
  auto d = numeric::parse_double(s);
  if (!d) return fail(ErrorCode::InvalidMethodArgument, s, "double", "double precision");
  return number_result(double_number_text(*d));
}

std::expected<Sequence, Error> integer_method(const JsonItem& item, MethodKind kind) {
  const bool big = kind == MethodKind::BigInt;
  const std::string name = method_name(kind);
  const JsonValue& v = item.json();
  if (v.is_number()) {
    auto value = numeric::to_i64(v.number_text());
    const std::int64_t lo = big ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int32_t>::min();
    const std::int64_t hi = big ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int32_t>::max();
    if (!value || *value < lo || *value > hi) {
      return fail(ErrorCode::InvalidMethodArgument, canonical_or_own(v.number_text()), name, name);
    }
    return number_result(std::to_string(*value));
  }
  const std::string& s = v.as_string();
  auto parsed = big ? numeric::parse_integer(s, numeric::kInt64PositiveLimit, numeric::kInt64NegativeLimit)
                    : numeric::parse_integer(s, numeric::kInt32PositiveLimit, numeric::kInt32NegativeLimit);
  if (!parsed || parsed->overflowed) return fail(ErrorCode::InvalidMethodArgument, s, name, name);
  std::string text = parsed->negative && parsed->magnitude != 0 ? "-" : "";
  text += std::to_string(parsed->magnitude);
  return number_result(std::move(text));
}

std::expected<Sequence, Error> json_number_from_text(std::string_view text, const std::string& name) {
  const std::string_view trimmed = trim_ascii(text);
  if (!canonical_number_text(trimmed)) return fail(ErrorCode::InvalidMethodArgument, std::string(text), name, "numeric");
  return number_result(std::string(trimmed));
}

std::expected<Sequence, Error> eval_number_method(const JsonItem& item, const std::string& name,
                                                  std::optional<std::int64_t> precision,
                                                  std::optional<std::int64_t> scale) {
  const JsonValue& v = item.json();
  const std::string& text = v.is_number() ? v.number_text() : v.as_string();
  if (v.is_string() && is_nan_or_infinity_for_number(text)) return fail(ErrorCode::NanOrInfinityNotAllowed, name);
  auto canonical = canonical_number_text(text);
  if (!canonical) return fail(ErrorCode::InvalidMethodArgument, text, name, "numeric");
  if (!precision) return json_number_from_text(*canonical, name);
  const std::int64_t p = *precision;
  const std::int64_t s = scale.value_or(0);
  auto fits_int32 = [](std::int64_t x) {
    return x >= std::numeric_limits<std::int32_t>::min() && x <= std::numeric_limits<std::int32_t>::max();
  };
  if (!fits_int32(p)) return fail(ErrorCode::DecimalPrecisionNotInteger);
  if (!fits_int32(s)) return fail(ErrorCode::DecimalScaleNotInteger);
  if (p < 1 || p > 1000) return std::unexpected(Error::with_number(ErrorCode::NumericPrecisionOutOfRange, p));
  if (s < -1000 || s > 1000) return std::unexpected(Error::with_number(ErrorCode::NumericScaleOutOfRange, s));
  auto decimal = numeric::to_decimal(*canonical, static_cast<std::uint32_t>(p), static_cast<std::int32_t>(s));
  if (!decimal) return fail(ErrorCode::InvalidMethodArgument, *canonical, "decimal", "numeric");
  return json_number_from_text(*decimal, name);
}

std::optional<bool> boolean_from_string(std::string_view s) {
  const std::string folded = sql::ascii_lower(s);
  auto prefix_of = [&](std::string_view word) { return !folded.empty() && word.starts_with(folded); };
  if (folded.empty()) return std::nullopt;
  switch (folded[0]) {
    case 't': if (prefix_of("true")) return true; break;
    case 'y': if (prefix_of("yes")) return true; break;
    case 'f': if (prefix_of("false")) return false; break;
    case 'n': if (prefix_of("no")) return false; break;
    case 'o':
      if (folded == "on") return true;
      if (folded == "of" || folded == "off") return false;
      break;
    case '1': if (folded == "1") return true; break;
    case '0': if (folded == "0") return false; break;
    default: break;
  }
  return std::nullopt;
}

std::expected<Sequence, Error> boolean_method(const JsonItem& item) {
  const JsonValue& v = item.json();
  if (v.is_bool()) return one(JsonItem::owned(JsonValue::boolean(v.as_bool())));
  if (v.is_number()) {
    const std::string canonical = canonical_or_own(v.number_text());
    auto parsed = numeric::parse_integer(canonical, numeric::kInt32PositiveLimit, numeric::kInt32NegativeLimit);
    if (!parsed || parsed->overflowed) return fail(ErrorCode::InvalidMethodArgument, canonical, "boolean", "boolean");
    return one(JsonItem::owned(JsonValue::boolean(parsed->magnitude != 0)));
  }
  auto b = boolean_from_string(v.as_string());
  if (!b) return fail(ErrorCode::InvalidMethodArgument, v.as_string(), "boolean", "boolean");
  return one(JsonItem::owned(JsonValue::boolean(*b)));
}

std::expected<Sequence, Error> keyvalue_method(const PathEvalContext& ctx, const JsonItem& item) {
  const std::int64_t id = ctx.keyvalue_ids->id_of(item);
  Sequence out;
  for (const auto& member : item.json().as_object()) {
    if (auto polled = poll_cancel(ctx); !polled) return std::unexpected(polled.error());
    sql::json::JsonObject entry;
    entry.insert_or_assign("id", JsonValue::number(std::to_string(id)));
    entry.insert_or_assign("key", JsonValue::string(member.key));
    entry.insert_or_assign("value", member.value);
    out.push_back(JsonItem::owned(JsonValue::object(std::move(entry))));
  }
  return out;
}

const char* json_type_name(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "boolean";
    case JsonValue::Kind::Number: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  return "null";
}

// The method on one item, with no unwrapping.
std::expected<Sequence, Error> apply_item_method(const PathEvalContext& ctx, const Method& method) {
  const JsonItem& item = *ctx.current;
  const bool is_json = !item.is_datetime();
  const std::string name = method_name(method.kind);
  const bool number = is_json && item.json().is_number();
  const bool string = is_json && item.json().is_string();
  switch (method.kind) {
    case MethodKind::Type: {
      const std::string type = is_json ? json_type_name(item.json()) : std::string(datetime_type_name(item.datetime().kind));
      return one(JsonItem::owned(JsonValue::string(type)));
    }
    case MethodKind::Size:
      if (is_json && item.json().is_array()) return number_result(std::to_string(item.json().as_array().size()));
      if (ctx.raises_structural()) return fail(ErrorCode::SizeNeedsArray);
      if (ctx.strict) return Sequence{};
      return number_result("1");
    case MethodKind::Double:
      if (!number && !string) return fail(ErrorCode::MethodNeedsStringOrNumeric, name);
      return double_method(item);
    case MethodKind::Ceiling:
    case MethodKind::Floor: {
      if (!number) return fail(ErrorCode::MethodNeedsNumeric, name);
      auto r = numeric::floor_or_ceiling(item.json().number_text(), method.kind == MethodKind::Ceiling);
      if (!r) return fail(ErrorCode::NumericOverflow);
      return number_result(std::move(*r));
    }
    case MethodKind::Abs: {
      if (!number) return fail(ErrorCode::MethodNeedsNumeric, name);
      auto n = Numeric::parse(item.json().number_text());
      if (!n) return fail(ErrorCode::NumericOverflow);
      n->negative = false;
      return number_result(Numeric::to_text(*n, n->scale));
    }
    case MethodKind::KeyValue:
      if (!is_json || !item.json().is_object()) return fail(ErrorCode::KeyValueNeedsObject);
      return keyvalue_method(ctx, item);
    case MethodKind::BigInt:
    case MethodKind::Integer:
      if (!number && !string) return fail(ErrorCode::MethodNeedsStringOrNumeric, name);
      return integer_method(item, method.kind);
    case MethodKind::Number:
    case MethodKind::Decimal:
      if (!number && !string) return fail(ErrorCode::MethodNeedsStringOrNumeric, name);
      return eval_number_method(item, name, method.kind == MethodKind::Decimal ? method.precision : std::nullopt,
                                method.scale);
    case MethodKind::String:
      if (!is_json) return one(JsonItem::owned(JsonValue::string(item.datetime().text)));
      if (string) return one(item);
      if (number) return one(JsonItem::owned(JsonValue::string(canonical_or_own(item.json().number_text()))));
      if (item.json().is_bool()) return one(JsonItem::owned(JsonValue::string(item.json().as_bool() ? "true" : "false")));
      return fail(ErrorCode::StringMethodType);
    case MethodKind::Boolean:
      if (!is_json || !(number || string || item.json().is_bool())) return fail(ErrorCode::BooleanMethodType);
      return boolean_method(item);
    case MethodKind::Datetime: return eval_datetime_method(ctx, method.template_text);
    case MethodKind::Date: return eval_datetime_cast(ctx, "date", DatetimeKind::Date, std::nullopt);
    case MethodKind::Time: return eval_datetime_cast(ctx, "time", DatetimeKind::Time, method.precision);
    case MethodKind::TimeTz: return eval_datetime_cast(ctx, "time_tz", DatetimeKind::TimeTz, method.precision);
    case MethodKind::Timestamp: return eval_datetime_cast(ctx, "timestamp", DatetimeKind::Timestamp, method.precision);
    case MethodKind::TimestampTz:
      return eval_datetime_cast(ctx, "timestamp_tz", DatetimeKind::TimestampTz, method.precision);
  }
  return Sequence{};
}

}  // namespace

std::expected<Sequence, Error> eval_item_method(const PathEvalContext& ctx, const Method& method) {
  const JsonItem& item = *ctx.current;
  // Lax mode applies a method to an array's elements, one level down: an
  // element that is itself an array is the method's operand.
  if (!item.is_datetime() && item.json().is_array() && !ctx.strict && method.kind != MethodKind::Type &&
      method.kind != MethodKind::Size) {
    Sequence out;
    for (const JsonValue& e : item.json().as_array()) {
      if (auto polled = poll_cancel(ctx); !polled) return std::unexpected(polled.error());
      const JsonItem element = item.part(e);
      auto r = apply_item_method(ctx.with_current(element), method);
      if (!r) return r;
      for (JsonItem& x : *r) out.push_back(std::move(x));
    }
    return out;
  }
  return apply_item_method(ctx, method);
}

}  // namespace roz::jsonpath

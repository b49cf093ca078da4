#include "sql/stmt/debug_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>

namespace roz::sql {

namespace {

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code_point, 16);
  (void)ec;
  out += "\\u{";
  out.append(digits, end);
  out += '}';
}

bool needs_escape(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK: return true;
    default: return false;
  }
}

// Lays out the shortest round-trip digits that `to_chars` gives in
// scientific form ("1.5e+16", "-1e-05") by the rules of the debug text.
void layout_real(std::string& out, std::string_view scientific) {
  std::string_view s = scientific;
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const bool zero = digits == "0";
  if (!zero && (exponent >= 16 || exponent < -4)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return;
  }
  if (exponent >= 0) {
    const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
    return;
  }
  out += "0.";
  out.append(static_cast<std::size_t>(-exponent - 1), '0');
  out += digits;
}

template <class F>
void append_real(std::string& out, F x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  (void)ec;
  layout_real(out, std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// "([a, b, ...])", each element written by `write`.
template <class T, class W>
void append_list(std::string& out, std::span<const T> items, W&& write) {
  out += "([";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    write(items[i]);
  }
  out += "])";
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else if (needs_escape(c)) {
      append_hex_escape(out, static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
}

void append_debug_real(std::string& out, double x) { append_real(out, x); }
void append_debug_real(std::string& out, float x) { append_real(out, x); }

void append_debug_value(std::string& out, const Value& value) {
  out += value_kind_name(value.kind());
  switch (value.kind()) {
    case ValueKind::Null: return;
    case ValueKind::Integer: out += '(' + std::to_string(value.as_integer()) + ')'; return;
    case ValueKind::Real:
      out += '(';
      append_debug_real(out, value.as_real());
      out += ')';
      return;
    case ValueKind::Text:
    case ValueKind::Json:
      out += '(';
      append_debug_string(out, value.as_text());
      out += ')';
      return;
    case ValueKind::Blob:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
      append_list(out, value.as_bytes(), [&out](std::uint8_t b) { out += std::to_string(b); });
      return;
    case ValueKind::Boolean: out += value.as_boolean() ? "(true)" : "(false)"; return;
    case ValueKind::Time: out += '(' + std::to_string(value.as_time()) + ')'; return;
    case ValueKind::Date: out += '(' + std::to_string(value.as_date()) + ')'; return;
    case ValueKind::Timestamp: out += '(' + std::to_string(value.as_timestamp()) + ')'; return;
    case ValueKind::Interval: {
      const Interval iv = value.as_interval();
      out += " { months: " + std::to_string(iv.months) + ", days: " + std::to_string(iv.days) +
             ", micros: " + std::to_string(iv.micros) + " }";
      return;
    }
    case ValueKind::Array:
      append_list(out, value.as_array(), [&out](const Value& v) { append_debug_value(out, v); });
      return;
    case ValueKind::Vector:
      append_list(out, value.as_vector(), [&out](float x) { append_debug_real(out, x); });
      return;
  }
}

std::string debug_string(const Value& value) {
  std::string out;
  append_debug_value(out, value);
  return out;
}

}  // namespace roz::sql

#include "sql/types/display.h"

#include <charconv>
#include <cmath>

#include "platform/bytes.h"
#include "sql/datetime/civil.h"
#include "sql/fts/tsquery.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_render.h"
#include "sql/json/jsonb.h"

namespace roz::sql {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_padded(std::uint64_t value, std::size_t width, std::string& out) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const auto len = static_cast<std::size_t>(end - buf);
  if (len < width) out.append(width - len, '0');
  out.append(buf, len);
}

std::uint64_t magnitude(std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); }

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kUpperHex[b >> 4]);
    out.push_back(kUpperHex[b & 0x0F]);
  }
}

// HH:MM:SS with at least two hour digits, then .ffffff when not whole.
void append_clock(std::uint64_t micros, std::string& out) {
  const std::uint64_t seconds = micros / 1'000'000;
  append_padded(seconds / 3600, 2, out);
  out.push_back(':');
  append_padded(seconds / 60 % 60, 2, out);
  out.push_back(':');
  append_padded(seconds % 60, 2, out);
  if (micros % 1'000'000 != 0) {
    out.push_back('.');
    append_padded(micros % 1'000'000, 6, out);
  }
}

// The date text without a BC suffix; true when the suffix is due.
bool append_date_body(std::int64_t days, std::string& out) {
  const CivilDate date = civil_from_days(days);
  const bool bc = date.year <= 0;
  append_padded(static_cast<std::uint64_t>(bc ? 1 - date.year : date.year), 4, out);
  out.push_back('-');
  append_padded(date.month, 2, out);
  out.push_back('-');
  append_padded(date.day, 2, out);
  return bc;
}

// The shortest digits that read back as the same float, laid out without an
// exponent: 3.4e38 as 34 and 37 zeros, 1e-7 as 0.0000001.
void append_vector_component(float f, std::string& out) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

void append_quoted_element(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Valid UTF-8 copied; each maximal ill-formed subsequence becomes U+FFFD.
void append_utf8_lossy(std::span<const std::uint8_t> bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    std::size_t k = 1;
    while (need != 0 && k < need && i + k < bytes.size()) {
      const std::uint8_t b = bytes[i + k];
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
      ++k;
    }
    if (need != 0 && k == need) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), k);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
}

SqlError truncated_entry() { return SqlError::invalid_value("truncated tsvector entry"); }

std::expected<void, SqlError> check_cancel(const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
  return {};
}

std::expected<void, SqlError> append_tsvector(std::span<const std::uint8_t> bytes, const CancelFlag* cancel,
                                              std::string& out) {
  if (auto ok = check_cancel(cancel); !ok) return ok;
  if (bytes.empty()) return std::unexpected(SqlError::invalid_value("empty tsvector"));
  if (bytes.size() < 5) return std::unexpected(SqlError::invalid_value("truncated tsvector header"));
  const std::uint32_t count = platform::load_le<std::uint32_t>(bytes.subspan(1));
  std::size_t pos = 5;
  std::uint64_t work = 0;
  const auto step = [&]() -> std::expected<void, SqlError> {
    if (++work % 256 == 0) return check_cancel(cancel);
    return {};
  };
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    if (bytes.size() - pos < 2) return std::unexpected(truncated_entry());
    const std::uint16_t length = platform::load_le<std::uint16_t>(bytes.subspan(pos));
    pos += 2;
    if (bytes.size() - pos < length + 2u) return std::unexpected(truncated_entry());
    const std::span<const std::uint8_t> lexeme = bytes.subspan(pos, length);
    pos += length;
    const std::uint16_t positions = platform::load_le<std::uint16_t>(bytes.subspan(pos));
    pos += 2;
    if (bytes.size() - pos < positions * 2u) return std::unexpected(truncated_entry());
    if (entry > 0) out.push_back(' ');
    std::string text;
    append_utf8_lossy(lexeme, text);
    fts::append_quoted_text(text, out);
    if (auto ok = step(); !ok) return ok;
    for (std::uint16_t i = 0; i < positions; ++i) {
      const std::uint16_t word = platform::load_le<std::uint16_t>(bytes.subspan(pos + i * 2u));
      out.push_back(i == 0 ? ':' : ',');
      format_integer(word & 0x3FFF, out);
      constexpr char kWeights[] = {'\0', 'C', 'B', 'A'};
      if (const char weight = kWeights[word >> 14]; weight != '\0') out.push_back(weight);
      if (auto ok = step(); !ok) return ok;
    }
    pos += positions * 2u;
  }
  return check_cancel(cancel);
}

std::expected<void, SqlError> append_array_text(std::span<const Value> elements, const CancelFlag* cancel,
                                                std::string& out);

// An element of the text conversion of an array: as displayed, except that
// binary kinds report their failures and honour the flag.
std::expected<void, SqlError> append_array_element(const Value& element, const CancelFlag* cancel, std::string& out) {
  switch (element.kind()) {
    case ValueKind::Text: append_quoted_element(element.as_text(), out); return {};
    case ValueKind::Array: return append_array_text(element.as_array(), cancel, out);
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: {
      auto text = value_to_text_cancellable(element, cancel);
      if (!text) return std::unexpected(text.error());
      out += *text;
      return {};
    }
    default: format_value(element, out); return {};
  }
}

std::expected<void, SqlError> append_array_text(std::span<const Value> elements, const CancelFlag* cancel,
                                                std::string& out) {
  out.push_back('{');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (auto ok = check_cancel(cancel); !ok) return ok;
    if (i > 0) out.push_back(',');
    if (auto ok = append_array_element(elements[i], cancel, out); !ok) return ok;
  }
  out.push_back('}');
  return {};
}

void append_array_display(std::span<const Value> elements, std::string& out) {
  out.push_back('{');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(',');
    const Value& e = elements[i];
    if (e.kind() == ValueKind::Text) {
      append_quoted_element(e.as_text(), out);
    } else {
      format_value(e, out);
    }
  }
  out.push_back('}');
}

template <typename F>
std::string to_string_with(F&& f) {
  std::string out;
  f(out);
  return out;
}

}  // namespace

void format_integer(std::int64_t value, std::string& out) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void format_real(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The largest double has 309 integer digits.
  char buf[400];
  if (value == std::trunc(value)) {
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0).ptr;
    out.append(buf, end);
    out += ".0";
    return;
  }
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  out.append(buf, end);
}

void format_time(std::int64_t micros, std::string& out) {
  if (micros == kMaxTimeMicros) {
    out += "24:00:00";
    return;
  }
  if (micros < 0) out.push_back('-');
  append_clock(magnitude(micros), out);
}

void format_date(std::int32_t days, std::string& out) {
  if (days == kDateNegativeInfinity) {
    out += "-infinity";
    return;
  }
  if (days == kDatePositiveInfinity) {
    out += "infinity";
    return;
  }
  if (append_date_body(days, out)) out += " BC";
}

void format_timestamp(std::int64_t micros, std::string& out) {
  if (micros == kTimestampNegativeInfinity) {
    out += "-infinity";
    return;
  }
  if (micros == kTimestampPositiveInfinity) {
    out += "infinity";
    return;
  }
  const bool bc = append_date_body(floor_div(micros, kMicrosPerDay), out);
  out.push_back(' ');
  append_clock(static_cast<std::uint64_t>(floor_mod(micros, kMicrosPerDay)), out);
  if (bc) out += " BC";
}

void format_interval(std::int32_t months, std::int32_t days, std::int64_t micros, std::string& out) {
  if (months == 0 && days == 0 && micros == 0) {
    out += "00:00:00";
    return;
  }
  bool first = true;
  const auto part = [&](std::int64_t n, std::string_view unit) {
    if (!first) out.push_back(' ');
    first = false;
    format_integer(n, out);
    out.push_back(' ');
    out += unit;
    if (n != 1 && n != -1) out.push_back('s');
  };
  if (months >= 12 || months <= -12) part(months / 12, "year");
  if (months % 12 != 0) part(months % 12, "mon");
  if (days != 0) part(days, "day");
  if (micros != 0) {
    if (!first) out.push_back(' ');
    if (micros < 0) out.push_back('-');
    append_clock(magnitude(micros), out);
  }
}

std::string format_integer(std::int64_t value) {
  return to_string_with([&](std::string& out) { format_integer(value, out); });
}
std::string format_real(double value) {
  return to_string_with([&](std::string& out) { format_real(value, out); });
}
std::string format_time(std::int64_t micros) {
  return to_string_with([&](std::string& out) { format_time(micros, out); });
}
std::string format_date(std::int32_t days) {
  return to_string_with([&](std::string& out) { format_date(days, out); });
}
std::string format_timestamp(std::int64_t micros) {
  return to_string_with([&](std::string& out) { format_timestamp(micros, out); });
}
std::string format_interval(std::int32_t months, std::int32_t days, std::int64_t micros) {
  return to_string_with([&](std::string& out) { format_interval(months, days, micros, out); });
}

void format_value(const Value& value, std::string& out) {
  switch (value.kind()) {
    case ValueKind::Null: out += "NULL"; return;
    case ValueKind::Integer: format_integer(value.as_integer(), out); return;
    case ValueKind::Real: format_real(value.as_real(), out); return;
    case ValueKind::Text:
    case ValueKind::Json: out += value.as_text(); return;
    case ValueKind::Blob:
      out += "X'";
      append_hex(value.as_bytes(), out);
      out.push_back('\'');
      return;
    case ValueKind::Boolean: out += value.as_boolean() ? "TRUE" : "FALSE"; return;
    case ValueKind::Time: format_time(value.as_time(), out); return;
    case ValueKind::Date: format_date(value.as_date(), out); return;
    case ValueKind::Timestamp: format_timestamp(value.as_timestamp(), out); return;
    case ValueKind::Interval: {
      const Interval iv = value.as_interval();
      format_interval(iv.months, iv.days, iv.micros, out);
      return;
    }
    case ValueKind::Jsonb: {
      auto text = render_jsonb_text(value.as_bytes());
      out += text ? *text : "<invalid jsonb>";
      return;
    }
    case ValueKind::TsVector: {
      auto text = format_tsvector(value.as_bytes(), nullptr);
      out += text ? *text : "<invalid tsvector>";
      return;
    }
    case ValueKind::TsQuery: {
      auto text = format_tsquery_text(value.as_bytes(), nullptr);
      out += text ? *text : "<invalid tsquery>";
      return;
    }
    case ValueKind::Array: append_array_display(value.as_array(), out); return;
    case ValueKind::Vector: {
      out.push_back('[');
      bool first = true;
      for (float f : value.as_vector()) {
        if (!first) out.push_back(',');
        first = false;
        append_vector_component(f, out);
      }
      out.push_back(']');
      return;
    }
  }
}

std::string format_value(const Value& value) {
  return to_string_with([&](std::string& out) { format_value(value, out); });
}

std::expected<std::string, SqlError> value_to_text(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return std::string();
    case ValueKind::Blob: return to_string_with([&](std::string& out) { append_hex(value.as_bytes(), out); });
    case ValueKind::Jsonb: return render_jsonb_text(value.as_bytes());
    case ValueKind::TsVector: return format_tsvector(value.as_bytes(), nullptr);
    case ValueKind::TsQuery: return format_tsquery_text(value.as_bytes(), nullptr);
    case ValueKind::Array: return format_array_text(value.as_array(), nullptr);
    default: return format_value(value);
  }
}

std::expected<std::string, SqlError> value_to_text_cancellable(const Value& value, const CancelFlag* cancel) {
  if (cancel == nullptr) return value_to_text(value);
  switch (value.kind()) {
    case ValueKind::Jsonb: return render_jsonb_text_cancellable(value.as_bytes(), cancel);
    case ValueKind::TsVector: return format_tsvector(value.as_bytes(), cancel);
    case ValueKind::TsQuery: return format_tsquery_text(value.as_bytes(), cancel);
    case ValueKind::Array: return format_array_text(value.as_array(), cancel);
    default: return value_to_text(value);
  }
}

std::expected<std::string, SqlError> render_jsonb_text(std::span<const std::uint8_t> bytes) {
  auto document = json::lift(json::decode_jsonb_document(bytes));
  if (!document) return std::unexpected(document.error());
  std::string out;
  out.reserve(128);
  json::write_json_compact(*document, out);
  return out;
}

std::expected<std::string, SqlError> render_jsonb_text_cancellable(std::span<const std::uint8_t> bytes,
                                                                   const CancelFlag* cancel) {
  if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
  json::CancelPoll poll(cancel);
  auto document = json::lift(json::decode_jsonb_document(bytes, poll));
  if (!document) return std::unexpected(document.error());
  auto text = json::lift(json::render_json(*document, false, poll));
  if (!text) return text;
  if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
  return text;
}

std::expected<std::string, SqlError> format_tsvector(std::span<const std::uint8_t> bytes, const CancelFlag* cancel) {
  std::string out;
  if (auto ok = append_tsvector(bytes, cancel, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::string, SqlError> format_tsquery_text(std::span<const std::uint8_t> bytes,
                                                         const CancelFlag* cancel) {
  return fts::tsquery_text_cancellable(bytes, cancel);
}

std::expected<std::string, SqlError> format_array_text(std::span<const Value> elements, const CancelFlag* cancel) {
  std::string out;
  if (auto ok = append_array_text(elements, cancel, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace roz::sql

#include "cli/formatter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "cli/text_table.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/json/jsonb.h"
#include "sql/types/display.h"

namespace roz::cli {
namespace {

using sql::Value;
using sql::ValueKind;
using sql::json::JsonValue;

std::optional<std::size_t> terminal_width() {
  if (::isatty(STDOUT_FILENO) != 1) return std::nullopt;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

std::string rows_footer(std::size_t rows) { return "(" + std::to_string(rows) + (rows == 1 ? " row)" : " rows)"); }

std::string render_boxed(const sql::QueryResult& result, const ShellSettings& settings) {
  TextTable table;
  if (settings.headers && !result.columns.empty()) table.header = result.columns;
  table.rows.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const Value& v : row) cells.push_back(cell_text(v, settings.null_display));
    table.rows.push_back(std::move(cells));
  }
  for (std::uint64_t w : settings.widths) table.fixed_widths.push_back(static_cast<std::uint16_t>(w));
  std::string out =
      render_table(table, settings.mode == OutputMode::Box ? kBoxChars : kTableChars, terminal_width());
  out += '\n';
  out += rows_footer(result.rows.size());
  return out;
}

std::string render_csv(const sql::QueryResult& result, const ShellSettings& settings) {
  std::string out;
  if (settings.headers && !result.columns.empty()) {
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_field(result.columns[i]);
    }
    out += '\n';
  }
  for (const auto& row : result.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_field(cell_text(row[i], settings.null_display));
    }
    out += '\n';
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string render_json(const sql::QueryResult& result) {
  sql::json::JsonArray rows;
  rows.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    sql::json::JsonObject object;
    for (std::size_t i = 0; i < row.size(); ++i) {
      object.insert_or_assign(i < result.columns.size() ? result.columns[i] : "?", value_to_json(row[i]));
    }
    rows.push_back(JsonValue::object(std::move(object)));
  }
  std::string out;
  out.reserve(128);
  sql::json::write_json_pretty(JsonValue::array(std::move(rows)), out);
  return out;
}

std::string render_lines(const sql::QueryResult& result, const ShellSettings& settings) {
  std::size_t name_width = 0;
  for (const auto& name : result.columns) name_width = std::max(name_width, name.size());
  std::string out;
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    if (r > 0) out += '\n';
    const auto& row = result.rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string_view name = i < result.columns.size() ? std::string_view(result.columns[i]) : "?";
      out.append(name.size() < name_width ? name_width - name.size() : 0, ' ');
      out += name;
      out += " = ";
      out += cell_text(row[i], settings.null_display);
      out += '\n';
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Stored JSON text embedded as its value when it parses whole (trailing
// white space allowed), else as a string.
JsonValue embedded_json(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
    --end;
  }
  auto parsed = sql::json::parse_json_text(text.substr(0, end));
  return parsed ? std::move(*parsed) : JsonValue::string(std::string(text));
}

template <typename Float>
std::string plain_float(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr);
}

}  // namespace

std::string plain_decimal(double value) { return plain_float(value); }
std::string plain_decimal(float value) { return plain_float(value); }

std::string cell_text(const Value& value, std::string_view null_display) {
  switch (value.kind()) {
    case ValueKind::Null: return std::string(null_display);
    case ValueKind::Integer: return sql::format_integer(value.as_integer());
    case ValueKind::Real: return plain_decimal(value.as_real());
    case ValueKind::Text: return std::string(value.as_text());
    case ValueKind::Boolean: return value.as_boolean() ? "true" : "false";
    case ValueKind::Time: return sql::format_time(value.as_time());
    case ValueKind::Date: return sql::format_date(value.as_date());
    case ValueKind::Timestamp: return sql::format_timestamp(value.as_timestamp());
    case ValueKind::Json: return std::string(value.as_text());
    case ValueKind::Jsonb: {
      auto text = sql::render_jsonb_text(value.as_bytes());
      return text ? std::move(*text) : std::string();
    }
    case ValueKind::TsVector: {
      auto text = sql::format_tsvector(value.as_bytes(), nullptr);
      return text ? std::move(*text) : std::string("<invalid tsvector>");
    }
    case ValueKind::TsQuery: {
      auto text = sql::format_tsquery_text(value.as_bytes(), nullptr);
      return text ? std::move(*text) : std::string("<invalid tsquery>");
    }
    case ValueKind::Blob:
    case ValueKind::Interval:
    case ValueKind::Array:
    case ValueKind::Vector: break;
  }
  return sql::format_value(value);
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string json_number_text(double value) {
  char digits[32];
  // Shortest round-trip digits in exponent form: d[.ddd]e±x.
  const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific).ptr;
  std::string_view text(digits, static_cast<std::size_t>(end - digits));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e_at = text.find('e');
  std::string mantissa;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') mantissa += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  if (exponent >= -5 && exponent <= 15) {
    std::string out = sign;
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += mantissa;
      return out;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (mantissa.size() <= whole) {
      out += mantissa;
      out.append(whole - mantissa.size(), '0');
      out += ".0";
    } else {
      out += mantissa.substr(0, whole);
      out += '.';
      out += mantissa.substr(whole);
    }
    return out;
  }
  std::string out = sign;
  out += mantissa.substr(0, 1);
  if (mantissa.size() > 1) {
    out += '.';
    out += mantissa.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

JsonValue value_to_json(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return JsonValue::null();
    case ValueKind::Integer: return JsonValue::number(std::to_string(value.as_integer()));
    case ValueKind::Real: {
      const double d = value.as_real();
      return std::isfinite(d) ? JsonValue::number(json_number_text(d)) : JsonValue::null();
    }
    case ValueKind::Text: return JsonValue::string(std::string(value.as_text()));
    case ValueKind::Blob: {
      sql::json::JsonObject blob;
      // A blob's text is its bare hexadecimal digits, which cannot fail.
      blob.insert_or_assign("$blob", JsonValue::string(sql::value_to_text(value).value_or("")));
      return JsonValue::object(std::move(blob));
    }
    case ValueKind::Boolean: return JsonValue::boolean(value.as_boolean());
    case ValueKind::Json: return embedded_json(value.as_text());
    case ValueKind::Jsonb: {
      auto document = sql::json::decode_jsonb_document(value.as_bytes());
      return document ? std::move(*document) : JsonValue::null();
    }
    case ValueKind::Array: {
      sql::json::JsonArray elements;
      for (const Value& e : value.as_array()) elements.push_back(value_to_json(e));
      return JsonValue::array(std::move(elements));
    }
    case ValueKind::Vector: {
      sql::json::JsonArray elements;
      for (float f : value.as_vector()) {
        const double d = f;
        elements.push_back(std::isfinite(d) ? JsonValue::number(json_number_text(d)) : JsonValue::null());
      }
      return JsonValue::array(std::move(elements));
    }
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
    case ValueKind::Interval:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: break;
  }
  return JsonValue::string(cell_text(value, ""));
}

std::string render_results(const sql::ExecutionResult& result, const ShellSettings& settings) {
  if (const auto* affected = result.affected()) {
    return settings.changes ? std::to_string(affected->count) + " row(s) affected" : std::string();
  }
  const sql::QueryResult* rows = result.query_result();
  if (rows == nullptr || (rows->columns.empty() && rows->rows.empty())) return {};
  switch (settings.mode) {
    case OutputMode::Box:
    case OutputMode::Table: return render_boxed(*rows, settings);
    case OutputMode::Csv: return render_csv(*rows, settings);
    case OutputMode::Json: return render_json(*rows);
    case OutputMode::Line: return render_lines(*rows, settings);
  }
  return {};
}

}  // namespace roz::cli

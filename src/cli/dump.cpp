#include "cli/dump.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "cli/formatter.h"
#include "sql/parser/keyword.h"
#include "sql/types/display.h"

namespace roz::cli {
namespace {

using sql::Value;
using sql::ValueKind;

std::string quoted_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string literal(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return std::to_string(value.as_integer());
    case ValueKind::Real: return plain_decimal(value.as_real());
    case ValueKind::Text: return quoted_text(value.as_text());
    case ValueKind::Blob: return cell_text(value, "");
    case ValueKind::Boolean: return value.as_boolean() ? "TRUE" : "FALSE";
    case ValueKind::Time: return "TIME '" + sql::format_time(value.as_time()) + "'";
    case ValueKind::Date: return "DATE '" + sql::format_date(value.as_date()) + "'";
    case ValueKind::Timestamp: return "TIMESTAMP '" + sql::format_timestamp(value.as_timestamp()) + "'";
    case ValueKind::Interval: return "INTERVAL '" + sql::format_value(value) + "'";
    case ValueKind::Json: return quoted_text(value.as_text()) + "::json";
    case ValueKind::Jsonb: return quoted_text(cell_text(value, "")) + "::jsonb";
    case ValueKind::TsVector: return quoted_text(cell_text(value, "")) + "::tsvector";
    case ValueKind::TsQuery: return quoted_text(cell_text(value, "")) + "::tsquery";
    case ValueKind::Array: {
      std::string out = "ARRAY[";
      const auto elements = sql_literals(value.as_array());
      for (std::size_t i = 0; i < elements.size(); ++i) out += (i > 0 ? ", " : "") + elements[i];
      return out + "]";
    }
    case ValueKind::Vector: {
      std::string out = "'[";
      const auto components = value.as_vector();
      for (std::size_t i = 0; i < components.size(); ++i) out += (i > 0 ? "," : "") + plain_decimal(components[i]);
      return out + "]'::VECTOR(" + std::to_string(components.size()) + ")";
    }
  }
  return "NULL";
}

// Names the user typed stay as typed when they read as a bare name (the
// engine folds them to the stored lower case); otherwise the stored name is
// written, quoted where it must be.
std::string written_name(const std::string& typed, const sql::TableSchema& table, bool was_typed) {
  if (!was_typed) return quote_identifier(typed);
  const bool bare = !typed.empty() && std::all_of(typed.begin(), typed.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  }) && std::isdigit(static_cast<unsigned char>(typed.front())) == 0 &&
                    !sql::parser::is_reserved(sql::parser::lookup_keyword(typed));
  return bare ? typed : quote_identifier(table.name);
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  const bool bare = !name.empty() && (std::islower(static_cast<unsigned char>(name.front())) != 0 || name.front() == '_') &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                      return std::islower(static_cast<unsigned char>(c)) != 0 ||
                             std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
                    }) &&
                    !sql::parser::is_reserved(sql::parser::lookup_keyword(name));
  if (bare) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> sql_literals(std::span<const Value> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const Value& v : values) out.push_back(literal(v));
  return out;
}

std::expected<bool, std::string> dump_command(sql::Connection& connection, const std::optional<std::string>& table,
                                              Writer& sink) {
  const auto write = [&](const std::string& text) { return sink.write(text); };
  const auto write_error = [] { return std::unexpected(std::string(std::strerror(errno != 0 ? errno : EIO))); };
  std::vector<std::string> names;
  if (table) {
    names.push_back(*table);
  } else if (auto listed = connection.tables()) {
    names = std::move(*listed);
    std::stable_sort(names.begin(), names.end());
  } else {
    if (!write("-- Error: " + listed.error().message() + "\n")) return write_error();
    return false;
  }
  if (!write("BEGIN TRANSACTION;\n")) return write_error();
  bool ok = true;
  for (const std::string& name : names) {
    auto found = connection.table_schema(name);
    if (!found || !*found) {
      if (!write("-- Error: table '" + name + "' not found\n")) return write_error();
      ok = false;
      continue;
    }
    const sql::TableSchema& schema = **found;
    const std::string written = written_name(name, schema, table.has_value());
    const auto& columns = schema.columns();
    std::string create = "CREATE TABLE " + written + " (\n";
    std::string column_list;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) {
        create += ",\n";
        column_list += ", ";
      }
      create += "  " + quote_identifier(columns[i].name) + " " + columns[i].data_type.to_string();
      if (!columns[i].nullable) create += " NOT NULL";
      column_list += quote_identifier(columns[i].name);
    }
    std::string key;
    for (std::uint16_t position : schema.primary_key()) {
      if (position >= columns.size()) continue;
      key += (key.empty() ? "" : ", ") + quote_identifier(columns[position].name);
    }
    if (!key.empty()) create += ",\n  PRIMARY KEY (" + key + ")";
    create += "\n);\n";
    if (!write(create)) return write_error();
    for (const auto& index : schema.indexes) {
      std::string keys;
      for (const auto& part : index.keys) {
        const auto* column = std::get_if<sql::IndexKeyColumn>(&part);
        if (column == nullptr || column->position >= columns.size()) continue;
        keys += (keys.empty() ? "" : ", ") + quote_identifier(columns[column->position].name);
      }
      if (!write(std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX " + quote_identifier(index.name) +
                 " ON " + written + " (" + keys + ");\n")) {
        return write_error();
      }
    }
    auto rows = connection.query("SELECT * FROM " + written + ";");
    if (!rows) {
      if (!write("-- Error dumping " + name + ": " + rows.error().message() + "\n")) return write_error();
      ok = false;
      continue;
    }
    for (const auto& row : rows->rows) {
      std::string values;
      for (const std::string& literal_text : sql_literals(row)) values += (values.empty() ? "" : ", ") + literal_text;
      if (!write("INSERT INTO " + written + " (" + column_list + ") VALUES (" + values + ");\n")) return write_error();
    }
  }
  if (!write("COMMIT;\n")) return write_error();
  return ok;
}

}  // namespace roz::cli

#include "cli/dump.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "cli/formatter.h"
#include "sql/encoding/row_format.h"
#include "sql/executor/query/result_schema.h"
#include "sql/fts/fts_literals.h"
#include "sql/parser/keyword.h"
#include "sql/schema/schema_script.h"
#include "sql/types/ascii_text.h"
#include "sql/types/display.h"

namespace roz::cli {
namespace {

using sql::creation_order;
using sql::derived_order;
using sql::DerivedObject;
using sql::insertable_columns;
using sql::quote_identifier;
using sql::quote_text;
using sql::Value;
using sql::ValueKind;

// Not-a-number and the infinities as casts of the words the engine's cast
// reads (bare words would read as column names), negative zero with its
// sign kept (a bare -0 reads back as the integer 0).
std::string real_literal(double value) {
  if (std::isnan(value)) return "CAST('NaN' AS REAL)";
  if (std::isinf(value)) return value < 0 ? "CAST('-Infinity' AS REAL)" : "CAST('Infinity' AS REAL)";
  if (value == 0 && std::signbit(value)) return "-0.0";
  return plain_decimal(value);
}

std::expected<std::string, sql::SqlError> literal(const Value& value) {
  if (auto storable = sql::check_storable(value); !storable) return std::unexpected(std::move(storable.error()));
  const auto cast = [](std::expected<std::string, sql::SqlError> text,
                       std::string_view type) -> std::expected<std::string, sql::SqlError> {
    if (!text) return text;
    return quote_text(*text) + "::" + std::string(type);
  };
  switch (value.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return std::to_string(value.as_integer());
    case ValueKind::Real: return real_literal(value.as_real());
    case ValueKind::Text: return quote_text(value.as_text());
    case ValueKind::Blob: return cell_text(value, "");
    case ValueKind::Boolean: return value.as_boolean() ? "TRUE" : "FALSE";
    case ValueKind::Time: return "TIME '" + sql::format_time(value.as_time()) + "'";
    case ValueKind::Date: return "DATE '" + sql::format_date(value.as_date()) + "'";
    case ValueKind::Timestamp: return "TIMESTAMP '" + sql::format_timestamp(value.as_timestamp()) + "'";
    case ValueKind::Interval: return "INTERVAL '" + sql::format_value(value) + "'";
    case ValueKind::Json: return quote_text(value.as_text()) + "::json";
    case ValueKind::Jsonb: return cast(sql::render_jsonb_text(value.as_bytes()), "jsonb");
    case ValueKind::TsVector: return cast(sql::fts::format_tsvector_literal(value.as_bytes()), "tsvector");
    case ValueKind::TsQuery: return cast(sql::fts::format_tsquery_literal(value.as_bytes()), "tsquery");
    case ValueKind::Array: {
      auto elements = sql_literals(value.as_array());
      if (!elements) return std::unexpected(std::move(elements.error().error));
      std::string out = "ARRAY[";
      for (std::size_t i = 0; i < elements->size(); ++i) out += (i > 0 ? ", " : "") + (*elements)[i];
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

// A row by its primary key, "(1, 'a')", as the integrity check names it;
// by its place in the table's rows when it has none.
std::string row_name(const sql::TableSchema& table, std::span<const std::size_t> positions,
                     std::span<const Value> row, std::size_t ordinal) {
  std::vector<Value> key;
  for (std::uint16_t column : table.primary_key()) {
    const auto found = std::find(positions.begin(), positions.end(), column);
    if (found == positions.end()) return "number " + std::to_string(ordinal + 1);
    key.push_back(row[static_cast<std::size_t>(found - positions.begin())]);
  }
  auto texts = sql_literals(key);
  if (key.empty() || !texts) return "number " + std::to_string(ordinal + 1);
  std::string out;
  for (const std::string& text : *texts) out += (out.empty() ? "(" : ", ") + text;
  return out + ")";
}

// Names the user typed stay as typed when they read as a bare name (the
// engine folds them to the stored lower case); otherwise the stored name is
// written, quoted where it must be.
std::string written_name(const std::string& typed, const sql::TableSchema& table) {
  const bool bare = !typed.empty() && std::all_of(typed.begin(), typed.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  }) && std::isdigit(static_cast<unsigned char>(typed.front())) == 0 &&
                    !sql::parser::is_reserved(sql::parser::lookup_keyword(typed));
  return bare ? typed : quote_identifier(table.name);
}

// Names the engine keeps for itself (TEMP tables of a connection, index
// and segment trees, constraint indexes): never dumped as user objects.
bool is_hidden_name(std::string_view name) {
  constexpr std::string_view kHidden[] = {"__temp_", "__idx_", "__pk_", "__fk_", "__uq_", "__annseg_"};
  return std::any_of(std::begin(kHidden), std::end(kHidden), [&](std::string_view p) { return name.starts_with(p); });
}

// Rows of a table that refers to itself, each after the rows it refers to,
// so that the INSERTs pass the immediate foreign-key checks. Keys are
// compared as their literals. `positions` are the dumped columns.
std::vector<std::size_t> parents_first(const sql::TableSchema& table, std::span<const std::size_t> positions,
                                       const std::vector<std::vector<std::string>>& literals) {
  std::vector<std::size_t> order(literals.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto slot = [&](std::size_t position) -> std::optional<std::size_t> {
    const auto found = std::find(positions.begin(), positions.end(), position);
    if (found == positions.end()) return std::nullopt;
    return static_cast<std::size_t>(found - positions.begin());
  };
  std::vector<std::vector<std::size_t>> parents(literals.size());
  bool any = false;
  for (const sql::ForeignKeyConstraint& fk : table.foreign_keys) {
    if (!sql::equals_ignoring_ascii_case(fk.foreign_table, table.name)) continue;
    std::vector<std::uint16_t> referred(table.primary_key());
    if (!fk.referred_columns.empty()) {
      auto resolved = table.resolve_column_positions(fk.referred_columns);
      if (!resolved) continue;
      referred = std::move(*resolved);
    }
    std::vector<std::size_t> child_slots;
    std::vector<std::size_t> parent_slots;
    bool usable = referred.size() == fk.columns.size();
    for (std::size_t k = 0; usable && k < fk.columns.size(); ++k) {
      const auto child = slot(fk.columns[k]);
      const auto parent = slot(referred[k]);
      usable = child && parent;
      if (usable) {
        child_slots.push_back(*child);
        parent_slots.push_back(*parent);
      }
    }
    if (!usable) continue;
    const auto key = [&](std::size_t row, const std::vector<std::size_t>& slots) -> std::optional<std::string> {
      std::string out;
      for (std::size_t s : slots) {
        if (literals[row][s] == "NULL") return std::nullopt;
        out += literals[row][s];
        out += '\x1f';
      }
      return out;
    };
    std::map<std::string, std::size_t> rows_by_key;
    for (std::size_t row = 0; row < literals.size(); ++row) {
      if (auto k = key(row, parent_slots)) rows_by_key.emplace(std::move(*k), row);
    }
    for (std::size_t row = 0; row < literals.size(); ++row) {
      const auto k = key(row, child_slots);
      if (!k) continue;
      const auto found = rows_by_key.find(*k);
      if (found != rows_by_key.end() && found->second != row) {
        parents[row].push_back(found->second);
        any = true;
      }
    }
  }
  if (!any) return order;
  // Depth first, without recursion: a chain of parents may be as long as
  // the table.
  order.clear();
  std::vector<std::uint8_t> state(literals.size(), 0);  // 0 new, 1 on the way, 2 written
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  for (std::size_t start = 0; start < literals.size(); ++start) {
    if (state[start] != 0) continue;
    state[start] = 1;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      auto& [row, next] = stack.back();
      if (next < parents[row].size()) {
        const std::size_t parent = parents[row][next++];
        if (state[parent] == 0) {
          state[parent] = 1;
          stack.push_back({parent, 0});
        }
        continue;
      }
      state[row] = 2;
      order.push_back(row);
      stack.pop_back();
    }
  }
  return order;
}

}  // namespace

std::expected<std::vector<std::string>, UnwritableValue> sql_literals(std::span<const Value> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto text = literal(values[i]);
    if (!text) return std::unexpected(UnwritableValue{i, std::move(text.error())});
    out.push_back(std::move(*text));
  }
  return out;
}

namespace {

// A view whose columns share a name was stored by an earlier build; no
// CREATE VIEW restores it, so the dump refuses it, saying how to mend it.
std::optional<std::string> unrestorable_view(const sql::SchemaCache& cache) {
  std::vector<std::string> names;
  for (const auto& [name, view] : cache.views()) {
    if (!is_hidden_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const sql::ViewDef& view = *cache.get_view(name);
    const auto columns = sql::derive_view_columns(view, cache);
    if (!columns) continue;
    std::set<std::string> seen;
    for (const sql::ColumnDef& column : *columns) {
      if (seen.insert(sql::ascii_lower(column.name)).second) continue;
      return "view " + quote_identifier(view.name) + " has more than one column named " +
             quote_identifier(column.name) + ", which a restore cannot create; give its columns distinct names (CREATE OR REPLACE VIEW " +
             quote_identifier(view.name) + " (name, ...) AS ...) and dump again";
    }
  }
  return std::nullopt;
}

// A foreign key whose parent table is gone was stored by an earlier build
// (one that let an ordinary table reference a TEMP table); no CREATE TABLE
// restores it, so the dump refuses it, saying how to mend it.
std::optional<std::string> unrestorable_foreign_key(const sql::SchemaCache& cache,
                                                    std::span<const sql::TableSchema> schemas) {
  std::vector<const sql::TableSchema*> sorted;
  for (const sql::TableSchema& schema : schemas) sorted.push_back(&schema);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const sql::TableSchema* table : sorted) {
    for (const sql::ForeignKeyConstraint& fk : table->foreign_keys) {
      const std::string parent = sql::ascii_lower(fk.foreign_table);
      // The catalog's own tables, not this session's TEMP names: a restore
      // sees none of those.
      if (parent == table->name || (!is_hidden_name(parent) && cache.tables().find(parent) != cache.tables().end())) {
        continue;
      }
      std::string columns;
      for (std::uint16_t position : fk.columns) {
        if (position >= table->columns().size()) continue;
        columns += (columns.empty() ? "" : ", ") + quote_identifier(table->columns()[position].name);
      }
      return "table " + quote_identifier(table->name) + " has a foreign key (" + columns + ") referencing table " +
             quote_identifier(parent) + ", which does not exist, so a restore cannot create " +
             quote_identifier(table->name) + "; create table " + quote_identifier(parent) +
             " with the key it references and dump again";
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> dump_command(sql::Connection& connection, const std::optional<std::string>& table,
                                              Writer& sink, std::string* failure) {
  const auto note = [&](const std::string& text) {
    if (failure != nullptr && failure->empty()) *failure = text;
  };
  const auto write = [&](const std::string& text) {
    if (text.starts_with("-- Error")) note(text.substr(3));
    return sink.write(text);
  };
  const auto write_error = [] { return std::unexpected(std::string(std::strerror(errno != 0 ? errno : EIO))); };
  (void)connection.refresh_schema();  // a failure leaves the cache as the last statement saw it
  const sql::SchemaCache& cache = connection.state().schema;
  std::vector<std::string> names;
  if (table) {
    names.push_back(*table);
  } else if (auto listed = connection.tables()) {
    for (std::string& name : *listed) {
      if (!is_hidden_name(name) && cache.get_matview(name) == nullptr) names.push_back(std::move(name));
    }
    std::stable_sort(names.begin(), names.end());
  } else {
    if (!write("-- Error: " + listed.error().message() + "\n")) return write_error();
    return false;
  }
  if (!table) {
    if (const auto refused = unrestorable_view(cache)) {
      if (!write("-- Error: " + *refused + "\n")) return write_error();
      return false;
    }
  }
  bool ok = true;
  std::vector<sql::TableSchema> schemas;
  std::map<std::string, std::string> written;  // stored name -> name in the script
  for (const std::string& name : names) {
    auto found = connection.table_schema(name);
    if (!found || !*found) {
      if (!write("-- Error: table '" + name + "' not found\n")) return write_error();
      ok = false;
      continue;
    }
    written[(*found)->name] = table ? written_name(name, **found) : quote_identifier((*found)->name);
    schemas.push_back(std::move(**found));
  }
  if (const auto refused = unrestorable_foreign_key(cache, schemas)) {
    if (!write("-- Error: " + *refused + "\n")) return write_error();
    return false;
  }
  if (!write("BEGIN TRANSACTION;\n")) return write_error();
  std::vector<const sql::TableSchema*> listed;
  for (const sql::TableSchema& schema : schemas) listed.push_back(&schema);
  const std::vector<const sql::TableSchema*> ordered = creation_order(listed);

  for (const sql::TableSchema* schema : ordered) {
    if (!write(create_table_sql(*schema, written.at(schema->name)) + ";\n")) return write_error();
  }
  for (const sql::TableSchema* schema : ordered) {
    const std::string& name = written.at(schema->name);
    const std::vector<std::size_t> positions = insertable_columns(*schema);
    std::string column_list;
    for (std::size_t position : positions) {
      column_list += (column_list.empty() ? "" : ", ") + quote_identifier(schema->columns()[position].name);
    }
    auto rows = connection.query("SELECT " + column_list + " FROM " + name + ";");
    if (!rows) {
      // A script that went on to COMMIT would look whole while it lacks
      // these rows; it ends here, and reading it back changes nothing.
      if (!write("-- Error dumping " + name + ": " + rows.error().message() + "\n")) return write_error();
      if (!write("ROLLBACK;\n")) return write_error();
      return false;
    }
    std::vector<std::vector<std::string>> literals;
    literals.reserve(rows->rows.size());
    for (std::size_t r = 0; r < rows->rows.size(); ++r) {
      auto row = sql_literals(rows->rows[r]);
      if (!row) {
        // Written as anything else, the value would come back changed.
        const std::string& column = schema->columns()[positions[row.error().index]].name;
        if (!write("-- Error dumping " + name + ": row " + row_name(*schema, positions, rows->rows[r], r) +
                   ", column " + quote_identifier(column) + ": " + row.error().error.message() + "\n") ||
            !write("ROLLBACK;\n")) {
          return write_error();
        }
        return false;
      }
      literals.push_back(std::move(*row));
    }
    for (std::size_t r : parents_first(*schema, positions, literals)) {
      std::string values;
      for (const std::string& text : literals[r]) values += (values.empty() ? "" : ", ") + text;
      if (!write("INSERT INTO " + name + " (" + column_list + ") VALUES (" + values + ");\n")) return write_error();
    }
  }
  const auto write_indexes = [&](const sql::TableSchema& schema, const std::string& name) {
    for (const sql::IndexDef& index : schema.indexes) {
      if (is_constraint_index(index)) continue;
      if (!write(create_index_sql(schema, index, name) + ";\n")) return false;
    }
    return true;
  };
  for (const sql::TableSchema* schema : ordered) {
    if (!write_indexes(*schema, written.at(schema->name))) return write_error();
  }

  if (!table) {
    std::vector<DerivedObject> derived;
    for (const auto& [name, view] : cache.views()) {
      if (!is_hidden_name(name)) derived.push_back({view.name, view.sql, &view, nullptr});
    }
    for (const auto& [name, matview] : cache.matviews()) {
      if (!is_hidden_name(name)) derived.push_back({matview.name, matview.select_sql, nullptr, &matview});
    }
    std::sort(derived.begin(), derived.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const DerivedObject& object : derived_order(std::move(derived))) {
      if (object.view != nullptr) {
        if (!write(create_view_sql(*object.view) + ";\n")) return write_error();
        continue;
      }
      if (!write(create_matview_sql(*object.matview) + ";\n")) return write_error();
      if (const sql::TableSchema* backing = cache.get_table(object.matview->backing_table)) {
        if (!write_indexes(*backing, quote_identifier(object.name))) return write_error();
      }
    }
  }
  std::vector<const sql::TriggerDef*> triggers;
  for (const auto& [target, list] : cache.triggers()) {
    for (const sql::TriggerDef& trigger : list) {
      const bool wanted = table ? !schemas.empty() && sql::equals_ignoring_ascii_case(trigger.target, schemas[0].name)
                                : !is_hidden_name(trigger.target);
      if (wanted) triggers.push_back(&trigger);
    }
  }
  std::sort(triggers.begin(), triggers.end(), [](const auto* a, const auto* b) {
    return std::tie(a->target, a->name) < std::tie(b->target, b->name);
  });
  for (const sql::TriggerDef* trigger : triggers) {
    if (!write(create_trigger_sql(*trigger) + ";\n")) return write_error();
  }
  for (const sql::TriggerDef* trigger : triggers) {
    if (trigger->enabled) continue;
    if (!write("ALTER TABLE " + quote_identifier(trigger->target) + " DISABLE TRIGGER " +
               quote_identifier(trigger->name) + ";\n")) {
      return write_error();
    }
  }
  if (!write("COMMIT;\n")) return write_error();
  return ok;
}

}  // namespace roz::cli

#include "sql/schema/schema_script.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "sql/parser/keyword.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

std::string joined_columns(const TableSchema& table, std::span<const std::uint16_t> positions) {
  std::string out;
  for (std::uint16_t position : positions) {
    if (position >= table.columns().size()) continue;
    out += (out.empty() ? "" : ", ") + quote_identifier(table.columns()[position].name);
  }
  return out;
}

std::string joined_names(std::span<const std::string> names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + quote_identifier(name);
  return out;
}

std::string_view collation_keyword(Collation collation) {
  switch (collation) {
    case Collation::NoCase: return "NOCASE";
    case Collation::Rtrim: return "RTRIM";
    case Collation::Binary:
    case Collation::IntervalLength: break;
  }
  return "BINARY";
}

std::string_view action_text(ForeignKeyAction action) {
  switch (action) {
    case ForeignKeyAction::NoAction: return "NO ACTION";
    case ForeignKeyAction::Restrict: return "RESTRICT";
    case ForeignKeyAction::Cascade: return "CASCADE";
    case ForeignKeyAction::SetNull: return "SET NULL";
    case ForeignKeyAction::SetDefault: return "SET DEFAULT";
  }
  return "NO ACTION";
}

std::string constraint_prefix(const std::optional<std::string>& name) {
  return name ? "CONSTRAINT " + quote_identifier(*name) + " " : std::string();
}

std::string column_sql(const ColumnDef& column) {
  std::string out = quote_identifier(column.name) + " " + column.data_type.to_string();
  // INTERVAL columns carry their equality rule without a COLLATE clause.
  if (column.collation == Collation::NoCase || column.collation == Collation::Rtrim) {
    out += " COLLATE ";
    out += collation_keyword(column.collation);
  }
  if (!column.nullable) out += " NOT NULL";
  if (column.default_sql) out += " DEFAULT " + *column.default_sql;
  if (column.generated_sql) {
    out += " GENERATED ALWAYS AS (" + *column.generated_sql + ")";
    out += column.generated_kind == GeneratedKind::Virtual ? " VIRTUAL" : " STORED";
  }
  if (column.check_sql) out += " " + constraint_prefix(column.check_name) + "CHECK (" + *column.check_sql + ")";
  return out;
}

std::string foreign_key_sql(const TableSchema& table, const ForeignKeyConstraint& fk) {
  std::string out = constraint_prefix(fk.name) + "FOREIGN KEY (" + joined_columns(table, fk.columns) +
                    ") REFERENCES " + quote_identifier(fk.foreign_table);
  if (!fk.referred_columns.empty()) out += " (" + joined_names(fk.referred_columns) + ")";
  if (fk.on_delete != ForeignKeyAction::NoAction) out += " ON DELETE " + std::string(action_text(fk.on_delete));
  if (fk.on_update != ForeignKeyAction::NoAction) out += " ON UPDATE " + std::string(action_text(fk.on_update));
  if (fk.deferrable) out += fk.initially_deferred ? " DEFERRABLE INITIALLY DEFERRED" : " DEFERRABLE";
  return out;
}

bool has_prefix(std::string_view name, std::string_view prefix) { return name.starts_with(prefix); }

// The words of an SQL text that could name an object: bare words folded to
// lower case and quoted names as written; string literals are skipped.
std::set<std::string> mentioned_names(std::string_view sql) {
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      std::string word;
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c && j + 1 < sql.size() && sql[j + 1] == c) {
          word += c;
          j += 2;
        } else if (sql[j] == c) {
          break;
        } else {
          word += sql[j++];
        }
      }
      if (c == '"') out.insert(word);
      i = j + 1;
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80) {
      std::size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) != 0 || sql[j] == '_' ||
                                sql[j] == '$' || static_cast<unsigned char>(sql[j]) >= 0x80)) {
        ++j;
      }
      out.insert(ascii_lower(sql.substr(i, j - i)));
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

// Kahn's order over names, the smallest ready name first; when only a
// cycle is left, its smallest name goes next.
std::vector<std::string> dependency_order(const std::map<std::string, std::set<std::string>>& needs) {
  std::vector<std::string> out;
  std::set<std::string> done;
  std::set<std::string> left;
  for (const auto& [name, wanted] : needs) left.insert(name);
  while (!left.empty()) {
    auto ready = std::find_if(left.begin(), left.end(), [&](const std::string& name) {
      return std::all_of(needs.at(name).begin(), needs.at(name).end(), [&](const std::string& wanted) {
        return wanted == name || done.contains(wanted) || !needs.contains(wanted);
      });
    });
    if (ready == left.end()) ready = left.begin();
    out.push_back(*ready);
    done.insert(*ready);
    left.erase(ready);
  }
  return out;
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string quote_identifier(std::string_view name) {
  const bool bare = !name.empty() &&
                    (std::islower(static_cast<unsigned char>(name.front())) != 0 || name.front() == '_') &&
                    std::all_of(name.begin(), name.end(),
                                [](char c) {
                                  return std::islower(static_cast<unsigned char>(c)) != 0 ||
                                         std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
                                }) &&
                    !parser::is_reserved(parser::lookup_keyword(name));
  if (bare) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool is_constraint_index(const IndexDef& index) {
  return has_prefix(index.name, "__uq_") || has_prefix(index.name, "__pk_") || has_prefix(index.name, "__fk_");
}

std::vector<std::string> create_table_parts(const TableSchema& table) {
  std::vector<std::string> parts;
  for (const ColumnDef& column : table.columns()) parts.push_back(column_sql(column));
  if (!table.primary_key().empty()) parts.push_back("PRIMARY KEY (" + joined_columns(table, table.primary_key()) + ")");
  for (const IndexDef& index : table.indexes) {
    if (!has_prefix(index.name, "__uq_")) continue;
    parts.push_back("UNIQUE (" + joined_columns(table, index_key_positions(index.keys)) + ")");
  }
  for (const StoredCheckConstraint& check : table.check_constraints) {
    parts.push_back(constraint_prefix(check.name) + "CHECK (" + check.sql + ")");
  }
  for (const ForeignKeyConstraint& fk : table.foreign_keys) parts.push_back(foreign_key_sql(table, fk));
  return parts;
}

std::string create_table_sql(const TableSchema& table, std::string_view written_name) {
  const std::vector<std::string> parts = create_table_parts(table);
  std::string out = "CREATE TABLE " + std::string(written_name) + " (\n";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ",\n  " : "  ") + parts[i];
  out += "\n)";
  if (table.strict) out += " STRICT";
  return out;
}

std::string create_index_sql(const TableSchema& table, const IndexDef& index, std::string_view written_table) {
  std::string out = std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX " + quote_identifier(index.name) +
                    " ON " + std::string(written_table);
  if (index.kind.gin_op_class()) {
    out += " USING GIN";
  } else if (index.kind.fts_config_id()) {
    out += " USING FTS";
  } else if (index.kind.ann_metric()) {
    out += " USING ANN";
  }
  std::string keys;
  for (const IndexKey& key : index.keys) {
    if (!keys.empty()) keys += ", ";
    if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
      if (column->position >= table.columns().size()) continue;
      const ColumnDef& def = table.columns()[column->position];
      keys += quote_identifier(def.name);
      if (column->collation != def.collation) keys += " COLLATE " + std::string(collation_keyword(column->collation));
    } else {
      keys += "(" + std::get<IndexKeyExpression>(key).sql + ")";
    }
  }
  out += " (" + keys + ")";
  if (const auto gin = index.kind.gin_op_class()) {
    out += *gin == GinOpClass::JsonbPathOps ? " WITH (ops = 'jsonb_path_ops')" : " WITH (ops = 'jsonb_ops')";
  } else if (const auto config = index.kind.fts_config_id()) {
    out += *config == IndexKind::kFtsSimple ? " WITH (config = 'simple')" : " WITH (config = 'english')";
  } else if (const auto metric = index.kind.ann_metric()) {
    out += " WITH (metric = ";
    out += *metric == AnnMetric::Cosine ? "'cosine'" : *metric == AnnMetric::Inner ? "'inner'" : "'l2'";
    if (!index.ann_filter_cols.empty()) {
      std::string filters;
      for (std::uint16_t position : index.ann_filter_cols) {
        if (position >= table.columns().size()) continue;
        filters += (filters.empty() ? "" : ",") + table.columns()[position].name;
      }
      out += ", filters = " + quote_text(filters);
    }
    out += ")";
  }
  if (index.predicate_sql) out += " WHERE " + *index.predicate_sql;
  return out;
}

std::string create_view_sql(const ViewDef& view) {
  std::string out = "CREATE VIEW " + quote_identifier(view.name);
  if (!view.column_aliases.empty()) out += " (" + joined_names(view.column_aliases) + ")";
  return out + " AS " + view.sql;
}

std::string create_matview_sql(const MatviewDef& matview) {
  std::string out = "CREATE MATERIALIZED VIEW " + quote_identifier(matview.name) + " AS " + matview.select_sql;
  if (!matview.populated) out += " WITH NO DATA";
  return out;
}

std::string create_trigger_sql(const TriggerDef& trigger) {
  std::string out = "CREATE TRIGGER " + quote_identifier(trigger.name) + " ";
  switch (trigger.timing) {
    case TriggerTiming::Before: out += "BEFORE"; break;
    case TriggerTiming::After: out += "AFTER"; break;
    case TriggerTiming::InsteadOf: out += "INSTEAD OF"; break;
  }
  for (std::size_t i = 0; i < trigger.events.size(); ++i) {
    out += i > 0 ? " OR " : " ";
    const TriggerEvent& event = trigger.events[i];
    if (event.get_if<TriggerEvent::Insert>() != nullptr) {
      out += "INSERT";
    } else if (const auto* update = event.get_if<TriggerEvent::Update>()) {
      out += "UPDATE";
      if (!update->columns.empty()) out += " OF " + joined_names(update->columns);
    } else {
      out += "DELETE";
    }
  }
  out += " ON " + quote_identifier(trigger.target);
  if (trigger.referencing) {
    out += " REFERENCING";
    if (trigger.referencing->old_table_alias) {
      out += " OLD TABLE AS " + quote_identifier(*trigger.referencing->old_table_alias);
    }
    if (trigger.referencing->new_table_alias) {
      out += " NEW TABLE AS " + quote_identifier(*trigger.referencing->new_table_alias);
    }
  }
  out += trigger.granularity == TriggerGranularity::ForEachStatement ? " FOR EACH STATEMENT" : " FOR EACH ROW";
  if (trigger.when_sql) out += " WHEN " + *trigger.when_sql;
  return out + " BEGIN " + trigger.body_sql + "; END";
}

std::vector<std::size_t> insertable_columns(const TableSchema& table) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < table.columns().size(); ++i) {
    if (!table.columns()[i].generated_sql) out.push_back(i);
  }
  return out;
}

std::vector<const TableSchema*> creation_order(std::span<const TableSchema* const> tables) {
  std::map<std::string, std::set<std::string>> needs;
  std::map<std::string, const TableSchema*> by_name;
  for (const TableSchema* table : tables) {
    by_name[table->name] = table;
    auto& wanted = needs[table->name];
    for (const ForeignKeyConstraint& fk : table->foreign_keys) wanted.insert(ascii_lower(fk.foreign_table));
  }
  std::vector<const TableSchema*> out;
  for (const std::string& name : dependency_order(needs)) out.push_back(by_name.at(name));
  return out;
}

std::vector<DerivedObject> derived_order(std::vector<DerivedObject> objects) {
  std::map<std::string, std::set<std::string>> needs;
  std::map<std::string, DerivedObject*> by_name;
  for (DerivedObject& object : objects) by_name[object.name] = &object;
  for (DerivedObject& object : objects) {
    auto& wanted = needs[object.name];
    for (const std::string& word : mentioned_names(object.query)) {
      if (word != object.name && by_name.contains(word)) wanted.insert(word);
    }
  }
  std::vector<DerivedObject> out;
  for (const std::string& name : dependency_order(needs)) out.push_back(std::move(*by_name.at(name)));
  return out;
}

}  // namespace roz::sql

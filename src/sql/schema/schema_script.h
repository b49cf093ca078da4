// The SQL statements that make catalog objects again, as the shell's
// `.dump` writes them and a sync listener makes the tables a pusher sends:
// a table with every column and table constraint, an index with its kind,
// options, keys and predicate, a view, a materialised view and a trigger.
// Each text is built from what the catalog stores (the stored expression
// and query texts are the printer's own, so reading a statement back
// stores the same texts), and names are quoted where they must be.
//
// The indexes a table makes for its own constraints (UNIQUE, the primary
// key's equality index, the foreign-key child index) are written as the
// constraints, never under their hidden names.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema/catalog_objects.h"
#include "sql/schema/table_schema.h"

namespace roz::sql {

// The name as written in SQL: bare when it is a lower-case word that is not
// reserved, else between double quotes with inner quotes doubled.
std::string quote_identifier(std::string_view name);
// The text between single quotes, inner quotes doubled.
std::string quote_text(std::string_view text);

// CREATE TABLE under `written_name` (already quoted as needed), without
// the final ";".
std::string create_table_sql(const TableSchema& table, std::string_view written_name);
// What goes between its parentheses, in order: each column, the primary
// key, the UNIQUE constraints, the CHECKs, the foreign keys.
std::vector<std::string> create_table_parts(const TableSchema& table);

// An index CREATE TABLE makes for a constraint of the table.
bool is_constraint_index(const IndexDef& index);

std::string create_index_sql(const TableSchema& table, const IndexDef& index,
                             std::string_view written_table);
std::string create_view_sql(const ViewDef& view);
std::string create_matview_sql(const MatviewDef& matview);
std::string create_trigger_sql(const TriggerDef& trigger);

// The positions of the columns that INSERT may name (generated columns are
// computed, not stored from a literal).
std::vector<std::size_t> insertable_columns(const TableSchema& table);

// The tables in an order in which each one comes after the tables its
// foreign keys refer to, ties by name; the tables of a cycle, which no
// order satisfies, by name where the cycle is met.
std::vector<const TableSchema*> creation_order(std::span<const TableSchema* const> tables);

// Views and materialised views by name, each after those whose names its
// query mentions; mutual mentions fall back to name order.
struct DerivedObject {
  std::string name;
  std::string query;
  const ViewDef* view = nullptr;
  const MatviewDef* matview = nullptr;
};
std::vector<DerivedObject> derived_order(std::vector<DerivedObject> objects);

}  // namespace roz::sql

// The memory schema: the script of the six fixed tables, their indexes and
// the two sequence seeds, run at every open; the naming rule of the
// per-shape atom tables; and the routines that create and check an atom
// table and its (region_id, id) cursor index.
//
// Files written by one build are read by another, so every statement text
// here is fixed. The script only creates what is missing and seeds a
// sequence only when its row is missing: running it again changes nothing.
// Atom tables are shared by every region of one shape (dimension, metric,
// encryption) and told apart by `region_id`; each one the engine made is
// marked so in memory_meta, so that it stays the engine's when its last
// region goes and a user's table of the same name and columns never is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mem/metric.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"

namespace roz::mem {

extern const std::string_view kSchemaScript;

// "memory_atoms_d{dim}_{metric}" with "_enc" for an encrypted table.
std::string atom_table_name(std::uint16_t dim, Metric metric, bool encrypted);

struct AtomTableShape {
  std::uint16_t dim;
  Metric metric;
};
// The shape of a table name in the canonical encrypted form; any other
// spelling of the same shape is not an atom table.
std::optional<AtomTableShape> parse_encrypted_atom_table_name(std::string_view name);
// The shape and kind of a canonical atom table name, plain or encrypted.
struct AtomTableName {
  AtomTableShape shape;
  bool encrypted;
};
std::optional<AtomTableName> parse_atom_table_name(std::string_view name);

// Whether a table is one the memory engine makes: a table of the script, or
// one of `atom_tables`, the atom tables the region rows name or the engine
// marked as made (`atom_tables_named`, region_row.h). Any other table named
// like an atom table is the user's. Without the region rows (none could be
// read), every table of an atom table's name counts as the engine's.
bool is_memory_table(std::string_view name, const std::optional<std::set<std::string, std::less<>>>& atom_tables);

// Whether a database holds the memory engine: its `memory_meta` and
// `memory_regions` (null when absent) have the definitions the script
// gives them, plain indexes aside. The one test of every reader that must
// tell the engine's tables from a user's (the table listing, sync).
std::expected<bool, sql::SqlError> holds_memory_engine(const sql::TableSchema* meta, const sql::TableSchema* regions);

// The atom tables the engine made: each has the row "atom_table:{name}"
// (value 1) in memory_meta, written with the table and kept while it
// exists, also when no region uses it any more.
Result<std::set<std::string, std::less<>>> marked_atom_tables(sql::Connection& connection);
// The atom table a memory_meta key marks, if it is such a key.
std::optional<std::string_view> atom_table_of_mark(std::string_view key);
// At open: marks the atom tables regions use (`in_use`; those of files
// made before the marks), and drops the marks of tables that are gone.
Status mark_atom_tables(sql::Connection& connection, const std::vector<std::string>& in_use);

// The tables of the script as the script makes them (columns, types, keys),
// learnt once by running it on a scratch in-memory database.
Result<const std::vector<sql::TableSchema>*> script_tables();

// Each table of the script that exists already must have the columns, the
// column types and the keys (primary key, UNIQUE columns and indexes) the
// script gives it, and nothing the engine's writes cannot pass (a column of
// its own that is NOT NULL without a default, a CHECK); `memory_meta` and
// `memory_regions` must be exactly the script's (`holds_memory_engine`). A
// user's table under one of those names is refused, naming it and what
// differs, and asked to be renamed; a memory_regions with every column of
// the schema before per-region erasure but none of its key columns is
// refused as that schema. Run before anything is written, so a refused open
// changes nothing.
Status check_fixed_tables(sql::Connection& connection);

// A table under an atom table's name holds the columns the engine reads
// and writes there, with their types, and `id` as its primary key
// (`every_column`), or at least the columns the open reads there (id and
// region_id, and key_slot and key_gen in an encrypted one); otherwise it is
// someone else's and is refused, naming it and what it lacks, with `remedy`
// appended ("rename or drop it to create this region").
Status check_atom_table(const sql::TableSchema& table, bool every_column, std::string_view remedy);

// Inside the caller's transaction, when one is open. A table made here is
// marked as the engine's in the same transaction; an existing table is used
// only when marked (`marked_atom_tables`): a user's of every atom column is
// still refused by name.
Status ensure_atom_table(sql::Connection& connection, std::uint16_t dim, Metric metric, bool encrypted);
Status ensure_atom_cursor_index(sql::Connection& connection, std::string_view table);

}  // namespace roz::mem

// The memory schema: the script of the six fixed tables, their indexes and
// the two sequence seeds, run at every open; the naming rule of the
// per-shape atom tables; and the routines that create and check an atom
// table and its (region_id, id) cursor index.
//
// Files written by one build are read by another, so every statement text
// here is fixed. The script only creates what is missing and seeds a
// sequence only when its row is missing: running it again changes nothing.
// Atom tables are shared by every region of one shape (dimension, metric,
// encryption) and told apart by `region_id`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mem/metric.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"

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
// one of `atom_tables`, the atom tables the region rows name
// (`atom_tables_named`, region_row.h). A table named like an atom table that
// no region names is the user's. Without the region rows (none could be
// read), every table of an atom table's name counts as the engine's.
bool is_memory_table(std::string_view name, const std::optional<std::set<std::string, std::less<>>>& atom_tables);

// The tables of the script as the script makes them (columns, types, keys),
// learnt once by running it on a scratch in-memory database.
Result<const std::vector<sql::TableSchema>*> script_tables();

// Each table of the script that exists already must have the columns, the
// column types and the keys (primary key, UNIQUE columns) the script gives
// it (a memory_regions with named regions but no `encrypted`, from before
// per-region erasure, passes, for the open's own refusal of it); a user's
// table under one of those names is refused, naming it and what differs,
// and asked to be renamed.
Status check_fixed_tables(sql::Connection& connection);

// A table under an atom table's name holds the columns the engine reads
// and writes there, with their types, and `id` as its primary key
// (`every_column`), or at least the columns the open reads there (id and
// region_id, and key_slot and key_gen in an encrypted one); otherwise it is
// someone else's and is refused, naming it and what it lacks, with `remedy`
// appended ("rename or drop it to create this region").
Status check_atom_table(const sql::TableSchema& table, bool every_column, std::string_view remedy);

// Inside the caller's transaction, when one is open.
Status ensure_atom_table(sql::Connection& connection, std::uint16_t dim, Metric metric, bool encrypted);
Status ensure_atom_cursor_index(sql::Connection& connection, std::string_view table);

}  // namespace roz::mem

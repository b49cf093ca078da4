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
#include <optional>
#include <string>
#include <string_view>

#include "mem/metric.h"
#include "mem/sql_session.h"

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

// Whether a table name is one the memory engine makes: a table of the
// script, or an atom table of any shape, plain or encrypted.
bool is_memory_table(std::string_view name);

// Each table of the script that exists already must have the columns the
// script gives it (a memory_regions with named regions but no `encrypted`,
// from before per-region erasure, passes, for the open's own refusal of it); a user's table under one of those names
// is refused, naming it and a column it lacks, and asked to be renamed.
Status check_fixed_tables(sql::Connection& connection);

// Inside the caller's transaction, when one is open.
Status ensure_atom_table(sql::Connection& connection, std::uint16_t dim, Metric metric, bool encrypted);
Status ensure_atom_cursor_index(sql::Connection& connection, std::string_view table);

}  // namespace roz::mem

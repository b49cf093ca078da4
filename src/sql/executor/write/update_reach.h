// What an UPDATE's changed columns reach beyond the row's own stored value.
//
// A direct row rewrite (range_update.h, the counter patch of upserts) writes
// only the table's B-tree entry. That is the whole change exactly when
// nothing else of the table reads a changed column: no index key (column or
// expression) or partial-index predicate, no CHECK, no foreign key of the
// table and none of another table referring to a changed column, no UPDATE
// trigger that would fire. Every index entry then stays as it is, every
// constraint keeps its verdict (its inputs are unchanged) and no referential
// action or trigger has work. The answer is conservative: generated columns
// count as changed whenever there are any, an expression that holds a
// subquery or names an unknown column reaches everything. An ANN index is
// reached through its vector column, its filter columns and the key (its
// row ids); a change of none of them leaves its cached index and persisted
// segment describing the table.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"

namespace roz::sql {

// The parts the table itself holds: indexes, CHECKs, its own foreign keys.
// `changed` are the assigned columns' positions.
bool update_reaches_table_parts(const TableSchema& table, std::span<const std::size_t> changed);

// Those, and the foreign keys of other tables referring to it and its
// UPDATE triggers; `written_name` is the table as the statement names it (a
// TEMP alias has children of its own).
bool update_reaches_beyond_row(const SchemaCache& schema, const TableSchema& table, std::string_view written_name,
                               std::span<const std::size_t> changed);

}  // namespace roz::sql

// The five information_schema tables: the catalog described in the shape of
// the SQL standard's information schema.
//
//   information_schema.tables             one row per table, view and
//       materialised view (the table that holds a materialised view's rows
//       is listed only as the view), ordered by name
//   information_schema.columns            one row per column of every table
//   information_schema.table_constraints  per table: the primary key
//       ("{t}_pkey"), foreign keys ("{t}_fkey" when unnamed), table CHECKs
//       ("{t}_check"), column CHECKs ("{t}_{column}_check"), unique indexes
//   information_schema.key_column_usage   per table: the primary-key columns,
//       then the columns of each foreign key with what they reference
//   information_schema.triggers           one row per trigger event, with
//       the action order within (table, event, timing, orientation)
//
// Tables are taken in name order, triggers in (table, name) order. Generated
// constraint names are not made unique.
#pragma once

#include <expected>
#include <vector>

#include "sql/schema/catalog_objects.h"
#include "sql/system_tables/system_table.h"

namespace roz::sql {

// Every table's triggers, ordered by target table, then by name (the order
// of the trigger listings).
std::expected<std::vector<const TriggerDef*>, SqlError> triggers_in_order(const SchemaCache& schema,
                                                                          const json::CancelFlag* cancel);

// The five entries, in registration order.
std::vector<SystemTableEntry> information_schema_entries();

}  // namespace roz::sql

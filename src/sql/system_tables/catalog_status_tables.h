// Two listings of the catalog besides information_schema:
//
//   pg_matviews              one row per materialised view, in name order:
//       schema, name, owner ("kestrix"), tablespace (NULL), whether its
//       backing table exists and has an index, whether it is populated,
//       and its defining query
//   kestrix_triggers_status  one row per trigger, in (table, name) order:
//       name, table and the enabled flag that decides whether it fires
#pragma once

#include <vector>

#include "sql/system_tables/system_table.h"

namespace roz::sql {

// kestrix_triggers_status, then pg_matviews (registration order).
std::vector<SystemTableEntry> catalog_status_entries();

}  // namespace roz::sql

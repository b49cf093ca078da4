// The time-zone database as two tables, computed at the moment of the query
// (the system clock, read once per call; the statement clock plays no part):
//
//   pg_timezone_names    every zone name the database lists, in its order,
//       with the zone's UTC offset (an interval of whole seconds) and
//       daylight-saving flag now
//   pg_timezone_abbrevs  every abbreviation in use now, once, with the
//       offset and flag of the first zone in list order that uses it
//
// A name whose zone does not load is left out of both, silently. Neither
// table is sorted; a query that needs an order says ORDER BY.
#pragma once

#include <vector>

#include "sql/system_tables/system_table.h"

namespace roz::sql {

// pg_timezone_names, then pg_timezone_abbrevs (registration order).
std::vector<SystemTableEntry> time_zone_entries();

}  // namespace roz::sql

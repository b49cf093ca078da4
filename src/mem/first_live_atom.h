// The first live atom of a filtered read of one region: the shared body of
// the reads that hand out at most one atom (by id, or the newest of a
// kind). A plaintext region runs the filter with LIMIT 1; an encrypted one
// reads the filter's rows in order and opens only the first whose key is
// still usable, so erased atoms are passed over. The atom found is charged
// to the result read limit and wiped if that refuses it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "mem/engine.h"

namespace roz::mem {

// `where` is the WHERE clause with its ORDER BY; `parameters` binds it
// for the resolved region.
Result<std::optional<AtomHit>> first_live_atom(
    Memory& memory, std::string_view region, std::string_view where,
    const std::function<std::vector<sql::Value>(const RegionHandle&)>& parameters);

}  // namespace roz::mem

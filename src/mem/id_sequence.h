// Id sequences: region ids and atom ids come from the engine's own
// counters, rows "next_region_id" and "next_atom_id" of `memory_meta`,
// each holding the next id not yet handed out.
//
// `allocate_id_range` opens no transaction: it reads and advances the row
// inside the caller's, so the reservation becomes durable with the
// caller's commit and a rollback hands the same ids out again.
#pragma once

#include <cstdint>
#include <string_view>

#include "mem/stored_value.h"
#include "sql/connection/connection.h"

namespace roz::mem {

inline constexpr std::string_view kNextRegionId = "next_region_id";
inline constexpr std::string_view kNextAtomId = "next_atom_id";

// The first id of [first, first + count).
Result<std::int64_t> allocate_id_range(sql::Connection& connection, std::string_view key, std::int64_t count);

}  // namespace roz::mem

// Fetch by ids: the live atoms of a region with the given ids, in the
// order given, with an empty slot for an id that names nothing live there
// (unknown, of another region, expired, or forgotten).
//
// Ids are written into IN lists of at most 4096 per statement; a sealed
// chunk's key records are read in one batch. Duplicate ids are refused
// before anything else, so every requested id owns at most one hit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "mem/atom_hit.h"
#include "mem/engine.h"

namespace roz::mem {

inline constexpr std::size_t kIdChunk = 4096;

using HitsById = std::unordered_map<std::int64_t, AtomHit>;

Status check_unique_ids(std::span<const std::int64_t> ids);
Result<HitsById> fetch_plaintext_rows_by_ids(sql::Connection& connection, std::int64_t region_id,
                                             std::string_view atom_table, std::span<const std::int64_t> ids,
                                             const buffer::SharedCancelToken& token);
Result<HitsById> fetch_sealed_rows_by_ids(core::Database& database, sql::Connection& connection,
                                          std::int64_t region_id, std::string_view atom_table,
                                          const platform::SecretKey& region_key, std::span<const std::int64_t> ids,
                                          const buffer::SharedCancelToken& token);
// Each hit moved out of the map into its id's place.
std::vector<std::optional<AtomHit>> take_hits_in_order(std::span<const std::int64_t> ids, HitsById& hits);

}  // namespace roz::mem

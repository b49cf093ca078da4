// Similarity-edge repair at open: similarity policies and their
// "similar_to" edges can outlive the atoms they name (a forget, a dropped
// region, a crash between writes). Once per engine open, in one
// transaction, this removes the policies whose source atom is gone (with
// their similarity edges and the matching "similar_to" edges), the
// similarity edges of surviving policies whose destination is gone (with
// the matching edge), and similarity-edge rows without a policy. Atoms are
// never touched; a policy whose source exists stays even with no edge.
//
// "Exists" means a row with that id and region in one of the region's atom
// tables (during a re-embed to another shape, the target table counts).
// Policies are read in pages of 256 by ascending source id; existence
// checks send at most 256 ids per IN list. The run holds the span and the
// memory write lock, so no engine writes while it reads and deletes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"

namespace roz::mem {

Status repair_similarity_edges(const std::shared_ptr<core::Database>& database);

// The ids among `ids` that exist in the region; a table missing from the
// catalog fails the query.
Result<std::set<std::int64_t>> existing_atom_ids(sql::Connection& connection, const std::vector<std::string>& tables,
                                                 std::int64_t region_id, std::span<const std::int64_t> ids);

Status apply_similarity_repair(sql::Connection& connection,
                               const std::vector<std::pair<std::int64_t, std::int64_t>>& dangling,
                               const std::set<std::int64_t>& stale_sources);

}  // namespace roz::mem

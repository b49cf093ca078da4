// Re-embed marks: the statements that keep a re-embed's progress in the
// region row's metadata object (five keys written and removed together).
//
// Each runs on the caller's connection inside whatever transaction it has
// open, so a page and its advanced mark commit as one. Writes render the
// object as compact JSON with keys in ascending byte order and keep every
// other key as it is. The two restores do not parse: they only write, and
// run through the uncancelled recovery execution so that a flow stopped by
// its cancel token can still put the old metadata back. Row counts are not
// examined: a region id without a row changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mem/region_row.h"
#include "mem/sql_session.h"

namespace roz::mem {

// The stored metadata with the mark's five keys set; malformed metadata
// (not JSON, or not an object) is refused.
Result<std::string> merge_reembed_mark(const std::optional<std::string>& metadata, const ReembedMark& mark);
Status write_reembed_mark(sql::Connection& connection, std::int64_t region_id, const ReembedMark& mark);
// The row's model id, dimension and metric become the mark's target and
// the mark turns into its repair phase, in one statement.
Status record_reembed_provenance(sql::Connection& connection, std::int64_t region_id, const ReembedMark& mark);
// Puts `old_metadata` back only while the stored mark still equals
// `expected` (compared key by key in SQL).
Status restore_region_metadata_if_marked(sql::Connection& connection, std::int64_t region_id,
                                         const ReembedMark& expected, const std::optional<std::string>& old_metadata);
Status restore_region_metadata(sql::Connection& connection, std::int64_t region_id,
                               const std::optional<std::string>& old_metadata);
// Removes the five keys; an object left empty becomes NULL.
Status clear_reembed_mark(sql::Connection& connection, std::int64_t region_id);

}  // namespace roz::mem

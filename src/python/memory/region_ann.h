// A region's ANN index: how its recall is served now, and persisting the
// index so that a cold open loads it instead of rebuilding it by a scan.
// Engine work (no Python).
//
// A plaintext region's index is the SQL engine's ANN index of its atom
// table's "embedding" column; the region is held while the SQL engine
// reports or persists it. An encrypted region's index is its sealed cache,
// reported only while current; persisting it is the engine's work. With
// `wait` the status is the one after the loads and builds recalls asked
// for (they run first); without, the one now.
#pragma once

#include <optional>
#include <string_view>

#include "mem/engine.h"
#include "python/sql/sql_session.h"

namespace roz::python {

mem::Result<std::optional<AnnCacheStatus>> region_ann_cache_status(mem::Memory& memory, std::string_view region,
                                                                   bool wait);
mem::Result<AnnSegmentManifest> persist_region_ann_index(mem::Memory& memory, std::string_view region);

}  // namespace roz::python

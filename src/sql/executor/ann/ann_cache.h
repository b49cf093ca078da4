// The ANN cache: built or loaded ANN indexes kept in the database's shared
// registry, one `AnnCacheEntry` per table, VECTOR column and metric under
// the key "ann:{table}:{column}:{metric}", shared by every connection.
//
// An entry carries the generation of the data it holds (the snapshot's
// generation when it was built or loaded, the commit's when persistence
// made it, or the largest generation when the snapshot may not use the
// cache). It answers a query only when its identity equals the query's
// (filter columns and their collations, build settings, dimension, metric),
// its generation is not above the snapshot's, and the connection's commit
// bookkeeping says no change since then escaped it (nothing pending or
// failed for the table, no invalidating commit after it, appends only
// above its largest row id). A stale entry is removed at lookup; a snapshot
// older than the entry builds its own and leaves it. Publishing keeps one
// entry for equal identities and generations (a fresh one over one that
// deletes took rows out of) and never replaces a newer one. The registry lock is held only inside these operations; loading,
// building and searching run outside it, on entries shared by reference.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/shared_state.h"
#include "sql/executor/ann/ann_cache_entry.h"
#include "sql/executor/ann/ann_index_entry.h"
#include "sql/executor/ann/ann_segment_store.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

using SharedAnnEntry = std::shared_ptr<const AnnCacheEntry>;

std::string ann_cache_key(std::string_view table, const AnnTarget& target);

// The entry's searchable index.
const AnnSearchIndex& ann_search_index(const AnnCacheEntry& entry);

// The generation an index obtained in this snapshot carries.
std::uint64_t ann_snapshot_generation(const txn::ReadTxn& txn);

// A usable cached entry, or null.
std::expected<SharedAnnEntry, SqlError> lookup_ann_entry(const txn::ReadTxn& txn, core::SharedStateRegistry* registry,
                                                         const std::string& key, std::string_view table,
                                                         const AnnIdentity& identity);

// The entry to use: `entry`, or an equal one already cached. `cacheable`
// false (the snapshot may not use the cache) returns `entry` unpublished.
std::expected<SharedAnnEntry, SqlError> publish_ann_entry(bool cacheable, core::SharedStateRegistry* registry,
                                                          const std::string& key, std::string_view table,
                                                          SharedAnnEntry entry);

// The persistence form: published unless the bookkeeping no longer allows
// it or a newer entry is cached; replaces any other.
void publish_persisted_ann_entry(core::SharedStateRegistry* registry, const std::string& key, std::string_view table,
                                 SharedAnnEntry entry);

void remove_ann_entry(core::SharedStateRegistry* registry, const std::string& key);

SharedAnnEntry make_ann_entry(std::shared_ptr<const AnnSearchIndex> index, AnnIndexSource source,
                              std::uint64_t generation);

}  // namespace roz::sql

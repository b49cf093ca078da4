#include "sql/executor/ann/ann_cache.h"

#include <limits>
#include <shared_mutex>

#include "sql/executor/ann/ann_bookkeeping.h"
#include "sql/executor/exec_support.h"

namespace roz::sql {
namespace {

SqlError type_mismatch(const std::string& key) {
  return SqlError::invalid_value("ANN cache type mismatch for " + key);
}

// The entry under the key; an error when the key holds another type.
std::expected<SharedAnnEntry, SqlError> cached(const LockedRegistry& locked, const std::string& key) {
  auto found = locked.find<const AnnCacheEntry>(key);
  if (!found && locked.use_count(key) > 0) return std::unexpected(type_mismatch(key));
  return SharedAnnEntry(std::move(found));
}

bool holds_removed_rows(const AnnCacheEntry& entry) {
  std::shared_lock edits(entry.index->edits);
  return entry.index->index.removed_count() != 0;
}

// A cached entry: judged by every append since it was cached.
bool current(const LockedRegistry& locked, std::string_view table, const AnnCacheEntry& entry) {
  return ann_cached_index_serves(locked, table, entry.build_generation);
}

// An entry about to be cached: judged by the history since its snapshot.
bool publishable(const LockedRegistry& locked, std::string_view table, const AnnCacheEntry& entry) {
  return ann_index_usable(locked, table, entry.build_generation, entry.max_covered_key);
}

}  // namespace

std::string ann_cache_key(std::string_view table, const AnnTarget& target) {
  return sql::ann_cache_key(table, target.column, static_cast<AnnMetric>(target.metric));
}

const AnnSearchIndex& ann_search_index(const AnnCacheEntry& entry) {
  return *entry.index;
}

std::uint64_t ann_snapshot_generation(const txn::ReadTxn& txn) {
  return txn.overlay() != nullptr ? std::numeric_limits<std::uint64_t>::max() : txn.generation();
}

std::expected<SharedAnnEntry, SqlError> lookup_ann_entry(const txn::ReadTxn& txn, core::SharedStateRegistry* registry,
                                                         const std::string& key, std::string_view table,
                                                         const AnnIdentity& identity) {
  if (txn.overlay() != nullptr || registry == nullptr) return SharedAnnEntry();
  auto locked = registry->lock();
  if (locked.find<const AnnPendingList>(ann_pending_key(table)) ||
      locked.find<const AnnFailedCommitMark>(ann_failed_commit_key(table))) {
    return SharedAnnEntry();
  }
  ROZ_EX_TRY(entry, cached(locked, key));
  if (!entry || entry->build_generation > txn.generation()) return SharedAnnEntry();
  if (ann_search_index(*entry).identity != identity || !current(locked, table, *entry)) {
    locked.erase(key);
    return SharedAnnEntry();
  }
  return entry;
}

std::expected<SharedAnnEntry, SqlError> publish_ann_entry(bool cacheable, core::SharedStateRegistry* registry,
                                                          const std::string& key, std::string_view table,
                                                          SharedAnnEntry entry) {
  if (!cacheable || registry == nullptr) return entry;
  auto locked = registry->lock();
  if (!publishable(locked, table, *entry)) return entry;
  ROZ_EX_TRY(existing, cached(locked, key));
  if (existing) {
    // Of two equal entries the one holding no removed rows stays.
    if (ann_search_index(*existing).identity == ann_search_index(*entry).identity &&
        existing->build_generation == entry->build_generation && current(locked, table, *existing) &&
        !holds_removed_rows(*existing)) {
      return existing;
    }
    if (existing->build_generation > entry->build_generation) return entry;
  }
  locked.put(key, entry);
  return entry;
}

void publish_persisted_ann_entry(core::SharedStateRegistry* registry, const std::string& key, std::string_view table,
                                 SharedAnnEntry entry) {
  if (registry == nullptr) return;
  auto locked = registry->lock();
  if (!publishable(locked, table, *entry)) return;
  if (auto existing = locked.find<const AnnCacheEntry>(key);
      existing && existing->build_generation > entry->build_generation) {
    return;
  }
  locked.put(key, std::move(entry));
}

void remove_ann_entry(core::SharedStateRegistry* registry, const std::string& key) {
  if (registry != nullptr) registry->lock().erase(key);
}

SharedAnnEntry make_ann_entry(std::shared_ptr<const AnnSearchIndex> index, AnnIndexSource source,
                              std::uint64_t generation) {
  auto entry = std::make_shared<AnnCacheEntry>();
  entry->build_generation = generation;
  entry->dml_generation = generation;
  entry->max_covered_key = index->max_key;
  if (source.loaded) {
    entry->source = AnnCacheEntry::Loaded{source.segment_b3};
  } else {
    entry->source = AnnCacheEntry::Built{std::move(source.refusal)};
  }
  entry->index = std::move(index);
  return entry;
}

}  // namespace roz::sql

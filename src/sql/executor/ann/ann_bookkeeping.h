// ANN bookkeeping: what every connection of a database knows about whether
// the cached ANN indexes of a table (ann_cache_entry.h) still describe it,
// and the commit that keeps it current.
//
// Four registry entries per table (name lower-cased in the key) carry it:
// "ann_pending:{}" the write transactions whose commit changing the table is
// in flight, "ann_failed_commit:{}" the highest id of a transaction whose
// commit changing it failed, "ann_dml_gen:{}" the highest commit generation
// that changed it other than by absorbable appends, and
// "ann_append_history:{}" the commits that only appended to it, with the
// smallest key each appended (at most 256, older ones folded into a floor).
// Every stored object is immutable: an update stores a new one, so a reader
// holding the old one sees a consistent value. An entry of another type
// under one of these keys counts as absent.
//
// A cached index built at generation G covering keys up to M may serve a
// query on the table only when nothing is pending or failed, the DML
// generation is not above G, and no appending commit after G added a key at
// or below M (or any key when M is negative); it then absorbs the appended
// keys above M itself. The history judges an index once, when it is cached;
// each appending commit after that judges the cached indexes by its own
// keys, and evicts them on a conflict, so an index serves however many
// appends above its keys follow it. A build in flight pins the history's
// entries after its snapshot against folding (AnnBuildPin).
//
// The commit (`commit_with_ann_bookkeeping`) marks the tables the
// transaction changed as pending, commits, and then either advances their
// DML generation (evicting their cached indexes), records the appends, or,
// when the commit failed, marks them failed; the registry lock is never held
// across the commit itself. Every write transaction the SQL layer commits
// goes through it, after the deferred foreign-key checks.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shared_state.h"
#include "io/storage_error.h"
#include "sql/schema/schema_cache.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct AnnPendingList {
  std::vector<std::uint64_t> txn_ids;  // no duplicates
};
struct AnnFailedCommitMark {
  std::uint64_t txn_id = 0;
};
struct AnnDmlGeneration {
  std::uint64_t generation = 0;
};
struct AnnAppendHistory {
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    std::uint64_t generation = 0;
    std::int64_t min_key = 0;
  };
  bool has_floor = false;
  std::int64_t floor_min_key = 0;
  std::deque<Entry> entries;  // ascending generation
  std::uint64_t floor_max_generation = 0;
};

std::string ann_pending_key(std::string_view table);
std::string ann_failed_commit_key(std::string_view table);
std::string ann_dml_gen_key(std::string_view table);
std::string ann_append_history_key(std::string_view table);

// The registry operations; each takes the registry's lock held by the caller.
using LockedRegistry = core::SharedStateRegistry::Locked;
void mark_ann_pending(LockedRegistry& registry, std::string_view table, std::uint64_t txn_id);
void clear_ann_pending(LockedRegistry& registry, std::string_view table, std::uint64_t txn_id);
void evict_ann_cache_entries(LockedRegistry& registry, std::string_view table);
void bump_ann_dml_generation(LockedRegistry& registry, std::string_view table, std::uint64_t generation);
void record_ann_failed_commit(LockedRegistry& registry, std::uint64_t txn_id, std::string_view table);
bool clear_ann_failed_commit_if_older(LockedRegistry& registry, std::string_view table, std::uint64_t txn_id);
std::optional<std::uint64_t> ann_dml_generation(const LockedRegistry& registry, std::string_view table);

// Whether the append history leaves an index built at `build_generation`
// covering keys up to `max_key` usable.
bool ann_history_conflicts(const AnnAppendHistory& history, std::uint64_t build_generation, std::int64_t max_key);
// The whole usability rule for an index of `table` about to be cached.
bool ann_index_usable(const LockedRegistry& registry, std::string_view table, std::uint64_t build_generation,
                      std::int64_t max_key);
// The rule for an index already cached: the appends since it was cached
// were judged against it as they came, and evicted it if they conflicted.
bool ann_cached_index_serves(const LockedRegistry& registry, std::string_view table, std::uint64_t build_generation);

// The snapshot generations of the builds of a table in flight; while one is
// held the history keeps the entries after it unfolded, so the build is
// judged on them exactly however long it takes.
struct AnnBuildPins {
  std::vector<std::uint64_t> generations;
};
std::string ann_build_pin_key(std::string_view table);
// Holds a pin at `generation` (taken before the build's snapshot) for as
// long as it lives.
class AnnBuildPin {
 public:
  AnnBuildPin(core::SharedStateRegistry& registry, std::string table, std::uint64_t generation);
  ~AnnBuildPin();
  AnnBuildPin(const AnnBuildPin&) = delete;
  AnnBuildPin& operator=(const AnnBuildPin&) = delete;

 private:
  core::SharedStateRegistry* registry_;
  std::string key_;
  std::uint64_t generation_;
};

// Commits `txn` (consumed) and keeps the entries of the tables the schema
// cache's trackers name; returns the commit generation or the commit error.
std::expected<std::uint64_t, io::StorageError> commit_with_ann_bookkeeping(txn::WriteTxn txn, SchemaCache& schema);

}  // namespace roz::sql

#include "sql/executor/ann/ann_bookkeeping.h"

#include <algorithm>
#include <memory>
#include <new>

#include "sql/executor/ann/ann_cache_entry.h"
#include "sql/executor/ann/ann_index_entry.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

std::string keyed(std::string_view prefix, std::string_view table) {
  std::string key(prefix);
  key += ascii_lower(table);
  return key;
}

std::vector<std::string> names_of(const NameSet& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string_view ann_metric_key_name(AnnMetric metric) {
  switch (metric) {
    case AnnMetric::L2: return "l2";
    case AnnMetric::Inner: return "inner";
    case AnnMetric::Cosine: return "cosine";
  }
  return "l2";
}

std::string ann_cache_prefix(std::string_view table) { return keyed("ann:", table) + ":"; }

std::string ann_cache_key(std::string_view table, std::size_t column, AnnMetric metric) {
  return ann_cache_prefix(table) + std::to_string(column) + ":" + std::string(ann_metric_key_name(metric));
}

std::string ann_pending_key(std::string_view table) { return keyed("ann_pending:", table); }
std::string ann_failed_commit_key(std::string_view table) { return keyed("ann_failed_commit:", table); }
// Callers pass the name already lower-cased; it is used as given.
std::string ann_dml_gen_key(std::string_view table) { return "ann_dml_gen:" + std::string(table); }
std::string ann_append_history_key(std::string_view table) { return keyed("ann_append_history:", table); }

void mark_ann_pending(LockedRegistry& registry, std::string_view table, std::uint64_t txn_id) {
  const std::string key = ann_pending_key(table);
  auto current = registry.find<const AnnPendingList>(key);
  if (current && std::ranges::find(current->txn_ids, txn_id) != current->txn_ids.end()) return;
  auto next = std::make_shared<AnnPendingList>(current ? *current : AnnPendingList{});
  next->txn_ids.push_back(txn_id);
  registry.put(key, std::shared_ptr<const AnnPendingList>(std::move(next)));
}

void clear_ann_pending(LockedRegistry& registry, std::string_view table, std::uint64_t txn_id) {
  const std::string key = ann_pending_key(table);
  auto current = registry.find<const AnnPendingList>(key);
  if (!current) return;
  auto next = std::make_shared<AnnPendingList>(*current);
  std::erase(next->txn_ids, txn_id);
  if (next->txn_ids.empty()) {
    registry.erase(key);
  } else {
    registry.put(key, std::shared_ptr<const AnnPendingList>(std::move(next)));
  }
}

void evict_ann_cache_entries(LockedRegistry& registry, std::string_view table) {
  registry.erase_prefix(ann_cache_prefix(table));
}

std::optional<std::uint64_t> ann_dml_generation(const LockedRegistry& registry, std::string_view table) {
  auto found = registry.find<const AnnDmlGeneration>(ann_dml_gen_key(table));
  if (!found) return std::nullopt;
  return found->generation;
}

void bump_ann_dml_generation(LockedRegistry& registry, std::string_view table, std::uint64_t generation) {
  evict_ann_cache_entries(registry, table);
  const std::uint64_t stored = ann_dml_generation(registry, table).value_or(0);
  registry.put(ann_dml_gen_key(table),
               std::make_shared<const AnnDmlGeneration>(AnnDmlGeneration{std::max(stored, generation)}));
}

void record_ann_failed_commit(LockedRegistry& registry, std::uint64_t txn_id, std::string_view table) {
  evict_ann_cache_entries(registry, table);
  const std::string key = ann_failed_commit_key(table);
  auto current = registry.find<const AnnFailedCommitMark>(key);
  const std::uint64_t mark = current ? std::max(current->txn_id, txn_id) : txn_id;
  registry.put(key, std::make_shared<const AnnFailedCommitMark>(AnnFailedCommitMark{mark}));
  clear_ann_pending(registry, table, txn_id);
}

bool clear_ann_failed_commit_if_older(LockedRegistry& registry, std::string_view table, std::uint64_t txn_id) {
  const std::string key = ann_failed_commit_key(table);
  auto current = registry.find<const AnnFailedCommitMark>(key);
  if (!current || current->txn_id >= txn_id) return false;
  registry.erase(key);
  return true;
}

bool ann_history_conflicts(const AnnAppendHistory& history, std::uint64_t build_generation, std::int64_t max_key) {
  if (build_generation < history.floor_max_generation &&
      (!history.has_floor || max_key < 0 || history.floor_min_key <= max_key)) {
    return true;
  }
  for (const auto& entry : history.entries) {
    if (entry.generation > build_generation && (max_key < 0 || entry.min_key <= max_key)) return true;
  }
  return false;
}

bool ann_cached_index_serves(const LockedRegistry& registry, std::string_view table, std::uint64_t build_generation) {
  if (registry.find<const AnnPendingList>(ann_pending_key(table))) return false;
  if (registry.find<const AnnFailedCommitMark>(ann_failed_commit_key(table))) return false;
  return ann_dml_generation(registry, ascii_lower(table)).value_or(0) <= build_generation;
}

bool ann_index_usable(const LockedRegistry& registry, std::string_view table, std::uint64_t build_generation,
                      std::int64_t max_key) {
  if (!ann_cached_index_serves(registry, table, build_generation)) return false;
  auto history = registry.find<const AnnAppendHistory>(ann_append_history_key(table));
  return !history || !ann_history_conflicts(*history, build_generation, max_key);
}

std::string ann_build_pin_key(std::string_view table) { return keyed("ann_build_pin:", table); }

AnnBuildPin::AnnBuildPin(core::SharedStateRegistry& registry, std::string table, std::uint64_t generation)
    : registry_(&registry), key_(ann_build_pin_key(table)), generation_(generation) {
  auto locked = registry_->lock();
  auto pins = locked.find<const AnnBuildPins>(key_);
  auto next = std::make_shared<AnnBuildPins>(pins ? *pins : AnnBuildPins{});
  next->generations.push_back(generation_);
  locked.put(key_, std::shared_ptr<const AnnBuildPins>(std::move(next)));
}

AnnBuildPin::~AnnBuildPin() {
  auto locked = registry_->lock();
  auto pins = locked.find<const AnnBuildPins>(key_);
  if (!pins) return;
  auto next = std::make_shared<AnnBuildPins>(*pins);
  if (const auto it = std::ranges::find(next->generations, generation_); it != next->generations.end()) {
    next->generations.erase(it);
  }
  if (next->generations.empty()) {
    locked.erase(key_);
  } else {
    locked.put(key_, std::shared_ptr<const AnnBuildPins>(std::move(next)));
  }
}

namespace {

// An appending commit of one table: recorded in its history, or treated as
// a change when the table carries a failed-commit mark from before.
void record_append(LockedRegistry& registry, const std::string& table, std::int64_t min_key,
                   std::uint64_t generation, std::uint64_t txn_id) {
  if (clear_ann_failed_commit_if_older(registry, table, txn_id)) {
    bump_ann_dml_generation(registry, table, generation);
    clear_ann_pending(registry, table, txn_id);
    return;
  }
  const std::string key = ann_append_history_key(table);
  auto current = registry.find<const AnnAppendHistory>(key);
  auto history = std::make_shared<AnnAppendHistory>(current ? *current : AnnAppendHistory{});
  auto same = std::ranges::find_if(history->entries, [&](const auto& e) { return e.generation == generation; });
  if (same != history->entries.end()) {
    same->min_key = std::min(same->min_key, min_key);
  } else {
    auto later = std::ranges::find_if(history->entries, [&](const auto& e) { return e.generation > generation; });
    history->entries.insert(later, AnnAppendHistory::Entry{generation, min_key});
  }
  // An index built from a snapshot at the pin's generation or later is yet
  // to be judged by the entries after it: those stay unfolded.
  std::optional<std::uint64_t> pinned;
  if (auto pins = registry.find<const AnnBuildPins>(ann_build_pin_key(table)); pins && !pins->generations.empty()) {
    pinned = *std::ranges::min_element(pins->generations);
  }
  while (history->entries.size() > AnnAppendHistory::kMaxEntries &&
         !(pinned && history->entries.front().generation > *pinned)) {
    const auto oldest = history->entries.front();
    history->entries.pop_front();
    history->floor_max_generation = std::max(history->floor_max_generation, oldest.generation);
    history->floor_min_key = history->has_floor ? std::min(history->floor_min_key, oldest.min_key) : oldest.min_key;
    history->has_floor = true;
  }
  // The cached indexes were judged against every append before this one as
  // it came (or when they were published), so this one alone decides.
  bool conflict = false;
  registry.for_each_prefix<AnnCacheEntry>(ann_cache_prefix(table), [&](std::string_view, const AnnCacheEntry& e) {
    conflict = e.build_generation < generation && (e.max_covered_key < 0 || min_key <= e.max_covered_key);
    return !conflict;
  });
  registry.put(key, std::shared_ptr<const AnnAppendHistory>(std::move(history)));
  if (conflict) bump_ann_dml_generation(registry, table, generation);
  clear_ann_pending(registry, table, txn_id);
}

}  // namespace

namespace {

// Whether the entry could serve but for the pending mark of `txn_id`, the
// commit now being kept.
bool usable_beside(const LockedRegistry& registry, std::string_view table, const AnnCacheEntry& entry,
                   std::uint64_t txn_id) {
  if (auto pending = registry.find<const AnnPendingList>(ann_pending_key(table));
      pending && std::ranges::any_of(pending->txn_ids, [&](std::uint64_t id) { return id != txn_id; })) {
    return false;
  }
  if (registry.find<const AnnFailedCommitMark>(ann_failed_commit_key(table))) return false;
  return ann_dml_generation(registry, table).value_or(0) <= entry.build_generation;
}

// The cached indexes of a table whose only changes in the commit of
// `generation` were deleting rows and appending some from `appended_from`
// on: those that could serve before it and cover no appended key lose the
// rows in place (no search of a snapshot at or after the commit can reach
// them meanwhile, the table being pending) and are kept as of the commit,
// the appended rows in their tail; the others go with the bump.
void keep_past_deletes(core::SharedStateRegistry& registry, const std::string& table,
                       std::span<const std::int64_t> keys, std::optional<std::int64_t> appended_from,
                       std::uint64_t generation, std::uint64_t txn_id) {
  std::vector<std::pair<std::string, std::shared_ptr<const AnnCacheEntry>>> kept;
  {
    auto locked = registry.lock();
    locked.for_each_prefix<AnnCacheEntry>(ann_cache_prefix(table), [&](std::string_view key, const AnnCacheEntry& e) {
      const bool covers_appended = appended_from && (e.max_covered_key < 0 || *appended_from <= e.max_covered_key);
      if (!covers_appended && usable_beside(locked, table, e, txn_id)) {
        kept.emplace_back(std::string(key), locked.find<const AnnCacheEntry>(std::string(key)));
      }
      return true;
    });
  }
  for (auto& [key, entry] : kept) {
    if (entry) remove_ann_rows(*entry->index, keys, generation);
  }
  auto locked = registry.lock();
  clear_ann_failed_commit_if_older(locked, table, txn_id);
  bump_ann_dml_generation(locked, table, generation);
  for (auto& [key, entry] : kept) {
    if (!entry) continue;
    auto moved = std::make_shared<AnnCacheEntry>(*entry);
    moved->build_generation = generation;
    moved->dml_generation = generation;
    locked.put(key, std::shared_ptr<const AnnCacheEntry>(std::move(moved)));
  }
  clear_ann_pending(locked, table, txn_id);
}

}  // namespace

std::expected<std::uint64_t, io::StorageError> commit_with_ann_bookkeeping(txn::WriteTxn txn, SchemaCache& schema) {
  if (schema.dirty_tables().empty() && schema.appended_tables().empty() && schema.deleted_keys().empty()) {
    return txn::WriteTxn::commit(std::move(txn));
  }
  TableChangeSets changes = schema.save_name_sets();
  schema.restore_name_sets({});
  struct Deleted {
    std::string table;
    std::vector<std::int64_t> keys;
    std::optional<std::int64_t> appended_from;
    bool operator<(const Deleted& other) const { return table < other.table; }
  };
  std::vector<Deleted> deleted;
  for (auto& [table, keys] : changes.deleted) {
    if (changes.dirty.contains(table)) continue;
    std::optional<std::int64_t> appended_from;
    if (auto it = changes.appended.find(table); it != changes.appended.end()) {
      appended_from = it->second;
      changes.appended.erase(it);
    }
    deleted.push_back({table, std::move(keys), appended_from});
  }
  std::sort(deleted.begin(), deleted.end());
  const std::vector<std::string> dirty = names_of(changes.dirty);
  std::vector<std::pair<std::string, std::int64_t>> appended;
  for (const auto& [table, key] : changes.appended) {
    if (!changes.dirty.contains(table)) appended.emplace_back(table, key);
  }
  std::sort(appended.begin(), appended.end());
  const std::uint64_t id = txn.txn_id();
  if (!schema.shared_state()) return txn::WriteTxn::commit(std::move(txn));
  core::SharedStateRegistry& registry = *schema.shared_state();
  const auto record_failure = [&] {
    auto locked = registry.lock();
    for (const auto& table : dirty) record_ann_failed_commit(locked, id, table);
    for (const auto& [table, key] : appended) record_ann_failed_commit(locked, id, table);
    for (const Deleted& d : deleted) record_ann_failed_commit(locked, id, d.table);
  };
  std::expected<std::uint64_t, io::StorageError> committed;
  try {
    {
      auto locked = registry.lock();
      for (const auto& table : dirty) mark_ann_pending(locked, table, id);
      for (const auto& [table, key] : appended) mark_ann_pending(locked, table, id);
      for (const Deleted& d : deleted) mark_ann_pending(locked, d.table, id);
    }
    committed = txn::WriteTxn::commit(std::move(txn));
  } catch (...) {
    // A commit that threw failed as one that returned its error did. Should
    // the marks run out of memory too, the tables stay pending, which
    // serves none of their cached indexes either.
    try {
      record_failure();
    } catch (const std::bad_alloc&) {
    }
    throw;
  }
  if (!committed) {
    record_failure();
    return committed;
  }
  const std::uint64_t generation = *committed;
  // The commit is durable: keeping the caches current must not fail it.
  // Memory that runs out leaves the tables not yet reached pending, so that
  // no cached index of theirs serves again.
  try {
    {
      auto locked = registry.lock();
      for (const auto& table : dirty) {
        clear_ann_failed_commit_if_older(locked, table, id);
        bump_ann_dml_generation(locked, table, generation);
        clear_ann_pending(locked, table, id);
      }
      for (const auto& [table, key] : appended) record_append(locked, table, key, generation, id);
    }
    for (const Deleted& d : deleted) keep_past_deletes(registry, d.table, d.keys, d.appended_from, generation, id);
  } catch (const std::bad_alloc&) {
  }
  return generation;
}

}  // namespace roz::sql

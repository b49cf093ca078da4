#include "sql/connection/temp_drops.h"

#include <algorithm>
#include <new>
#include <utility>

#include "sql/connection/routing.h"
#include "sql/dispatch/exec_context.h"
#include "sql/executor/ddl/drop_table.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/snapshot_scan.h"

namespace roz::sql {
namespace {

std::atomic<std::uint64_t> g_pending_queues{0};

constexpr std::string_view kLeftoverSweepKey = "kestrix-sql:internal:temp-sweep-done:v1";
struct LeftoverSweepDone {};

// Drops every name through the DROP TABLE path, then the bare tree of a
// table the catalog does not know. False when anything failed.
bool drop_all(core::Database& database, txn::WriteTxn& txn, const std::vector<std::string>& names) {
  WriteTxnCatalog source(txn);
  auto cache = load_catalog(database.shared_state_handle(), source);
  if (!cache) return false;
  std::vector<DeferredFkCheck> deferred;
  DdlContext ddl{txn, *cache, std::nullopt, &deferred};
  for (const std::string& name : names) {
    // The TEMP tables of one connection go together, so foreign keys
    // between them do not hold any of them back.
    if (const auto found = cache->tables().find(name); found != cache->tables().end()) {
      const TableSchema table = found->second;
      if (!drop_stored_table(ddl, table, names)) return false;
    }
    if (auto dropped = txn.drop_table(txn::name_bytes(name));
        !dropped && !dropped.error().is<io::StorageError::TableNotFound>()) {
      return false;
    }
  }
  return true;
}

}  // namespace

DeferredTempDrops::~DeferredTempDrops() {
  if (pending) g_pending_queues.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint64_t pending_temp_drop_queues() { return g_pending_queues.load(std::memory_order_acquire); }

std::shared_ptr<DeferredTempDrops> temp_drop_queue(core::Database& database, bool create) {
  auto locked = database.shared_state().lock();
  if (auto found = locked.find<DeferredTempDrops>(kTempDropQueueKey)) return found;
  if (!create) return nullptr;
  auto made = std::make_shared<DeferredTempDrops>();
  locked.put(kTempDropQueueKey, made);
  return made;
}

void release_temp_drop_queue(core::Database& database, const std::shared_ptr<DeferredTempDrops>& queue) {
  if (queue->pending) return;
  auto locked = database.shared_state().try_lock();
  if (!locked) return;
  // The registry's reference and the caller's: nobody else holds it.
  if (locked->find<DeferredTempDrops>(kTempDropQueueKey) == queue && locked->use_count(kTempDropQueueKey) == 3) {
    locked->erase(kTempDropQueueKey);
  }
}

void enqueue_temp_drops(core::Database& database, std::vector<std::string> names) {
  if (names.empty()) return;
  auto queue = temp_drop_queue(database, true);
  {
    std::lock_guard lock(queue->mu);
    const bool was_empty = queue->names.empty();
    // All of them or none: a name queued alone would be dropped apart
    // from the tables whose foreign keys name it.
    queue->names.reserve(queue->names.size() + names.size());
    for (auto& name : names) queue->names.push_back(std::move(name));
    if (was_empty && !queue->pending) {
      queue->pending = true;
      g_pending_queues.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  drain_deferred_temp_drops(database);
  std::lock_guard lock(queue->mu);
  release_temp_drop_queue(database, queue);
}

namespace {

void drain_queue(core::Database& database) {
  auto queue = temp_drop_queue(database, false);
  if (!queue) return;
  std::lock_guard lock(queue->mu);
  if (queue->names.empty()) {
    release_temp_drop_queue(database, queue);
    return;
  }
  auto begun = database.begin_write();
  if (!begun) return;
  txn::WriteTxn txn = std::move(*begun);
  txn.set_cancel_token(nullptr);
  if (!drop_all(database, txn, queue->names)) return;
  if (!txn::WriteTxn::commit(std::move(txn))) return;
  queue->names.clear();
  if (queue->pending) {
    queue->pending = false;
    g_pending_queues.fetch_sub(1, std::memory_order_acq_rel);
  }
  release_temp_drop_queue(database, queue);
}

}  // namespace

void drain_deferred_temp_drops(core::Database& database) {
  if (g_pending_queues.load(std::memory_order_acquire) == 0) return;
  // Memory that runs out leaves the names queued, as any other failure of
  // the drain does: the statement at whose boundary it runs, whose commit
  // may have happened, must not fail for it.
  try {
    drain_queue(database);
  } catch (const std::bad_alloc&) {
  }
}

void queue_leftover_temp_tables(core::Database& database) {
  {
    auto locked = database.shared_state().lock();
    if (locked.find<LeftoverSweepDone>(kLeftoverSweepKey)) return;
    locked.put(kLeftoverSweepKey, std::make_shared<LeftoverSweepDone>());
  }
  std::vector<std::string> names;
  auto stored = database.table_names();
  if (stored) {
    for (const auto& name : *stored) {
      const std::string_view text = txn::name_view(name);
      if (text.starts_with(kTempTablePrefix)) names.emplace_back(text);
    }
  }
  txn::ReadTxn snapshot = database.begin_read();
  snapshot.set_cancel_token(nullptr);
  (void)scan_catalog_table(snapshot, kSchemaCatalogTable,
                           [&](std::span<const std::uint8_t> key, std::span<const std::uint8_t>)
                               -> std::expected<void, SqlError> {
                             const std::string_view text = txn::name_view(key);
                             if (text.starts_with(kTempTablePrefix)) names.emplace_back(text);
                             return {};
                           });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  enqueue_temp_drops(database, std::move(names));
}

}  // namespace roz::sql

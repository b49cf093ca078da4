// Deferred TEMP drops: the TEMP tables of closed connections, waiting for a
// write transaction to drop them.
//
// A TEMP table is an ordinary stored table ("__temp_{connection}_{name}")
// that must go when its connection goes; the closing connection may not get
// the database's only writer at that moment. So it queues the stored names
// in a per-database queue kept in the shared-state registry, and every
// connection of the database tries to drain the queue at its statement
// boundaries, when it opens and when it closes. A drain drops every queued
// table in one write transaction, each through the DROP TABLE path (catalog
// row, index trees, triggers and the table's tree), then commits; if it
// cannot get the writer, or any drop or the commit fails, nothing is dropped
// and the names stay queued for the next drain. Drains never fail and cannot
// be cancelled.
//
// The first connection opened on a database handle also queues the TEMP
// tables that a process which died left in the file (every stored table
// under the "__temp_" prefix: user tables cannot take that prefix), so they
// are gone before its catalog is read.
//
// A process-wide count of queues that hold names lets a drain with nothing
// queued anywhere cost one atomic load. Lock order: a queue's mutex, then the
// registry's; a drain holds its queue's mutex throughout, so two drains of
// one database never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "sql/types/temp_table_name.h"

namespace roz::sql {

inline constexpr std::string_view kTempDropQueueKey = "kestrix-sql:internal:deferred-temp-drops:v1";

class DeferredTempDrops {
 public:
  DeferredTempDrops() = default;
  ~DeferredTempDrops();
  DeferredTempDrops(const DeferredTempDrops&) = delete;
  DeferredTempDrops& operator=(const DeferredTempDrops&) = delete;

  std::mutex mu;
  std::vector<std::string> names;  // guarded by mu
  bool pending = false;            // guarded by mu: counted in pending_temp_drop_queues()
};

// The number of queues, over every database of the process, holding names.
std::uint64_t pending_temp_drop_queues();

// The database's queue; created when absent and `create` is set.
std::shared_ptr<DeferredTempDrops> temp_drop_queue(core::Database& database, bool create);
// Queues the names, drains, and lets the queue go when it is idle.
void enqueue_temp_drops(core::Database& database, std::vector<std::string> names);
void drain_deferred_temp_drops(core::Database& database);
// Removes the queue from the registry when it holds no names and nobody
// else uses it; gives up when the registry is busy.
void release_temp_drop_queue(core::Database& database, const std::shared_ptr<DeferredTempDrops>& queue);

// Queues the TEMP tables the file holds, once per database handle (the
// first connection's open).
void queue_leftover_temp_tables(core::Database& database);

}  // namespace roz::sql

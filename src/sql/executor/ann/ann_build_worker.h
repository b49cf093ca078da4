// The ANN build worker: the background threads of a database that load or
// build the ANN indexes that queries found missing or outgrown, so no
// query ever builds one. A query that finds no usable cached index answers
// by an exact scan and asks for one; a query whose index has too many rows
// beyond it scans them all and asks for a new one. The worker publishes
// what it makes under the cache's rules (ann_cache.h), so a result that a
// commit made stale meanwhile is dropped and asked for again by a later
// query.
//
// Requests are queued once per cache key, newest schema winning, and
// started in the order they were first asked for, two at a time (`kRunners`
// threads), so a small index is not held behind a large one's build; one
// key's jobs never run side by side. A caller that waits for a key's jobs
// (a status reader) has them started next, on a runner of their own if
// none is free: it waits for those alone. A job first checks whether it is
// still needed (no usable entry, or only the outgrown one), reads the
// persisted segment or gathers the rows in a read snapshot of its own, ends
// the snapshot, builds without it, and publishes. A job that fails with an
// error is not retried before the database has committed again; one that
// ends by an exception (memory run out, a thread its build could not
// start) is dropped, and a later request tries it again. The queries stay
// exact meanwhile; the failed job's error is kept for the status readers
// until a job of its key succeeds.
//
// The worker builds on a pool of its own sized to the processors, its
// threads and the pool's below the queries' priority (`kAnnBuildNice`), so
// the queries come first and a build still advances on a loaded machine. It
// lives in the database's shared registry and starts its threads at the
// requests; a thread that cannot start leaves the job queued for the next
// request, or, when no runner is there at all, dropped (a waiting caller
// then returns). Closing the database stops it before the storage goes:
// the jobs' snapshots and builds are cancelled and the threads joined. It
// never writes, so it never holds the writer. In a forked child the
// threads are not there: requests are dropped and the handle is left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "buffer/cancel_token.h"
#include "core/shared_state.h"
#include "sql/executor/ann/ann_index_entry.h"
#include "sql/schema/table_schema.h"
#include "txn/read_txn.h"

namespace roz::sql {

struct AnnBuildRequest {
  std::string key;  // ann_cache_key of the table, column and metric
  TableSchema table;
  AnnTarget target;
  // The generation of the cached entry that had too many rows beyond it;
  // none when there was no usable entry.
  std::optional<std::uint64_t> outgrown;
};

// Queues the request with the worker of the snapshot's database; never
// waits for the build. Nothing happens without a registry or for a snapshot
// that may not use the cache.
void request_ann_build(const txn::ReadTxn& txn, core::SharedStateRegistry* registry, AnnBuildRequest request);

using BackgroundIndexTask = std::function<void(const buffer::SharedCancelToken& stop)>;

// Queues `task` under `key` (a queued task of the same key is replaced);
// never waits for it. The task must not keep the database alive: the
// database's close stops the worker, and a task the worker never started
// is dropped.
void request_background_index_task(core::SharedStateRegistry& registry, std::string key, BackgroundIndexTask task);

struct AnnBuildFailure {
  std::uint64_t generation = 0;  // of the snapshot the job read
  std::string reason;            // the job's error
};

// The last failure of a job for the cache key, kept until one succeeds.
std::optional<AnnBuildFailure> ann_build_failure(core::SharedStateRegistry& registry, std::string_view key);

// Returns once the worker has no job queued or running for a cache key
// that begins with `key_prefix` (any, when empty; at once when there is no
// worker): for status readers and benchmarks that need the index the
// queries asked for in place. Those jobs start before the others queued.
void wait_for_ann_builds(core::SharedStateRegistry& registry, std::string_view key_prefix = {});

}  // namespace roz::sql

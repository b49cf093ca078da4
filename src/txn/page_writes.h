// The schedule of a large commit's page writes: sealing on the worker pool
// runs ahead of one writer instead of in lock-step rounds with it.
//
// The pages, in write order, form batches of at most `batch_pages` (pages
// from `branches_from` on start a batch of their own); each batch is sealed
// in chunks of at most `chunk_pages` into ring slot `batch % ring_batches`
// and written, in batch order, once all its chunks are sealed. A chunk is
// sealed only when its slot's previous batch has been written, and a chunk
// of pages from `branches_from` on only after `combine` succeeded. With
// hashes, `gather` runs once, beside the first chunks, and `combine` once
// every page before `branches_from` is sealed and gather is done.
//
// Every batch but the last, once written, is handed to `hint` (in batch
// order, one at a time), which may run beside the next writes.
//
// Every task does whatever step is ready (the next write first, since the
// writer is the slow part, then the next hint), so any number of threads
// finishes, one alone included; a task with nothing ready waits for a step
// in progress. The first failure stops every later step and is returned
// once the steps in progress have ended; a write failure is preferred over
// others. A step that throws (memory run out) stops them the same way, and
// its exception is thrown again once every task has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include "io/storage_error.h"
#include "platform/worker_pool.h"

namespace roz::txn {

struct PageWritePlan {
  std::size_t pages = 0;
  std::size_t branches_from = 0;
  bool hashed = false;
  std::size_t batch_pages = 64;
  std::size_t chunk_pages = 8;
  std::size_t ring_batches = 8;
};

struct PageWriteSteps {
  using Step = std::function<std::expected<void, io::StorageError>()>;
  Step gather;
  Step combine;
  // Pages [first, end) of the write order into ring slot `slot`.
  std::function<std::expected<void, io::StorageError>(std::size_t first, std::size_t end, std::size_t slot)> seal;
  // The batch of pages [first, end) from ring slot `slot`.
  std::function<std::expected<void, io::StorageError>(std::size_t first, std::size_t end, std::size_t slot)> write;
  // Pages [first, end) were written; may be empty.
  std::function<void(std::size_t first, std::size_t end)> hint;
};

// Runs the plan on `tasks` tasks of `pool` (at least one).
std::expected<void, io::StorageError> run_page_writes(platform::WorkerPool& pool, unsigned tasks,
                                                      const PageWritePlan& plan, const PageWriteSteps& steps);

}  // namespace roz::txn

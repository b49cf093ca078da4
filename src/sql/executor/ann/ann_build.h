// Building the ANN index of a table column from the table's stored rows.
//
// One walk in key order (a table scan whose leaves never enter the
// snapshot's page map) collects, for every row whose vector is not NULL,
// the vector, the row id (the INTEGER primary key) and one attribute code
// per filter column; the codes come from per-column dictionaries the same
// walk fills (codes in order of first appearance). It also hashes
// everything read, NULL-vector rows included, into a content fingerprint
// that a persisted segment keeps. The rows arrive in ascending row id and go
// to the index build unsorted. Collected vectors are zeroed when they are
// released, on success and on failure. The keys of the rows the index will
// rank no distance for (NULL vectors; under cosine, vectors of zeros) are
// kept beside them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/worker_pool.h"
#include "sql/executor/ann/ann_index_entry.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

// The rows of one collection; their vectors are wiped when they go.
struct AnnBuildRows {
  AnnBuildRows() = default;
  AnnBuildRows(AnnBuildRows&&) = default;
  AnnBuildRows& operator=(AnnBuildRows&&) = default;
  ~AnnBuildRows();

  std::vector<tavex::AnnBuildRow> rows;  // ascending row id
  std::vector<AttributeDictionary> dictionaries;
  std::array<std::uint8_t, 32> content_fingerprint{};
  std::int64_t max_key = -1;  // the last row's id; negative when none is
  // The rows the index ranks no distance for, ascending
  // (AnnSearchIndex::unranked_keys).
  std::vector<std::int64_t> unranked_keys;
};

// Walks every stored row of the table in the snapshot.
std::expected<AnnBuildRows, SqlError> gather_ann_build_rows(txn::ReadTxn& txn, const TableSchema& table,
                                                            const AnnTarget& target);

// The index of the collected rows; "ANN build failed: {}" on a build error.
// A set `cancel` abandons the build with the cancellation error.
std::expected<tavex::AnnIndex, SqlError> build_ann_index(AnnBuildRows& rows, const AnnTarget& target,
                                                         const json::CancelFlag* cancel = nullptr);

// The searchable index of collected rows (at least one), with the
// dictionaries, identity, largest key and content fingerprint they carry.
std::expected<std::shared_ptr<const AnnSearchIndex>, SqlError> build_searchable_ann_index(
    AnnBuildRows& rows, const AnnTarget& target, const TableSchema& table, const json::CancelFlag* cancel = nullptr);

// The searchable index of gathered rows; none when no row has a non-NULL
// vector.
std::expected<std::shared_ptr<const AnnSearchIndex>, SqlError> build_ann_index_from_rows(
    AnnBuildRows rows, const TableSchema& table, const AnnTarget& target, const json::CancelFlag* cancel);

// The index builds since the process started, by the thread they ran on:
// an ANN build worker's (ann_build_worker.h) or any other. Queries never
// build, so only the worker and explicit persistence add to them.
struct AnnBuildCounts {
  std::uint64_t on_worker = 0;
  std::uint64_t elsewhere = 0;
};
AnnBuildCounts ann_build_counts();
// The scheduling niceness of the worker's thread and its pool: below the
// queries', which get the processors first, yet high enough that a build
// still gets a share of a busy processor (at 10 about a tenth beside one
// busy thread of niceness 0; at 19 it starved on a loaded machine).
inline constexpr int kAnnBuildNice = 10;
// Counts the calling thread's later builds as the worker's, and runs them
// on the worker's own pool (the shared pool's threads serve the queries).
void mark_ann_build_worker_thread();
// The pool an index build of the calling thread runs on, the build counted
// by the thread: on the worker, a pool of its own sized to the processors
// at `kAnnBuildNice`; elsewhere the shared pool. Other layers' builds take
// it too.
platform::WorkerPool& ann_build_pool();

}  // namespace roz::sql

// Candidate gathering for recall: the bounded pool of atoms that may
// answer a query, and the liveness pins that keep them readable.
//
// A plaintext region's pool comes from one SQL statement that lets the
// atom table's vector index find the nearest atoms under the recall's
// filters (region, kinds, payload containment, expiry, supersession), at
// most max(4096, 4k) of them. Each row becomes a `RecallCandidate`,
// charged to the scan read limit as it is decoded. The statement runs
// under the region pin; the operation span is held only while the
// connection is opened and the region re-checked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/key_stores.h"
#include "mem/engine.h"
#include "mem/recall_query.h"

namespace roz::mem {

// The SQL distance operator of the metric.
std::string_view distance_operator(Metric metric);

// max(4096, 4k), saturating.
std::uint64_t candidate_fetch(std::uint64_t k);

struct CandidateStatement {
  std::string text;
  std::vector<sql::Value> parameters;
};

Result<CandidateStatement> plaintext_candidate_statement(const RegionHandle& handle, const RecallQuery& query,
                                                         std::span<const float> vector);

// One row of the candidate statement (11 columns or more).
Result<RecallCandidate> decode_candidate_row(const sql::Row& row);

// The candidates in row order.
Result<std::vector<RecallCandidate>> read_plaintext_candidates(Memory& memory, std::string_view name,
                                                               const RegionHandle& handle,
                                                               const CandidateStatement& statement,
                                                               const buffer::SharedCancelToken& token);

// With a distance before without; closer first; then ascending id.
bool candidate_before(const RecallCandidate& a, const RecallCandidate& b);

// An encrypted region's live candidates pinned against key erasure; none
// for a plaintext region or an empty pool.
Result<std::optional<core::AtomPinSet>> pin_candidates(Memory& memory, std::string_view name,
                                                       const RegionHandle& handle,
                                                       std::span<const RecallCandidate> candidates);

}  // namespace roz::mem

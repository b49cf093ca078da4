// Candidate gathering for recall: the bounded pool of atoms that may
// answer a query, and the liveness pins that keep them readable.
//
// A plaintext region's pool is ranked by one SQL statement that lets the
// atom table's vector index find the nearest atoms under the recall's
// filters (region, kinds, payload containment), at most
// fetch = max(4096, 4k) of them, reading of each only what ranking needs
// (lean, candidate_pool.h). Expiry and supersession are then checked
// exactly for those few: an atom expired at the recall's time goes, and so
// does one that an unexpired atom of the region supersedes. The atoms
// dropped are replaced by ranking a window twice as large, until fetch
// candidates remain or the region has no more. Without a payload filter
// the statement reads the ids alone and the region's pool cache gives the
// rest (plaintext_pool_cache.h), the same values the rows would. The
// content of the candidates the ranking chooses is read last, by id. All
// of it reads one snapshot, under the region pin; the operation span is
// held only while the connection is opened and the region re-checked.
//
// Under a request's read limits the ranking reads no text, and the pool's
// texts are read afterwards in pages (streamed_read.h), so that what the
// request holds stays a few words per candidate however large its atoms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/key_stores.h"
#include "mem/candidate_pool.h"
#include "mem/engine.h"
#include "mem/keyword.h"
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

// What the ranking statement reads of each atom: id, score, created_at,
// distance and expires_at, and text_content with them; or the id alone,
// for a pool whose fields are cached (plaintext_pool_cache.h).
enum class CandidateColumns : std::uint8_t { Ranking, RankingWithText, Ids };

// The ranking statement: the nearest atoms of the region (of the kinds,
// holding the filter), at most `limit`; the kinds and the filter are
// parameters. Expiry and supersession are tested on what it returns.
Result<CandidateStatement> plaintext_candidate_statement(const RegionHandle& handle, const RecallQuery& query,
                                                         std::span<const float> vector, std::uint64_t limit,
                                                         CandidateColumns columns);

// One row of the candidate statement (11 columns or more).
Result<RecallCandidate> decode_candidate_row(const sql::Row& row);

// The pool of a plaintext region ranked and keyword-scored, and of it the
// chosen candidates with their content, in the chosen order.
Result<std::vector<RecallCandidate>> gather_plaintext_candidates(Memory& memory, std::string_view name,
                                                                 const RegionHandle& handle, const RecallQuery& query,
                                                                 std::span<const float> vector, const QueryTerms& terms,
                                                                 const ChooseCandidates& choose,
                                                                 const buffer::SharedCancelToken& token);

// With a distance before without; closer first; then ascending id.
bool candidate_before(const RecallCandidate& a, const RecallCandidate& b);

// An encrypted region's live candidates pinned against key erasure; none
// for a plaintext region or an empty pool.
Result<std::optional<core::AtomPinSet>> pin_candidates(Memory& memory, std::string_view name,
                                                       const RegionHandle& handle,
                                                       std::span<const RecallCandidate> candidates);

}  // namespace roz::mem

// The recall request and the records one recall carries while it runs.
//
// `RecallQuery` says what to look for (text, vector or both), how many
// ranked hits, which atoms may take part and how the four signals weigh;
// it is a plain owned value moved into the pipeline. `RecallContext` is a
// caller's standing settings, stamped onto each request it issues.
//
// Candidates and hits may hold decrypted atom content, so both wipe their
// kind, text and payload whenever they are released or overwritten: a
// `RecallCandidate` always, a `ProtectedHit` until the hit is released to
// the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mem/atom_hit.h"
#include "mem/edge.h"
#include "mem/memory_error.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"
#include "sql/json/json_value.h"

namespace roz::mem {

struct FusionWeights {
  float semantic = 0.45f;
  float keyword = 0.2f;
  float recency = 0.2f;
  float importance = 0.15f;
};

struct GraphExpand {
  std::vector<EdgeKind> edge_kinds;  // empty: every kind
  std::uint64_t depth = 0;
  std::uint64_t max_nodes = 10000;
};

struct MmrRequest {
  std::uint64_t k = 4;
  float lambda_mult = 0.5f;
};

struct RecallContext {
  std::optional<std::int64_t> as_of_micros;
  std::vector<std::string> kinds{"evidence", "fact", "reflection"};
  std::optional<GraphExpand> graph_expand;
  std::optional<sql::json::JsonValue> payload_filter;
  FusionWeights weights{0.45f, 0.2f, 0.0f, 0.15f};
};

struct RecallQuery {
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
  std::uint64_t k = 10;
  std::vector<std::string> kinds;  // empty: any kind
  std::optional<sql::json::JsonValue> payload_filter;
  FusionWeights weights;
  std::optional<std::int64_t> as_of_micros;
  std::optional<GraphExpand> graph_expand;
  bool include_superseded = false;

  RecallQuery&& apply_context(const RecallContext& context) &&;
  RecallQuery&& with_payload_filter(sql::json::JsonValue filter) &&;
  RecallQuery&& with_kinds(std::vector<std::string> kinds) &&;
};

// Every weight finite and both signed sums finite.
Status validate_weights(const FusionWeights& weights);
// The compact JSON text bound by the plaintext candidate statement.
Result<std::string> payload_filter_text(const sql::json::JsonValue& filter);

// Zeroes the used bytes, then the whole capacity, and leaves it empty.
void wipe_string(std::string& text);

struct RecallCandidate {
  std::int64_t id = 0;
  std::string kind;
  std::string text;
  sql::json::JsonValue payload;
  float importance = 0.0f;
  float confidence = 0.0f;
  std::optional<float> distance;
  float keyword_score = 0.0f;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;

  RecallCandidate() = default;
  RecallCandidate(const RecallCandidate&) = delete;
  RecallCandidate& operator=(const RecallCandidate&) = delete;
  RecallCandidate(RecallCandidate&& other) noexcept = default;
  RecallCandidate& operator=(RecallCandidate&& other) noexcept;
  ~RecallCandidate() { wipe(); }
  void wipe();
};

// A hit owned by a running recall: wiped when dropped unless released.
class ProtectedHit {
 public:
  ProtectedHit() = default;
  explicit ProtectedHit(AtomHit hit) : hit_(std::move(hit)) {}
  ProtectedHit(const ProtectedHit&) = delete;
  ProtectedHit& operator=(const ProtectedHit&) = delete;
  ProtectedHit(ProtectedHit&& other) noexcept : hit_(std::move(other.hit_)) { other.hit_.reset(); }
  ProtectedHit& operator=(ProtectedHit&& other) noexcept;
  ~ProtectedHit() { wipe(); }

  AtomHit& operator*() { return *hit_; }
  const AtomHit& operator*() const { return *hit_; }
  AtomHit* operator->() { return &*hit_; }
  const AtomHit* operator->() const { return &*hit_; }
  // Moves the hit out to the caller; the wrapper then holds nothing.
  AtomHit release();
  void wipe();

 private:
  std::optional<AtomHit> hit_;
};

// The hit a candidate becomes: its fields, with `relevance` and its
// distance; the candidate keeps nothing.
AtomHit hit_from_candidate(RecallCandidate&& candidate, std::optional<float> relevance);

}  // namespace roz::mem

// AtomHit: the record in which the engine hands an atom to its callers
// (fetches and recall), and FetchRequest, the options of a deterministic
// fetch.
//
// A hit owns its kind, text and payload. Text and payload are the atom's
// content, decrypted in an encrypted region, so a hit overwrites them with
// zeros when it is released (the text over its whole capacity, the
// payload by the JSON wipe); a moved-from hit has nothing left to wipe.
// The query-time fields are filled only by recall.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mem/read_limits.h"
#include "sql/json/json_value.h"

namespace roz::mem {

struct AtomHit {
  AtomHit() = default;
  AtomHit(const AtomHit&) = default;
  AtomHit(AtomHit&&) noexcept = default;
  AtomHit& operator=(const AtomHit&) = default;
  AtomHit& operator=(AtomHit&&) noexcept = default;
  ~AtomHit() { wipe(); }
  // Text and payload zeroed and emptied; the hit stays usable.
  void wipe();

  std::int64_t id = 0;
  std::string kind;
  std::string text;
  sql::json::JsonValue payload;
  float importance = 0.0f;
  float confidence = 0.0f;
  std::optional<float> relevance;
  std::optional<float> distance;
  std::optional<std::uint64_t> graph_depth;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
};

// The hit's kind, text and payload against the innermost scope of `kind`.
read_limits::Charge charge_hit(ReadLimitKind kind, const AtomHit& hit);

struct FetchRequest {
  std::optional<std::string> kind;                     // exact match
  std::optional<sql::json::JsonValue> payload_filter;  // JSONB containment
  std::optional<std::int64_t> after_id;                // exclusive cursor
  std::optional<std::int64_t> created_from;            // inclusive
  std::optional<std::int64_t> created_before;          // exclusive
  std::uint64_t limit = 100;
  // The last `limit` matches instead of the first; still ascending.
  bool newest = false;
  // When set, an atom of an encrypted region whose seal or key does not
  // authenticate is listed here (and left out) instead of failing the read.
  std::vector<std::int64_t>* unreadable = nullptr;
};

}  // namespace roz::mem

// CoInstantiationCheck: one record of the audit chain, its canonical byte
// encoding, its id, and its payload as an "audit" atom.
//
// The encoding (little-endian; `this_hash` excluded) is: version u32,
// action_id length u64 and bytes, goal_ref u64, self_model_ref u64,
// has_provenance, constraints_satisfied and verdict one byte each,
// drift_count u32, drift_bound u32, timestamp_micros u64, prev_hash length
// u64 and bytes, then, only for a record that gives why it failed, reason
// length u64 and bytes, then, only for a record that names the atom of the
// action it checks, that atom's id u64. A record's id is the plain BLAKE3 of that encoding in
// lower-case hex; a check stores it as `this_hash`, and the next check of
// the chain stores it as `prev_hash`, so any edit of a stored record
// shows as a mismatch with its recomputed id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/graph_error.h"
#include "sql/json/json_value.h"

namespace roz::ai {

enum class Verdict : std::uint8_t { Pass = 0, Violation = 1, Drift = 2 };

// "pass", "violation", "drift".
std::string_view verdict_name(Verdict verdict);

// Violation unless both the provenance and the constraints hold; then drift
// when the count is over the bound; else pass.
Verdict derive_verdict(bool has_provenance, bool constraints_satisfied, std::uint32_t drift_count,
                       std::uint32_t drift_bound);

struct CoInstantiationCheck {
  std::uint32_t version = 1;
  std::string action_id;
  std::uint64_t goal_ref = 0;
  std::uint64_t self_model_ref = 0;
  bool has_provenance = false;
  bool constraints_satisfied = false;
  Verdict verdict = Verdict::Pass;
  std::uint32_t drift_count = 0;
  std::uint32_t drift_bound = 0;
  std::uint64_t timestamp_micros = 0;
  std::string prev_hash;
  std::string this_hash;
  // Why the check failed; empty for a pass, and stored only when set.
  std::string reason;
  // The action's atom, which the audit atom is derived from; set by
  // record_check, absent in records stored before it was kept.
  std::optional<std::uint64_t> action_ref;
  friend bool operator==(const CoInstantiationCheck&, const CoInstantiationCheck&) = default;
};

std::vector<std::uint8_t> encode_graph_record(const CoInstantiationCheck& check);
// 64 lower-case hex characters.
std::string graph_record_id(const CoInstantiationCheck& check);

// The twelve members of an audit atom's payload, and "reason" and
// "action_ref" when set.
sql::json::JsonValue check_payload(const CoInstantiationCheck& check);
// Missing optional members read as their defaults; action_id, goal_ref,
// self_model_ref and a known verdict are required (malformed "audit").
GraphResult<CoInstantiationCheck> decode_check_payload(const sql::json::JsonValue& payload);

}  // namespace roz::ai

// Chain replay: the audit chain re-read and re-hashed, every broken link
// and every field out of place reported as data.
//
// Structural breaches come first, atom by atom: an atom that does not
// authenticate (an encrypted region's seal or key), a payload that is not a
// check record as record_check writes one (each member of its type and
// range, no member besides them), a mutable audit atom, a text other than
// the action id, a confidence other than the verdict's, a missing or mutable
// goal or self-model anchor, and a missing refines edge to a live goal or
// derived_from edge to a live action atom. Hash breaches follow in chain
// order. The expected predecessor of each check is the stored this_hash of
// the one before, not its recomputed id, so one tampered record yields its
// own breach and no cascade; after an atom whose hash cannot be read the
// next link is not judged.
//
// The chain also ends where this database last saw it end: the head a valid
// replay reached is recorded in the database's audit log, outside the
// region and the file, and a later replay that no longer finds that head,
// or finds it carrying another hash, reports it (chain_head_record.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/belief_graph.h"
#include "ai/graph_records.h"

namespace roz::ai {

struct ChainReport {
  bool valid = true;
  std::uint64_t total_checks = 0;
  std::vector<ChainBreach> breaches;
};

// One audit atom as the replay reads it, with the destinations of the
// derived_from and refines edges that leave it; no atom when it did not
// authenticate.
struct AuditEntry {
  AtomId id = 0;
  std::optional<GraphAtom> atom;
  std::vector<AtomId> derived_from;
  std::vector<AtomId> refines;
};

// A live atom a check names; a missing one has no state.
enum class AtomState : std::uint8_t { Immutable, Mutable, Unreadable };
using AtomLookup = std::function<GraphResult<std::optional<AtomState>>(AtomId)>;

// Replays `audit` (oldest first), the first of them linking to
// `prev_hash`. Each named atom is looked up once; a lookup error ends the
// replay.
GraphResult<ChainReport> replay_chain(const std::vector<AuditEntry>& audit, const AtomLookup& lookup,
                                      std::string_view prev_hash = {});

// Audit atoms replayed at once; one more is the graph-too-large error.
inline constexpr std::uint64_t kAuditLimit = 1'000'000;

// The graph's whole chain, anchors read from the region. A valid chain's
// head is kept, per database and region, as the last verified head.
GraphResult<ChainReport> verify_chain(const BeliefGraph& graph);

// The chain from the last head this database verified for the region: only
// the audit atoms written after it are read, their first linking to it,
// and `total_checks` counts the whole chain. The whole chain is read when
// no head was verified, or the verified one is no longer live as it was (a
// purge, a dropped region). A change to an atom verified before is not
// seen here; verify_chain reads every atom and finds it.
GraphResult<ChainReport> verify_chain_since_last(const BeliefGraph& graph);

}  // namespace roz::ai

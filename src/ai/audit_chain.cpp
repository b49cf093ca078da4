#include "ai/audit_chain.h"

#include "ai/chain_replay.h"
#include "llm/json_fields.h"

namespace roz::ai {

void stamp_check(CoInstantiationCheck& check, std::string prev_hash, std::uint64_t timestamp_micros) {
  check.version = 1;
  check.timestamp_micros = timestamp_micros;
  check.prev_hash = std::move(prev_hash);
  check.this_hash = graph_record_id(check);
}

mem::AtomInput audit_atom(const CoInstantiationCheck& check) {
  mem::AtomInput atom = record_draft("audit", check.action_id, check_payload(check));
  atom.confidence = check.verdict == Verdict::Pass ? 1.0f : 0.0f;
  atom.immutable = true;
  return atom;
}

namespace {

template <typename Missing, typename Mutable>
GraphResult<void> require_anchor(const BeliefGraph& graph, AtomId id) {
  auto atom = graph.fetch_one(id);
  if (!atom) return std::unexpected(std::move(atom.error()));
  if (!*atom) return graph_failure(Missing{error_id(id)});
  if (!(*atom)->immutable) return graph_failure(Mutable{error_id(id)});
  return {};
}

// The region's newest check, whoever wrote it. From a known head only the
// atoms written after it are read (while it is still live); without one,
// or once it is gone (a forced purge), the newest audit atom of the region.
GraphResult<std::optional<ChainHead>> newest_check(const BeliefGraph& graph, const std::optional<ChainHead>& known) {
  std::optional<GraphAtom> last;
  if (known) {
    auto later = graph.fetch_kind("audit", std::nullopt, kAuditLimit, known->atom_id);
    if (!later) return std::unexpected(std::move(later.error()));
    if (!later->empty()) {
      last = std::move(later->back());
    } else {
      auto still = graph.fetch_one(known->atom_id);
      if (!still) return std::unexpected(std::move(still.error()));
      if (*still) return known;
    }
  }
  if (!last) {
    auto found = graph.fetch_last("audit");
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<ChainHead>();
    last = std::move(**found);
  }
  // A newest atom that is no check record (written or edited by hand)
  // does not stop the chain: the next check links to the hash it carries,
  // and a chain check reports the record.
  const std::string* hash = llm::string_of(llm::member(last->payload, "this_hash"));
  return std::optional<ChainHead>(ChainHead{last->id, hash != nullptr ? *hash : std::string()});
}

}  // namespace

GraphResult<AtomId> record_check(const BeliefGraph& graph, CoInstantiationCheck check, AtomId action) {
  if (auto r = require_anchor<GraphError::GoalNotFound, GraphError::GoalMutable>(graph, check.goal_ref); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = require_anchor<GraphError::SelfModelNotFound, GraphError::SelfModelMutable>(graph,
                                                                                            check.self_model_ref);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::lock_guard lock(graph.heads().audit_mu);
  std::optional<ChainHead>& head = graph.heads().audit;
  auto newest = newest_check(graph, head);
  if (!newest) return std::unexpected(std::move(newest.error()));
  head = std::move(*newest);
  check.action_ref = action;
  stamp_check(check, head ? head->this_hash : std::string(), now_micros());
  const mem::AtomLink links[] = {{static_cast<std::int64_t>(action), mem::EdgeKind::DerivedFrom},
                                 {static_cast<std::int64_t>(check.goal_ref), mem::EdgeKind::Refines}};
  auto id = graph.remember_linked(audit_atom(check), links);
  if (!id) return id;
  head = ChainHead{*id, check.this_hash};
  return id;
}

GraphResult<std::vector<CoInstantiationCheck>> audit_records(const std::vector<GraphAtom>& audit) {
  std::vector<CoInstantiationCheck> out;
  out.reserve(audit.size());
  for (const GraphAtom& atom : audit) {
    auto check = decode_check_payload(atom.payload);
    if (!check) return std::unexpected(std::move(check.error()));
    out.push_back(std::move(*check));
  }
  return out;
}

}  // namespace roz::ai

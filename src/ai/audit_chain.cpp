#include "ai/audit_chain.h"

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
  if (!*atom) return graph_failure(Missing{id});
  if (!(*atom)->immutable) return graph_failure(Mutable{id});
  return {};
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
  std::lock_guard lock(graph.audit_mutex());
  // The head is the region's newest check, whoever wrote it; the cache only
  // spares decoding it again when this handle wrote it or read it last.
  std::optional<ChainHead>& head = graph.audit_head();
  auto last = graph.fetch_last("audit");
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) {
    head.reset();
  } else if (!head || head->atom_id != (*last)->id) {
    auto decoded = decode_check_payload((*last)->payload);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    head = ChainHead{(*last)->id, std::move(decoded->this_hash)};
  }
  stamp_check(check, head ? head->this_hash : std::string(), now_micros());
  auto id = graph.remember(audit_atom(check));
  if (!id) return id;
  if (auto r = graph.link(*id, action, mem::EdgeKind::DerivedFrom); !r) return std::unexpected(std::move(r.error()));
  if (auto r = graph.link(*id, check.goal_ref, mem::EdgeKind::Refines); !r) {
    return std::unexpected(std::move(r.error()));
  }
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

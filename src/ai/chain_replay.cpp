#include "ai/chain_replay.h"

#include <map>
#include <mutex>

#include "ai/audit_chain.h"
#include "ai/co_instantiation_check.h"

namespace roz::ai {

GraphResult<ChainReport> replay_chain(const std::vector<GraphAtom>& audit, const AnchorLookup& lookup,
                                      std::string_view prev_hash) {
  auto decoded = audit_records(audit);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::vector<CoInstantiationCheck>& checks = *decoded;

  AnchorTable anchors;
  std::map<AtomId, bool> looked_up;
  for (const CoInstantiationCheck& check : checks) {
    for (AtomId anchor : {check.goal_ref, check.self_model_ref}) {
      if (!looked_up.emplace(anchor, true).second) continue;
      auto flag = lookup(anchor);
      if (!flag) return std::unexpected(std::move(flag.error()));
      if (*flag) anchors.emplace(anchor, **flag);
    }
  }

  ChainReport report;
  report.total_checks = checks.size();
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (!audit[i].immutable) report.breaches.push_back({audit[i].id, "audit atom is not immutable"});
    anchor_test(report.breaches, audit[i].id, "goal", checks[i].goal_ref, anchors);
    anchor_test(report.breaches, audit[i].id, "self-model", checks[i].self_model_ref, anchors);
  }
  std::string expected_prev(prev_hash);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].prev_hash != expected_prev) {
      report.breaches.push_back({audit[i].id, "prev_hash does not link to predecessor"});
    }
    if (graph_record_id(checks[i]) != checks[i].this_hash) {
      report.breaches.push_back({audit[i].id, "this_hash does not match recomputed hash"});
    }
    expected_prev = checks[i].this_hash;
  }
  report.valid = report.breaches.empty();
  return report;
}

namespace {

AnchorLookup anchors_of(const BeliefGraph& graph) {
  return [&graph](AtomId id) -> GraphResult<std::optional<bool>> {
    auto atom = graph.fetch_one(id);
    if (!atom) return std::unexpected(std::move(atom.error()));
    if (!*atom) return std::optional<bool>();
    return std::optional<bool>((*atom)->immutable);
  };
}

// Keeps the head a valid replay reached (a later head only, as two runs
// may verify one region side by side); a whole chain found broken drops
// the kept head, so the next check reads the whole chain again.
void keep_head(const BeliefGraph& graph, const std::vector<GraphAtom>& audit, const ChainReport& report,
               bool whole, std::uint64_t read_at) {
  GraphHeads& heads = graph.heads();
  if (!report.valid) {
    if (!whole) return;
    std::lock_guard lock(heads.verified_mu);
    heads.verified.reset();
    return;
  }
  if (audit.empty()) return;
  auto check = decode_check_payload(audit.back().payload);
  if (!check) return;
  std::lock_guard lock(heads.verified_mu);
  if (heads.verified && heads.verified->atom_id >= audit.back().id) return;
  heads.verified = ChainHead{audit.back().id, std::move(check->this_hash)};
  heads.verified_checks = report.total_checks;
  heads.verified_at = read_at;
}

struct Verified {
  ChainHead head;
  std::uint64_t checks = 0;
  std::uint64_t at = 0;
};

GraphResult<ChainReport> verify_from(const BeliefGraph& graph, const std::optional<Verified>& from) {
  // A prefix verified before keeps the generation its own reads began at.
  const std::uint64_t read_at = from ? from->at : graph.chain_read_generation();
  auto audit = graph.fetch_kind("audit", std::nullopt, kAuditLimit + 1,
                                from ? std::optional<AtomId>(from->head.atom_id) : std::nullopt);
  if (!audit) return std::unexpected(std::move(audit.error()));
  if (audit->size() > kAuditLimit) return graph_failure(GraphError::GraphTooLarge{"audit", kAuditLimit});
  auto report =
      replay_chain(*audit, anchors_of(graph), from ? std::string_view(from->head.this_hash) : std::string_view());
  if (!report) return report;
  if (from) report->total_checks += from->checks;
  keep_head(graph, *audit, *report, !from, read_at);
  return report;
}

// The region's last verified head while its atom is live and still
// carries the hash it was verified with, and no atom was deleted since it
// was verified (a check or an anchor below it may be gone).
GraphResult<std::optional<Verified>> live_verified_head(const BeliefGraph& graph) {
  std::optional<Verified> head;
  {
    GraphHeads& heads = graph.heads();
    std::lock_guard lock(heads.verified_mu);
    if (heads.verified) head = Verified{*heads.verified, heads.verified_checks, heads.verified_at};
  }
  if (!head || graph.chain_changed_since(mem::ChainChange::Deletion, head->at)) return std::optional<Verified>();
  auto atom = graph.fetch_one(head->head.atom_id);
  if (!atom) return std::unexpected(std::move(atom.error()));
  if (!*atom || (*atom)->kind != "audit") return std::optional<Verified>();
  auto check = decode_check_payload((*atom)->payload);
  if (!check || check->this_hash != head->head.this_hash) return std::optional<Verified>();
  return head;
}

}  // namespace

GraphResult<ChainReport> verify_chain(const BeliefGraph& graph) { return verify_from(graph, std::nullopt); }

GraphResult<ChainReport> verify_chain_since_last(const BeliefGraph& graph) {
  auto head = live_verified_head(graph);
  if (!head) return std::unexpected(std::move(head.error()));
  return verify_from(graph, *head);
}

}  // namespace roz::ai

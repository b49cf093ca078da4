#include "ai/chain_replay.h"

#include "ai/co_instantiation_check.h"

namespace roz::ai {

GraphResult<ChainReport> replay_chain(const std::vector<GraphAtom>& audit, const AnchorLookup& lookup) {
  std::vector<CoInstantiationCheck> checks;
  checks.reserve(audit.size());
  for (const GraphAtom& atom : audit) {
    auto check = decode_check_payload(atom.payload);
    if (!check) return std::unexpected(std::move(check.error()));
    checks.push_back(std::move(*check));
  }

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
  std::string expected_prev;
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

}  // namespace roz::ai

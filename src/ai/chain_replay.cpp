#include "ai/chain_replay.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "ai/audit_chain.h"
#include "ai/chain_head_record.h"
#include "ai/co_instantiation_check.h"
#include "llm/json_fields.h"
#include "mem/text_format.h"

namespace roz::ai {

namespace {

using sql::json::JsonValue;

constexpr std::array<std::string_view, 12> kRecordMembers = {
    "version",     "action_id",   "goal_ref",         "self_model_ref", "has_provenance", "constraints_satisfied",
    "verdict",     "drift_count", "drift_bound",      "timestamp_micros", "prev_hash",    "this_hash"};
constexpr std::array<std::string_view, 2> kOptionalMembers = {"reason", "action_ref"};

// Reads the members of a stored record, keeping the first that is not of
// its type or range.
class StrictReader {
 public:
  explicit StrictReader(const JsonValue& payload) : payload_(payload) {}

  std::string text(std::string_view key) {
    const std::string* found = llm::string_of(llm::member(payload_, key));
    if (found != nullptr) return *found;
    fail("'{}' must be a string", key);
    return {};
  }
  std::uint64_t integer(std::string_view key, std::uint64_t max) {
    const auto n = llm::unsigned_of(llm::member(payload_, key));
    if (n && *n <= max) return *n;
    fail(mem::format_text("'{}' must be an integer from 0 to {}", key, max));
    return 0;
  }
  bool flag(std::string_view key) {
    const JsonValue* v = llm::member(payload_, key);
    if (v != nullptr && v->is_bool()) return v->as_bool();
    fail("'{}' must be a boolean", key);
    return false;
  }
  bool has(std::string_view key) const { return llm::member(payload_, key) != nullptr; }
  void fail(std::string detail) {
    if (!error_) error_ = mem::format_text("malformed audit payload: {}", detail);
  }
  void fail(std::string_view pattern, std::string_view key) { fail(mem::format_text(pattern, key)); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const JsonValue& payload_;
  std::optional<std::string> error_;
};

// The stored check, read as strictly as record_check writes it: every
// member of its type and range and nothing besides, or why not.
std::expected<CoInstantiationCheck, std::string> stored_check(const JsonValue& payload) {
  StrictReader r(payload);
  if (!payload.is_object()) return std::unexpected(std::string("malformed audit payload: not an object"));
  for (const auto& [key, value] : payload.as_object()) {
    const auto known = [&key](const auto& names) { return std::ranges::find(names, key) != names.end(); };
    if (!known(kRecordMembers) && !known(kOptionalMembers)) r.fail("unexpected member '{}'", key);
  }
  constexpr std::uint64_t kU32 = UINT32_MAX;
  constexpr std::uint64_t kU64 = UINT64_MAX;
  CoInstantiationCheck c;
  c.version = static_cast<std::uint32_t>(r.integer("version", kU32));
  c.action_id = r.text("action_id");
  c.goal_ref = r.integer("goal_ref", kU64);
  c.self_model_ref = r.integer("self_model_ref", kU64);
  c.has_provenance = r.flag("has_provenance");
  c.constraints_satisfied = r.flag("constraints_satisfied");
  const std::string verdict = r.text("verdict");
  c.drift_count = static_cast<std::uint32_t>(r.integer("drift_count", kU32));
  c.drift_bound = static_cast<std::uint32_t>(r.integer("drift_bound", kU32));
  c.timestamp_micros = r.integer("timestamp_micros", kU64);
  c.prev_hash = r.text("prev_hash");
  c.this_hash = r.text("this_hash");
  if (r.has("reason")) {
    c.reason = r.text("reason");
    if (c.reason.empty()) r.fail("'reason' must not be empty");
  }
  if (r.has("action_ref")) c.action_ref = r.integer("action_ref", kU64);
  if (r.error()) return std::unexpected(*r.error());
  if (verdict == "pass") {
    c.verdict = Verdict::Pass;
  } else if (verdict == "violation") {
    c.verdict = Verdict::Violation;
  } else if (verdict == "drift") {
    c.verdict = Verdict::Drift;
  } else {
    r.fail("unknown verdict '{}'", verdict);
    return std::unexpected(*r.error());
  }
  return c;
}

using StateTable = std::map<AtomId, std::optional<AtomState>>;

void anchor_test(std::vector<ChainBreach>& breaches, AtomId audit_atom, std::string_view label, AtomId anchor,
                 const StateTable& states) {
  const std::optional<AtomState>& state = states.at(anchor);
  if (!state) {
    breaches.push_back({audit_atom, mem::format_text("{} anchor {} is missing", label, anchor)});
  } else if (*state == AtomState::Mutable) {
    breaches.push_back({audit_atom, mem::format_text("{} anchor {} is mutable", label, anchor)});
  } else if (*state == AtomState::Unreadable) {
    breaches.push_back({audit_atom, mem::format_text("{} anchor {} could not be authenticated", label, anchor)});
  }
}

bool reaches(const std::vector<AtomId>& targets, AtomId id) { return std::ranges::find(targets, id) != targets.end(); }

// The first pass for one atom whose record was read.
void structural_tests(std::vector<ChainBreach>& breaches, const AuditEntry& entry, const CoInstantiationCheck& check,
                      const StateTable& states) {
  const GraphAtom& atom = *entry.atom;
  if (!atom.immutable) breaches.push_back({entry.id, "audit atom is not immutable"});
  if (atom.text != check.action_id) breaches.push_back({entry.id, "audit atom text does not match its action_id"});
  const float confidence = check.verdict == Verdict::Pass ? 1.0f : 0.0f;
  if (atom.confidence != confidence) breaches.push_back({entry.id, "audit atom confidence does not match its verdict"});
  anchor_test(breaches, entry.id, "goal", check.goal_ref, states);
  anchor_test(breaches, entry.id, "self-model", check.self_model_ref, states);
  // An edge goes with the atom it reaches: one to an atom forgotten since
  // is rightly gone.
  if (states.at(check.goal_ref) && !reaches(entry.refines, check.goal_ref)) {
    breaches.push_back({entry.id, "audit atom has no refines edge to its goal"});
  }
  if (check.action_ref && states.at(*check.action_ref) && !reaches(entry.derived_from, *check.action_ref)) {
    breaches.push_back({entry.id, "audit atom has no derived_from edge to its action"});
  }
}

}  // namespace

GraphResult<ChainReport> replay_chain(const std::vector<AuditEntry>& audit, const AtomLookup& lookup,
                                      std::string_view prev_hash) {
  std::vector<std::expected<CoInstantiationCheck, std::string>> checks;
  checks.reserve(audit.size());
  StateTable states;
  const auto look_up = [&](AtomId id) -> GraphResult<void> {
    if (states.contains(id)) return {};
    auto state = lookup(id);
    if (!state) return std::unexpected(std::move(state.error()));
    states.emplace(id, *state);
    return {};
  };
  for (const AuditEntry& entry : audit) {
    if (!entry.atom) {
      checks.push_back(std::unexpected(std::string("audit atom could not be authenticated")));
      continue;
    }
    checks.push_back(stored_check(entry.atom->payload));
    if (!checks.back()) continue;
    const CoInstantiationCheck& check = *checks.back();
    for (std::optional<AtomId> id : {std::optional(check.goal_ref), std::optional(check.self_model_ref), check.action_ref}) {
      if (!id) continue;
      if (auto found = look_up(*id); !found) return std::unexpected(std::move(found.error()));
    }
  }

  ChainReport report;
  report.total_checks = audit.size();
  for (std::size_t i = 0; i < audit.size(); ++i) {
    if (!checks[i]) {
      report.breaches.push_back({audit[i].id, checks[i].error()});
      continue;
    }
    structural_tests(report.breaches, audit[i], *checks[i], states);
  }
  std::optional<std::string> expected_prev{std::string(prev_hash)};
  for (std::size_t i = 0; i < audit.size(); ++i) {
    if (!checks[i]) {
      // A record that is no check may still carry its hash, which the next
      // one links to.
      const std::string* stored =
          audit[i].atom ? llm::string_of(llm::member(audit[i].atom->payload, "this_hash")) : nullptr;
      expected_prev = stored != nullptr ? std::optional(*stored) : std::nullopt;
      continue;
    }
    const CoInstantiationCheck& check = *checks[i];
    if (expected_prev && check.prev_hash != *expected_prev) {
      report.breaches.push_back({audit[i].id, "prev_hash does not link to predecessor"});
    }
    if (graph_record_id(check) != check.this_hash) {
      report.breaches.push_back({audit[i].id, "this_hash does not match recomputed hash"});
    }
    expected_prev = check.this_hash;
  }
  report.valid = report.breaches.empty();
  return report;
}

namespace {

AtomLookup states_of(const BeliefGraph& graph) {
  return [&graph](AtomId id) -> GraphResult<std::optional<AtomState>> {
    auto atom = graph.fetch_one(id);
    if (!atom && atom.error().is_unauthentic()) return std::optional(AtomState::Unreadable);
    if (!atom) return std::unexpected(std::move(atom.error()));
    if (!*atom) return std::optional<AtomState>();
    return std::optional((*atom)->immutable ? AtomState::Immutable : AtomState::Mutable);
  };
}

// The audit atoms above `after` with their edges, one snapshot; an atom
// that does not authenticate takes its place in id order without content.
GraphResult<std::vector<AuditEntry>> audit_entries(const BeliefGraph& graph, std::optional<AtomId> after) {
  const mem::EdgeKind kinds[] = {mem::EdgeKind::DerivedFrom, mem::EdgeKind::Refines};
  std::vector<AtomId> unreadable;
  auto listed = graph.fetch_kind_linked(
      {.kind = "audit", .limit = kAuditLimit + 1, .after = after, .unreadable = &unreadable}, kinds);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (listed->atoms.size() + unreadable.size() > kAuditLimit) {
    return graph_failure(GraphError::GraphTooLarge{"audit", kAuditLimit});
  }
  std::map<AtomId, AuditEntry> entries;
  for (GraphAtom& atom : listed->atoms) {
    const AtomId id = atom.id;
    entries[id] = AuditEntry{id, std::move(atom), {}, {}};
  }
  for (AtomId id : unreadable) entries[id] = AuditEntry{id, std::nullopt, {}, {}};
  for (const BeliefGraph::LinkedEdge& edge : listed->edges) {
    auto it = entries.find(edge.src);
    if (it == entries.end()) continue;
    (edge.kind == mem::EdgeKind::Refines ? it->second.refines : it->second.derived_from).push_back(edge.dst);
  }
  std::vector<AuditEntry> out;
  out.reserve(entries.size());
  for (auto& [id, entry] : entries) out.push_back(std::move(entry));
  return out;
}

// Keeps the head a valid replay reached (a later head only, as two runs
// may verify one region side by side); a whole chain found broken drops
// the kept head, so the next check reads the whole chain again.
void keep_head(const BeliefGraph& graph, const std::vector<AuditEntry>& audit, const ChainReport& report, bool whole,
               std::uint64_t read_at) {
  GraphHeads& heads = graph.heads();
  if (!report.valid) {
    if (!whole) return;
    std::lock_guard lock(heads.verified_mu);
    heads.verified.reset();
    return;
  }
  if (audit.empty() || !audit.back().atom) return;
  auto check = decode_check_payload(audit.back().atom->payload);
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
  auto audit = audit_entries(graph, from ? std::optional<AtomId>(from->head.atom_id) : std::nullopt);
  if (!audit) return std::unexpected(std::move(audit.error()));
  auto report =
      replay_chain(*audit, states_of(graph), from ? std::string_view(from->head.this_hash) : std::string_view());
  if (!report) return report;
  if (from) report->total_checks += from->checks;
  auto cut = recorded_head_breaches(graph);
  if (!cut) return std::unexpected(std::move(cut.error()));
  report->breaches.insert(report->breaches.end(), cut->begin(), cut->end());
  report->valid = report->breaches.empty();
  keep_head(graph, *audit, *report, !from, read_at);
  if (report->valid) {
    // The head reached: the newest atom read, else the one verified before.
    std::optional<ChainHead> reached;
    if (!audit->empty()) {
      if (auto check = decode_check_payload(audit->back().atom->payload)) {
        reached = ChainHead{audit->back().id, std::move(check->this_hash)};
      }
    } else if (from) {
      reached = from->head;
    }
    if (reached) record_verified_head(graph, *reached, report->total_checks);
  }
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
  if (!atom && atom.error().is_unauthentic()) return std::optional<Verified>();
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

#include "ai/self_model.h"

#include <map>

#include "ai/goal_task.h"
#include "ai/payload_fields.h"
#include "llm/hex_text.h"
#include "llm/json_fields.h"
#include "platform/blake3.h"

namespace roz::ai {

std::string self_model_digest(const SelfModel& model, std::string_view prev_hash) {
  constexpr std::string_view kTag = "kestrix-self-model-v1";
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kTag.size() + 8 + model.identity.size() + 9 + 8 + prev_hash.size());
  const auto put_u64 = [&bytes](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto put_text = [&](std::string_view text) {
    put_u64(text.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
  };
  bytes.insert(bytes.end(), kTag.begin(), kTag.end());
  put_text(model.identity);
  bytes.push_back(model.goal_ref ? 1 : 0);
  if (model.goal_ref) put_u64(*model.goal_ref);
  put_text(prev_hash);
  return llm::lower_hex(platform::blake3(bytes));
}

sql::json::JsonValue self_model_payload(const SelfModel& model, std::optional<std::string_view> prev_hash) {
  sql::json::JsonValue payload = llm::make_object({
      {"identity", llm::text(model.identity)},
      {"goal_ref", model.goal_ref ? llm::unsigned_number(*model.goal_ref) : sql::json::JsonValue::null()},
  });
  if (prev_hash) {
    payload.as_object().insert_or_assign("prev_hash", llm::text(*prev_hash));
    payload.as_object().insert_or_assign("this_hash", llm::text(self_model_digest(model, *prev_hash)));
  }
  return payload;
}

mem::AtomInput self_model_atom(const SelfModel& model, std::optional<std::string_view> prev_hash) {
  mem::AtomInput atom = record_draft("self_model", model.identity, self_model_payload(model, prev_hash));
  atom.immutable = true;
  return atom;
}

GraphResult<std::optional<AtomId>> single_head(const std::vector<AtomId>& versions,
                                               const std::set<AtomId>& superseded) {
  if (versions.empty()) return std::optional<AtomId>();
  std::optional<AtomId> head;
  for (AtomId id : versions) {
    if (superseded.contains(id)) continue;
    if (head) return graph_failure(GraphError::SelfModelChainBroken{});
    head = id;
  }
  if (!head) return graph_failure(GraphError::SelfModelChainBroken{});
  return head;
}

namespace {

enum class Write { First, Above, Either };

// `at`: the generation before the reads that found the head.
void cache_head(const BeliefGraph& graph, std::optional<AtomId> id, std::uint64_t at) {
  std::lock_guard lock(graph.heads().self_model_mu);
  graph.heads().self_model = id;
  graph.heads().self_model_at = at;
}

// Stores a version above `head` (the first one without) and caches it;
// the caller holds the writer. A goal the model names must be a live goal
// atom.
GraphResult<AtomId> store_version(const BeliefGraph& graph, const SelfModel& model, std::optional<AtomId> head) {
  if (model.goal_ref) {
    if (auto goal = graph.require_kind(*model.goal_ref, kGoalKind); !goal) {
      return std::unexpected(std::move(goal.error()));
    }
  }
  // The digest the new version names: its predecessor's, none for a
  // predecessor written before digests were kept.
  std::string prev_hash;
  std::vector<mem::AtomLink> links;
  if (head) {
    auto older = graph.fetch_one(*head);
    if (!older) return std::unexpected(std::move(older.error()));
    if (*older) prev_hash = payload_opt_str((*older)->payload, "this_hash").value_or("");
    links.push_back({static_cast<std::int64_t>(*head), mem::EdgeKind::Supersedes});
  }
  auto id = graph.remember_linked(self_model_atom(model, prev_hash), links);
  if (!id) return id;
  // No other write came between: the caller holds the writer.
  cache_head(graph, *id, graph.chain_read_generation());
  return id;
}

// Reads the head and stores the version while this thread holds the
// writer, so no other write can come between.
GraphResult<AtomId> write_version(const BeliefGraph& graph, const SelfModel& model, Write write) {
  auto turn = graph.writer_turn();
  if (!turn) return std::unexpected(std::move(turn.error()));
  std::optional<AtomId> head;
  if (write == Write::First) {
    auto last = graph.fetch_last("self_model");
    if (!last) return std::unexpected(std::move(last.error()));
    if (*last) return graph_failure(GraphError::SelfModelExists{});
  } else {
    auto found = self_model_head(graph);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found && write == Write::Above) return graph_failure(GraphError::NoSelfModel{});
    head = *found;
  }
  return store_version(graph, model, head);
}

}  // namespace

GraphResult<AtomId> set_self_model(const BeliefGraph& graph, const SelfModel& model) {
  return write_version(graph, model, Write::First);
}

GraphResult<AtomId> supersede_self_model(const BeliefGraph& graph, const SelfModel& model) {
  return write_version(graph, model, Write::Above);
}

GraphResult<AtomId> append_self_model(const BeliefGraph& graph, const SelfModel& model) {
  return write_version(graph, model, Write::Either);
}

GraphResult<AtomId> self_model_head_or_first(const BeliefGraph& graph, const SelfModel& first) {
  auto head = self_model_head(graph);
  if (!head) return std::unexpected(std::move(head.error()));
  if (*head) return **head;
  auto turn = graph.writer_turn();
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Another writer may have set one since.
  auto again = self_model_head(graph);
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again) return **again;
  return store_version(graph, first, std::nullopt);
}

namespace {

std::unexpected<GraphError> damaged(AtomId version, std::string detail) {
  return graph_failure(GraphError::SelfModelChainBroken{error_id(version), std::move(detail)});
}

// A version's stored record: its model, and its digests when it has them.
struct StoredVersion {
  SelfModel model;
  std::optional<std::string> prev_hash;
  std::optional<std::string> this_hash;
};

GraphResult<StoredVersion> stored_version(const GraphAtom& atom) {
  auto identity = payload_str(atom.payload, "identity", "self_model");
  if (!identity) return std::unexpected(std::move(identity.error()));
  StoredVersion v;
  v.model.identity = std::move(*identity);
  v.model.goal_ref = payload_u64(atom.payload, "goal_ref");
  v.prev_hash = payload_opt_str(atom.payload, "prev_hash");
  v.this_hash = payload_opt_str(atom.payload, "this_hash");
  if (atom.text != v.model.identity) return damaged(atom.id, "its text is not its identity");
  if (v.prev_hash.has_value() != v.this_hash.has_value()) return damaged(atom.id, "its digest is incomplete");
  if (v.this_hash && self_model_digest(v.model, *v.prev_hash) != *v.this_hash) {
    return damaged(atom.id, "its digest does not match its identity");
  }
  return v;
}

// `newer` supersedes `older` (none: the first version of the chain).
GraphResult<void> link_holds(const GraphAtom& newer, const StoredVersion& n, const StoredVersion* older) {
  const bool older_has = older != nullptr && older->this_hash.has_value();
  if (!n.this_hash) {
    if (older_has) return damaged(newer.id, "it carries no digest above a version that has one");
    return {};
  }
  const std::string expected = older_has ? *older->this_hash : std::string();
  if (*n.prev_hash != expected) {
    return damaged(newer.id, older != nullptr ? "it does not name the digest of the version it supersedes"
                                              : "the version it names is gone");
  }
  return {};
}

}  // namespace

GraphResult<std::optional<AtomId>> verify_self_model_chain(const BeliefGraph& graph) {
  // One snapshot: a version and its edge committed beside the reads are
  // seen together or not at all.
  const mem::EdgeKind supersedes[] = {mem::EdgeKind::Supersedes};
  auto window = graph.fetch_kind_linked(
      {.kind = "self_model", .limit = kSelfModelWindow, .newest = true, .end = mem::ListedEnd::Either}, supersedes);
  if (!window) return std::unexpected(std::move(window.error()));
  const std::vector<GraphAtom>& versions = window->atoms;
  std::vector<AtomId> ids;
  ids.reserve(versions.size());
  for (const GraphAtom& v : versions) ids.push_back(v.id);
  std::map<AtomId, std::vector<AtomId>> out_of;
  std::map<AtomId, std::vector<AtomId>> into;
  std::set<AtomId> superseded;
  for (const BeliefGraph::LinkedEdge& edge : window->edges) {
    if (edge.src == edge.dst) return damaged(edge.src, "it supersedes itself");
    out_of[edge.src].push_back(edge.dst);
    into[edge.dst].push_back(edge.src);
    superseded.insert(edge.dst);
  }
  auto head = single_head(ids, superseded);
  if (!head || !*head) return head;
  if (**head != ids.back()) return graph_failure(GraphError::SelfModelChainBroken{});

  // From the head back: each version supersedes the next older one alone
  // and is superseded by the next newer one alone.
  std::vector<StoredVersion> stored;
  stored.reserve(versions.size());
  for (const GraphAtom& v : versions) {
    if (!v.immutable) return damaged(v.id, "it is mutable");
    auto record = stored_version(v);
    if (!record) return std::unexpected(std::move(record.error()));
    stored.push_back(std::move(*record));
  }
  for (std::size_t i = versions.size(); i-- > 0;) {
    const AtomId id = ids[i];
    const std::vector<AtomId> newer = i + 1 < ids.size() ? std::vector<AtomId>{ids[i + 1]} : std::vector<AtomId>{};
    if (into[id] != newer) return damaged(id, "it is superseded out of turn");
    if (i > 0) {
      if (out_of[id] != std::vector<AtomId>{ids[i - 1]}) {
        return damaged(id, "it does not supersede the version before it");
      }
      if (auto held = link_holds(versions[i], stored[i], &stored[i - 1]); !held) return std::unexpected(held.error());
      continue;
    }
    // The oldest version read: the first of the chain, or one above an
    // older live version below the window.
    const std::vector<AtomId>& below = out_of[id];
    if (below.size() > 1) return damaged(id, "it supersedes more than one version");
    if (below.empty()) {
      if (auto held = link_holds(versions[0], stored[0], nullptr); !held) return std::unexpected(held.error());
      continue;
    }
    if (below.front() > id) return damaged(id, "it supersedes a newer version");
    auto older = graph.fetch_one(below.front());
    if (!older) return std::unexpected(std::move(older.error()));
    if (!*older || (*older)->kind != "self_model") return damaged(id, "it supersedes an atom that is no version");
    auto older_record = stored_version(**older);
    if (!older_record) return std::unexpected(std::move(older_record.error()));
    if (auto held = link_holds(versions[0], stored[0], &*older_record); !held) return std::unexpected(held.error());
  }
  return head;
}

GraphResult<std::optional<AtomId>> self_model_head(const BeliefGraph& graph) {
  std::optional<AtomId> cached;
  std::uint64_t cached_at = 0;
  {
    std::lock_guard lock(graph.heads().self_model_mu);
    cached = graph.heads().self_model;
    cached_at = graph.heads().self_model_at;
  }
  // The cached head stands while no supersedes edge was written or removed
  // and no atom deleted since it was found (by any handle, run or plain
  // memory call), and no version was stored beside it: a later self-model
  // atom, from a plain remember of the kind, is a second head.
  if (cached && !graph.chain_changed_since(mem::ChainChange::Supersession, cached_at) &&
      !graph.chain_changed_since(mem::ChainChange::Deletion, cached_at)) {
    auto newest = graph.fetch_last("self_model");
    if (!newest) return std::unexpected(std::move(newest.error()));
    if (*newest && (*newest)->id == *cached) return cached;
  }
  // The chain is read without the lock; the judgement is kept as of the
  // generation before its snapshot, which may be older than what it saw.
  const std::uint64_t at = graph.chain_read_generation();
  auto head = verify_self_model_chain(graph);
  // A broken or empty chain leaves nothing cached.
  cache_head(graph, head ? *head : std::nullopt, at);
  return head;
}

}  // namespace roz::ai

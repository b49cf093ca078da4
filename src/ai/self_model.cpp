#include "ai/self_model.h"

#include "ai/goal_task.h"
#include "llm/json_fields.h"

namespace roz::ai {

sql::json::JsonValue self_model_payload(const SelfModel& model) {
  return llm::make_object({
      {"identity", llm::text(model.identity)},
      {"goal_ref", model.goal_ref ? llm::unsigned_number(*model.goal_ref) : sql::json::JsonValue::null()},
  });
}

mem::AtomInput self_model_atom(const SelfModel& model) {
  mem::AtomInput atom = record_draft("self_model", model.identity, self_model_payload(model));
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
  std::vector<mem::AtomLink> links;
  if (head) links.push_back({static_cast<std::int64_t>(*head), mem::EdgeKind::Supersedes});
  auto id = graph.remember_linked(self_model_atom(model), links);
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

GraphResult<std::optional<AtomId>> verify_self_model_chain(const BeliefGraph& graph) {
  // One snapshot: a version and its edge committed beside the reads are
  // seen together or not at all.
  auto window = graph.supersession_window("self_model", kSelfModelWindow);
  if (!window) return std::unexpected(std::move(window.error()));
  std::vector<AtomId> versions(window->atoms.begin(), window->atoms.end());
  std::set<AtomId> superseded(window->superseded.begin(), window->superseded.end());
  return single_head(versions, superseded);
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

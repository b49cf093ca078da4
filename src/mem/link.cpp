#include "mem/link.h"

#include <cmath>
#include <functional>
#include <unordered_set>

#include "mem/chain_change.h"
#include "mem/live_atoms.h"
#include "mem/payload_json.h"
#include "mem/region_resolution.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

namespace {

using sql::Value;

constexpr std::string_view kUnmarkSimilarity = "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2";

bool is_ordering(EdgeKind kind) { return kind == EdgeKind::Supersedes || kind == EdgeKind::DependsOn; }

// Whether `src` is reachable from `dst` along live edges of `kind`. A
// source that no edge of the kind enters is reachable from nothing (the
// usual case of a new atom's first links), so the walk is needed only
// for the others.
Status check_no_cycle(Memory& memory, sql::Connection& connection, const RegionHandle& handle, std::int64_t src,
                      std::int64_t dst, EdgeKind kind, const buffer::SharedCancelToken& token) {
  const Value entering[] = {Value::integer(src), Value::text(edge_kind_name(kind))};
  auto entered = run_query(connection, "SELECT 1 FROM memory_edges WHERE dst_id = $1 AND kind = $2 LIMIT 1", entering);
  if (!entered) return std::unexpected(std::move(entered.error()));
  if (entered->rows.empty()) return {};
  std::vector<std::int64_t> frontier{dst};
  std::unordered_set<std::int64_t> visited{dst};
  GraphBudget budget{0, kCycleCheckLimit, 0, kCycleCheckLimit};
  const EdgeKind kinds[] = {kind};
  while (!frontier.empty()) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    auto reached = expand_graph_hop(memory, connection, handle, frontier, visited, kinds, budget, token);
    if (!reached) {
      const auto* limit = reached.error().get_if<MemoryError::WorkLimitExceeded>();
      if (limit != nullptr && limit->what == "graph expansion") {
        return std::unexpected(
            MemoryError::invalid(format_text("region cycle check exceeds the engine limit {}", kCycleCheckLimit)));
      }
      return std::unexpected(std::move(reached.error()));
    }
    std::vector<std::int64_t> next;
    for (std::int64_t atom : *reached) {
      if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
      if (atom == src) return failure(MemoryError::LinkCycle{src, dst});
      if (visited.insert(atom).second) next.push_back(atom);
    }
    frontier = std::move(next);
  }
  return {};
}

}  // namespace

Status upsert_edge(sql::Connection& connection, std::int64_t src, std::int64_t dst, EdgeKind kind,
                   const std::optional<sql::json::JsonValue>& evidence, float weight) {
  Value evidence_text;
  if (evidence) {
    std::string buffer;
    buffer.reserve(128);
    write_compact_json(*evidence, buffer);
    evidence_text = Value::text(buffer);
  }
  const Value parameters[] = {Value::integer(src), Value::integer(dst), Value::text(edge_kind_name(kind)),
                              Value::real(static_cast<double>(weight)), std::move(evidence_text)};
  return run_statement(connection,
                       "INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES ($1, $2, $3, $4, "
                       "$5) ON CONFLICT (src_id, dst_id, kind) DO UPDATE SET weight = excluded.weight, evidence_ref = "
                       "excluded.evidence_ref",
                       parameters);
}

// The frame both edge writes share: under both engine locks, one
// transaction that re-checks the region and proves both ends live before
// `body` runs; a region found gone is evicted after the transaction.
static Status edge_write(Memory& memory, std::string_view name, std::int64_t src, std::int64_t dst,
                  const buffer::SharedCancelToken& token,
                  const std::function<Status(sql::Connection&, const RegionHandle&)>& body) {
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  core::Database& database = *memory.database();
  auto turn = take_write_turn(database, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(database);
  Status result;
  {
    std::lock_guard write(database.memory_write_lock());
    auto connection = open_connection(memory.database());
    if (!connection) return std::unexpected(std::move(connection.error()));
    result = in_transaction(*connection, [&]() -> Status {
      if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
      if (auto same = check_region_row(memory, *connection, *handle, name, false); !same) return same;
      const std::int64_t ends[] = {src, dst};
      if (auto live = select_live_atoms(memory, *connection, *handle, name, ends); !live) return live;
      if (auto done = body(*connection, *handle); !done) return done;
      if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
      return {};
    });
  }
  if (!result) evict_if_not_found(memory, name, handle->region_id, result.error(), span);
  return result;
}

Status Memory::link(std::string_view region, std::int64_t src, std::int64_t dst, EdgeKind kind, float weight,
                    const std::optional<sql::json::JsonValue>& evidence) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  if (!std::isfinite(weight)) return std::unexpected(MemoryError::invalid("edge weight must be finite"));
  return edge_write(*this, normalize_region_name(region), src, dst, token,
                    [&](sql::Connection& connection, const RegionHandle& handle) -> Status {
                      if (src == dst) return failure(MemoryError::LinkCycle{src, src});
                      if (kind == EdgeKind::Supersedes) {
                        mark_chain_change(connection.database(), handle.region_id, ChainChange::Supersession);
                      }
                      if (is_ordering(kind)) {
                        if (auto acyclic = check_no_cycle(*this, connection, handle, src, dst, kind, token); !acyclic) {
                          return acyclic;
                        }
                      }
                      if (auto upserted = upsert_edge(connection, src, dst, kind, evidence, weight); !upserted) {
                        return upserted;
                      }
                      if (kind != EdgeKind::SimilarTo) return {};
                      const Value pair[] = {Value::integer(src), Value::integer(dst)};
                      return run_statement(connection, kUnmarkSimilarity, pair);
                    });
}

Result<bool> Memory::unlink(std::string_view region, std::int64_t src, std::int64_t dst, EdgeKind kind) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  bool removed = false;
  auto done = edge_write(*this, normalize_region_name(region), src, dst, token,
                         [&](sql::Connection& connection, const RegionHandle& handle) -> Status {
                           if (kind == EdgeKind::Supersedes) {
                             mark_chain_change(connection.database(), handle.region_id, ChainChange::Supersession);
                           }
                           const Value parameters[] = {Value::integer(src), Value::integer(dst),
                                                       Value::text(edge_kind_name(kind))};
                           auto deleted = connection.execute_params(
                               "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = $3", parameters);
                           if (!deleted) return std::unexpected(MemoryError::from_sql(std::move(deleted.error())));
                           removed = deleted->affected() != nullptr && deleted->affected()->count != 0;
                           if (kind != EdgeKind::SimilarTo || !removed) return {};
                           const Value pair[] = {Value::integer(src), Value::integer(dst)};
                           return run_statement(connection, kUnmarkSimilarity, pair);
                         });
  if (!done) return std::unexpected(std::move(done.error()));
  return removed;
}

}  // namespace roz::mem

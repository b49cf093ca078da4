#include "mem/similarity_web.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "mem/byte_order.h"
#include "mem/candidates.h"
#include "mem/count.h"
#include "mem/graph_hits.h"
#include "mem/link.h"
#include "mem/live_atoms.h"
#include "mem/payload_json.h"
#include "mem/recall.h"
#include "mem/region_resolution.h"
#include "mem/remember.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_recall.h"
#include "mem/sealed_span.h"
#include "mem/stored_value.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"
#include "sql/connection/rollback_on_fault.h"
#include "sql/json/json_reader.h"

namespace roz::mem {

namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<SimilarityLinkCounts> recompute_similarity_edges(Memory& memory, sql::Connection& connection,
                                                        std::string_view name, const RegionHandle& handle,
                                                        std::int64_t src_id, std::span<const SimilarityEdgeTarget> targets,
                                                        const buffer::SharedCancelToken& token, bool allow_repair) {
  std::map<std::int64_t, const SimilarityEdgeTarget*> by_destination;
  for (const SimilarityEdgeTarget& target : targets) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (!std::isfinite(target.weight)) return std::unexpected(MemoryError::invalid("edge weight must be finite"));
    if (target.dst_id == src_id) return failure(MemoryError::LinkCycle{src_id, src_id});
    if (!by_destination.emplace(target.dst_id, &target).second) {
      return std::unexpected(MemoryError::invalid(format_text("duplicate destination atom {}", target.dst_id)));
    }
  }
  std::vector<std::int64_t> ids{src_id};
  for (const auto& [dst, target] : by_destination) ids.push_back(dst);
  ids = sorted_unique_ids(ids);
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto same = check_region_row(memory, connection, handle, name, allow_repair); !same) {
    return std::unexpected(std::move(same.error()));
  }
  if (auto live = select_live_atoms(memory, connection, handle, name, ids); !live) {
    return std::unexpected(std::move(live.error()));
  }

  SimilarityLinkCounts counts;
  const Value source[] = {Value::integer(src_id)};
  auto managed = run_query(connection, "SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1", source);
  if (!managed) return std::unexpected(std::move(managed.error()));
  for (const sql::Row& row : managed->rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto dst = decode_stored_integer(row.at(0));
    if (!dst) return std::unexpected(std::move(dst.error()));
    if (!by_destination.contains(*dst)) ++counts.removed;
  }
  if (auto deleted = run_statement(connection,
                                   "DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN "
                                   "(SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1)",
                                   source);
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  if (auto deleted = run_statement(connection, "DELETE FROM memory_similarity_edges WHERE src_id = $1", source);
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }

  for (const auto& [dst, target] : by_destination) {
    if (buffer::is_cancelled(token)) return interrupted();
    const Value pair[] = {Value::integer(src_id), Value::integer(dst)};
    auto explicit_edge = run_query(
        connection, "SELECT 1 FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to' LIMIT 1",
        pair);
    if (!explicit_edge) return std::unexpected(std::move(explicit_edge.error()));
    if (!explicit_edge->rows.empty()) continue;
    if (auto edge = upsert_edge(connection, src_id, dst, EdgeKind::SimilarTo, target->evidence, target->weight); !edge) {
      return std::unexpected(std::move(edge.error()));
    }
    if (auto marked = run_statement(connection, "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ($1, $2)",
                                    pair);
        !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    ++counts.added;
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return counts;
}

Result<SimilaritySource> load_similarity_source(Memory& memory, sql::Connection& connection, std::string_view name,
                                                const RegionHandle& handle, std::int64_t atom_id) {
  const Value parameters[] = {Value::integer(atom_id), Value::integer(handle.region_id), Value::timestamp(now_micros())};
  // An encrypted row leads with its id, so the key-record reader can check
  // that the slot still holds this atom.
  const std::string statement = format_text(
      "SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)",
      handle.encrypted() ? "id, sealed, access_count, created_at, key_slot, key_gen"
                         : "embedding, access_count, created_at",
      handle.atom_table);
  auto rows = run_query(connection, statement, parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto not_live = [&] { return failure(MemoryError::AtomNotLive{atom_id, std::string(name)}); };
  if (rows->rows.empty()) return not_live();
  const sql::Row& row = rows->rows.front();
  SimilaritySource source;
  std::size_t next = 1;
  if (!handle.encrypted()) {
    if (row.at(0).kind() != sql::ValueKind::Vector) {
      return std::unexpected(MemoryError::invalid(format_text("atom embedding not a vector: {}", value_debug(row.at(0)))));
    }
    const std::span<const float> stored = row.at(0).as_vector();
    source.embedding.assign(stored.begin(), stored.end());
  } else {
    auto keys = read_atom_key_records(*memory.database(), std::span(&row, 1), 4, 5);
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (!keys->front()) return not_live();
    auto blob = decode_stored_blob(row.at(1));
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto plaintext = open_sealed_plaintext(*handle.region_key, *keys->front(), static_cast<std::uint64_t>(atom_id), *blob);
    platform::secure_wipe(keys->front()->data(), keys->front()->size());
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    auto view = decode_sealed_plaintext(*plaintext);
    if (!view) return std::unexpected(std::move(view.error()));
    source.embedding.resize(view->components);
    std::memcpy(source.embedding.data(), view->component_bytes.data(), view->component_bytes.size());
    next = 2;
  }
  auto count = decode_stored_integer(row.at(next));
  if (!count) return std::unexpected(std::move(count.error()));
  source.access_count = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
  auto created = decode_nullable_timestamp(row.at(next + 1));
  if (!created) return std::unexpected(std::move(created.error()));
  source.created_at = *created;
  return source;
}

std::vector<SimilarityEdgeTarget> similarity_edge_targets(std::span<const ProtectedHit> hits, std::int64_t src_id,
                                                      std::uint64_t neighbors, float max_distance) {
  std::vector<SimilarityEdgeTarget> targets;
  for (const ProtectedHit& hit : hits) {
    if (targets.size() >= neighbors) break;
    if (hit->id == src_id || !hit->distance) continue;
    const float distance = *hit->distance;
    // A NaN distance fails the comparison and is dropped.
    if (!(distance <= max_distance)) continue;
    targets.push_back(SimilarityEdgeTarget{hit->id, 1.0f / (1.0f + std::max(distance, 0.0f)), std::nullopt});
  }
  return targets;
}

}  // namespace roz::mem

namespace roz::mem {

namespace {

using sql::Value;

constexpr std::size_t kPolicyPage = 256;

struct SimilarityPolicy {
  std::int64_t src_id = 0;
  std::uint64_t neighbors = 0;
  float max_distance = 0.0f;
  std::vector<std::string> kinds;
};

// `last` is the page's last source id (the next cursor), also when its
// policy vanished between the two reads.
struct PolicyPage {
  std::optional<std::int64_t> last;
  std::vector<SimilarityPolicy> policies;
};

std::unexpected<MemoryError> cancelled() { return std::unexpected(MemoryError::interrupted()); }

Result<std::vector<std::string>> decode_policy_kinds(const Value& value) {
  auto text = decode_stored_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = sql::json::parse_json_text(*text);
  if (!parsed) {
    return std::unexpected(
        MemoryError::invalid("stored similarity kind filter is invalid: " + json_error_text(parsed.error())));
  }
  if (!parsed->is_array()) {
    return std::unexpected(MemoryError::invalid("stored similarity kind filter is invalid: not an array"));
  }
  std::vector<std::string> kinds;
  for (const sql::json::JsonValue& kind : parsed->as_array()) {
    if (!kind.is_string()) {
      return std::unexpected(MemoryError::invalid("stored similarity kind filter is invalid: not a string"));
    }
    kinds.push_back(kind.as_string());
  }
  sort_unique_byte_order(kinds);
  return kinds;
}

Result<SimilarityPolicy> decode_policy(const sql::Row& row) {
  SimilarityPolicy policy;
  auto neighbors = decode_stored_integer(row.at(1));
  if (!neighbors) return std::unexpected(std::move(neighbors.error()));
  if (*neighbors < 0) return std::unexpected(MemoryError::invalid("stored similarity neighbor count is out of range"));
  policy.neighbors = static_cast<std::uint64_t>(*neighbors);
  auto distance = decode_stored_f32(row.at(2));
  if (!distance) return std::unexpected(std::move(distance.error()));
  policy.max_distance = *distance;
  auto kinds = decode_policy_kinds(row.at(3));
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  policy.kinds = std::move(*kinds);
  auto src = decode_stored_integer(row.at(0));
  if (!src) return std::unexpected(std::move(src.error()));
  policy.src_id = *src;
  return policy;
}

Result<PolicyPage> policy_page(Memory& memory, const RegionHandle& handle, std::int64_t after,
                                                  const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return cancelled();
  std::vector<std::int64_t> ids;
  {
    auto connection = open_connection(memory.database());
    if (!connection) return std::unexpected(std::move(connection.error()));
    const Value page[] = {Value::integer(handle.region_id), Value::integer(after)};
    auto rows = run_query(*connection,
                          format_text("SELECT src_id FROM memory_similarity_policies WHERE region_id = $1 AND src_id "
                                      "> $2 ORDER BY src_id LIMIT {}",
                                      kPolicyPage),
                          page);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const sql::Row& row : rows->rows) {
      if (buffer::is_cancelled(token)) return cancelled();
      auto id = decode_stored_integer(row.at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(*id);
    }
  }
  PolicyPage page;
  if (ids.empty()) return page;
  page.last = ids.back();
  if (buffer::is_cancelled(token)) return cancelled();
  std::string list;
  for (const std::int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  const Value region[] = {Value::integer(handle.region_id)};
  auto rows = run_query(*connection,
                        "SELECT src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM memory_similarity_policies "
                        "WHERE region_id = $1 AND src_id IN (" +
                            list + ") ORDER BY src_id",
                        region);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return cancelled();
    auto policy = decode_policy(row);
    if (!policy) return std::unexpected(std::move(policy.error()));
    page.policies.push_back(std::move(*policy));
  }
  return page;
}

// A sealed source whose key is gone (its row outlived a forget) is not
// live either: its web goes, rather than failing every later rebuild.
Result<bool> source_is_live(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                            std::int64_t src_id) {
  const Value probe[] = {Value::integer(src_id), Value::integer(handle.region_id), Value::timestamp(now_micros())};
  auto rows = run_query(connection,
                        format_text("SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR "
                                    "expires_at > $3) LIMIT 1",
                                    handle.encrypted() ? "id, key_slot, key_gen" : "1", handle.atom_table),
                        probe);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty() || !handle.encrypted()) return !rows->rows.empty();
  auto live = read_atom_key_records_from_file(*memory.database(), rows->rows, 1, 2);
  if (!live) return std::unexpected(std::move(live.error()));
  return !live->empty() && live->front();
}

// BEGIN, the body, COMMIT; a failure after BEGIN rolls back, and a failing
// ROLLBACK never replaces the first error.
template <class Body>
Status in_write_transaction(sql::Connection& connection, Body&& body) {
  if (auto begun = run_statement(connection, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  const sql::RollbackOnFault unwinding(connection);
  Status done = body();
  if (done) {
    if (auto committed = run_statement(connection, "COMMIT"); !committed) done = std::unexpected(std::move(committed.error()));
  }
  if (!done) (void)connection.execute("ROLLBACK");
  return done;
}

}  // namespace

Result<std::vector<RecallCandidate>> query_similarity_candidates(const RegionHandle& handle, const RecallQuery& query,
                                                                 std::span<const float> vector,
                                                                 sql::Connection& connection,
                                                                 const buffer::SharedCancelToken& token) {
  const std::string_view op = distance_operator(handle.metric);
  std::vector<Value> parameters{Value::vector(vector), Value::integer(handle.region_id)};
  std::vector<std::string> conditions{"region_id = $2"};
  if (!query.kinds.empty()) {
    std::string placeholders;
    for (const std::string& kind : query.kinds) {
      parameters.push_back(Value::text(kind));
      placeholders += (placeholders.empty() ? "$" : ", $") + std::to_string(parameters.size());
    }
    conditions.push_back("kind IN (" + placeholders + ")");
  }
  parameters.push_back(Value::timestamp(now_micros()));
  const std::size_t n = parameters.size();
  conditions.push_back(format_text("(expires_at IS NULL OR expires_at > ${})", n));
  if (!query.include_superseded) {
    conditions.push_back(format_text(
        "id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN {} src ON src.id = e.src_id JOIN {} dst ON dst.id = "
        "e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $2 AND dst.region_id = $2 AND (src.expires_at IS "
        "NULL OR src.expires_at > ${}) AND (dst.expires_at IS NULL OR dst.expires_at > ${}))",
        handle.atom_table, handle.atom_table, n, n));
  }
  std::string where;
  for (const std::string& condition : conditions) where += (where.empty() ? "" : " AND ") + condition;
  const std::string statement = format_text(
      "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, expires_at, embedding {} "
      "$1, 0.0, immutable FROM {} WHERE {} ORDER BY embedding {} $1, id LIMIT {}",
      op, handle.atom_table, where, op, query.k);
  auto rows = run_query(connection, statement, parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RecallCandidate> candidates;
  candidates.reserve(rows->rows.size());
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return cancelled();
    auto candidate = decode_candidate_row(row);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

Result<std::pair<std::uint64_t, std::uint64_t>> Memory::reweave_similarity_edges(
    std::string_view region, const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return cancelled();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const bool sealed = handle->encrypted();
  std::uint64_t rewoven = 0;
  std::uint64_t cleared = 0;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  // An encrypted region's phases run under a span each (key liveness is
  // read in both), which also takes the drop of an evicted attachment.
  auto fail = [&](MemoryError error, std::optional<SealedSpan>& span) -> std::unexpected<MemoryError> {
    if (span) {
      evict_if_not_found(*this, name, handle->region_id, error, *span);
    } else if (error.is<MemoryError::RegionNotFound>()) {
      (void)regions_->take(name, handle->region_id);
    }
    return std::unexpected(std::move(error));
  };
  for (;;) {
    auto page = policy_page(*this, *handle, cursor, token);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!page->last) return std::pair{rewoven, cleared};
    cursor = *page->last;
    for (const SimilarityPolicy& policy : page->policies) {
      if (buffer::is_cancelled(token)) return cancelled();
      std::optional<std::vector<SimilarityEdgeTarget>> targets;
      {
        std::optional<SealedSpan> span;
        if (sealed) span.emplace(*database_);
        auto connection = open_connection(database_);
        if (!connection) return std::unexpected(std::move(connection.error()));
        if (auto same = check_region_row(*this, *connection, *handle, name, true); !same) return fail(same.error(), span);
        auto live = source_is_live(*this, *connection, *handle, policy.src_id);
        if (!live) return std::unexpected(std::move(live.error()));
        if (*live) {
          auto source = load_similarity_source(*this, *connection, name, *handle, policy.src_id);
          if (!source) return std::unexpected(std::move(source.error()));
          if (buffer::is_cancelled(token)) return cancelled();
          RecallQuery query = RecallQuery{}.with_kinds(policy.kinds);
          query.embedding = source->embedding;
          query.k = policy.neighbors == std::numeric_limits<std::uint64_t>::max() ? policy.neighbors
                                                                                  : policy.neighbors + 1;
          query.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
          auto candidates =
              sealed ? sealed_ann_candidates(*this, name, *handle, query, source->embedding, *connection, *span,
                                             query.k, token)
                     : query_similarity_candidates(*handle, query, source->embedding, *connection, token);
          if (!candidates) return std::unexpected(std::move(candidates.error()));
          std::vector<ProtectedHit> hits =
              fuse_and_rank(std::move(*candidates), query.weights, now_micros(), query.k);
          if (buffer::is_cancelled(token)) return cancelled();
          targets = similarity_edge_targets(hits, policy.src_id, policy.neighbors, policy.max_distance);
        }
      }
      if (buffer::is_cancelled(token)) return cancelled();
      auto turn = take_write_turn(*database_, token);
      if (!turn) return std::unexpected(std::move(turn.error()));
      std::optional<SealedSpan> span;
      if (sealed) span.emplace(*database_);
      std::lock_guard write(database_->memory_write_lock());
      auto connection = open_connection(database_);
      if (!connection) return std::unexpected(std::move(connection.error()));
      const Value source_id[] = {Value::integer(policy.src_id)};
      Status written = in_write_transaction(*connection, [&]() -> Status {
        if (targets) {
          auto counts = recompute_similarity_edges(*this, *connection, name, *handle, policy.src_id, *targets, token, true);
          if (!counts) return std::unexpected(std::move(counts.error()));
          rewoven += counts->added;
          cleared += counts->removed;
          return {};
        }
        if (buffer::is_cancelled(token)) return cancelled();
        if (auto same = check_region_row(*this, *connection, *handle, name, true); !same) return same;
        auto counted = run_query(*connection, "SELECT COUNT(*) FROM memory_similarity_edges WHERE src_id = $1",
                                 source_id);
        if (!counted) return std::unexpected(std::move(counted.error()));
        std::int64_t pairs = 0;
        if (!counted->rows.empty()) {
          auto count = decode_stored_integer(counted->rows.front().at(0));
          if (!count) return std::unexpected(std::move(count.error()));
          pairs = std::max<std::int64_t>(*count, 0);
        }
        for (const char* statement :
             {"DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN (SELECT dst_id FROM "
              "memory_similarity_edges WHERE src_id = $1)",
              "DELETE FROM memory_similarity_edges WHERE src_id = $1",
              "DELETE FROM memory_similarity_policies WHERE src_id = $1"}) {
          if (auto done = run_statement(*connection, statement, source_id); !done) {
            return std::unexpected(std::move(done.error()));
          }
        }
        if (buffer::is_cancelled(token)) return cancelled();
        cleared += static_cast<std::uint64_t>(pairs);
        return {};
      });
      if (!written) return fail(written.error(), span);
    }
  }
}

}  // namespace roz::mem

#include "mem/similarity_web.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "mem/count.h"
#include "mem/graph_hits.h"
#include "mem/link.h"
#include "mem/live_atoms.h"
#include "mem/region_resolution.h"
#include "mem/remember.h"
#include "mem/sealed_atom.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<SimilarityLinkCounts> recompute_similarity_edges(Memory& memory, sql::Connection& connection,
                                                        std::string_view name, const RegionHandle& handle,
                                                        std::int64_t src_id, std::span<const SimilarityEdgeSpec> specs,
                                                        const buffer::SharedCancelToken& token, bool allow_repair) {
  std::map<std::int64_t, const SimilarityEdgeSpec*> by_destination;
  for (const SimilarityEdgeSpec& spec : specs) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (!std::isfinite(spec.weight)) return std::unexpected(MemoryError::invalid("edge weight must be finite"));
    if (spec.dst_id == src_id) return failure(MemoryError::LinkCycle{src_id, src_id});
    if (!by_destination.emplace(spec.dst_id, &spec).second) {
      return std::unexpected(MemoryError::invalid(format_text("duplicate destination atom {}", spec.dst_id)));
    }
  }
  std::vector<std::int64_t> ids{src_id};
  for (const auto& [dst, spec] : by_destination) ids.push_back(dst);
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

  for (const auto& [dst, spec] : by_destination) {
    if (buffer::is_cancelled(token)) return interrupted();
    const Value pair[] = {Value::integer(src_id), Value::integer(dst)};
    auto explicit_edge = run_query(
        connection, "SELECT 1 FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to' LIMIT 1",
        pair);
    if (!explicit_edge) return std::unexpected(std::move(explicit_edge.error()));
    if (!explicit_edge->rows.empty()) continue;
    if (auto edge = upsert_edge(connection, src_id, dst, EdgeKind::SimilarTo, spec->evidence, spec->weight); !edge) {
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

std::vector<SimilarityEdgeSpec> similarity_edge_specs(std::span<const ProtectedHit> hits, std::int64_t src_id,
                                                      std::uint64_t neighbors, float max_distance) {
  std::vector<SimilarityEdgeSpec> specs;
  for (const ProtectedHit& hit : hits) {
    if (specs.size() >= neighbors) break;
    if (hit->id == src_id || !hit->distance) continue;
    const float distance = *hit->distance;
    // A NaN distance fails the comparison and is dropped.
    if (!(distance <= max_distance)) continue;
    specs.push_back(SimilarityEdgeSpec{hit->id, 1.0f / (1.0f + std::max(distance, 0.0f)), std::nullopt});
  }
  return specs;
}

}  // namespace roz::mem

#include "mem/evolve.h"

#include <cmath>
#include <limits>

#include "mem/count.h"
#include "mem/region_resolution.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_segment.h"
#include "mem/similarity_web.h"
#include "mem/write_turn.h"
#include "sql/connection/rollback_on_fault.h"

namespace roz::mem {

namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

float evolved_importance(std::uint64_t access_count, std::optional<std::int64_t> created_at, std::int64_t now) {
  std::int64_t age = created_at ? saturating_sub(now, *created_at) : 0;
  if (age < 0) age = 0;
  const float days = static_cast<float>(age) / 1000000.0f / 86400.0f;
  const float recency = std::exp(days * -0.6931472f / 30.0f);
  return (1.0f + std::log(1.0f + static_cast<float>(access_count))) * recency;
}

Result<EvolveResult> Memory::evolve(std::string_view region, std::int64_t atom_id, std::uint64_t neighbors,
                                    float max_distance) {
  // -0.0 passes: it compares equal to 0.
  if (!std::isfinite(max_distance) || max_distance < 0.0f) {
    return std::unexpected(MemoryError::invalid("similarity distance ceiling must be finite and non-negative"));
  }
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto pin = revalidate_region(*this, name, *handle, token);
  if (!pin) return std::unexpected(std::move(pin.error()));

  auto source = [&]() -> Result<SimilaritySource> {
    SealedSpan span(*database_);
    auto connection = open_connection(database_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto same = check_region_row(*this, *connection, *handle, name, false); !same) {
      evict_if_not_found(*this, name, handle->region_id, same.error(), span);
      return std::unexpected(std::move(same.error()));
    }
    if (handle->encrypted()) return load_similarity_source(*this, *connection, name, *handle, atom_id);
    const core::RegionPin again = database_->key_stores().pin_region(static_cast<std::uint64_t>(handle->region_id));
    span.end();
    return load_similarity_source(*this, *connection, name, *handle, atom_id);
  }();
  if (!source) return std::unexpected(std::move(source.error()));

  RecallQuery query;
  query.embedding = source->embedding;
  query.k = neighbors == std::numeric_limits<std::uint64_t>::max() ? neighbors : neighbors + 1;
  query.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
  auto hits = recall_protected(name, std::move(query), false, false, std::nullopt, token);
  if (!hits) return std::unexpected(std::move(hits.error()));
  const std::vector<SimilarityEdgeTarget> links = similarity_edge_targets(*hits, atom_id, neighbors, max_distance);
  hits->clear();
  const float importance = evolved_importance(source->access_count, source->created_at, now_micros());

  auto turn = take_write_turn(*database_, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // The embedding stays: a current sealed cache takes the new importance.
  std::optional<SealedWrite> sealed;
  std::optional<SealedSpan> span;
  if (handle->encrypted()) {
    span.emplace(*database_);
    sealed.emplace(*this, *handle);
  }
  Result<EvolveResult> result;
  {
    std::lock_guard write(database_->memory_write_lock());
    result = [&]() -> Result<EvolveResult> {
      auto connection = open_connection(database_);
      if (!connection) return std::unexpected(std::move(connection.error()));
      if (buffer::is_cancelled(token)) return interrupted();
      if (span) {
        // Not undone by a later failure: a retired segment is rebuilt on
        // the next recall.
        if (auto retired = retire_sealed_segment(*database_, *connection, handle->region_id, handle->atom_table, *span);
            !retired) {
          return std::unexpected(std::move(retired.error()));
        }
      }
      if (auto begun = run_statement(*connection, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
      const sql::RollbackOnFault unwinding(*connection);
      auto written = [&]() -> Result<EvolveResult> {
        auto counts = recompute_similarity_edges(*this, *connection, name, *handle, atom_id, links, token, false);
        if (!counts) return std::unexpected(std::move(counts.error()));
        if (neighbors > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(MemoryError::invalid("similarity neighbor count is out of range"));
        }
        const Value policy[] = {Value::integer(handle->region_id), Value::integer(atom_id),
                                Value::integer(static_cast<std::int64_t>(neighbors)), Value::real(max_distance),
                                Value::text("[]")};
        if (auto stored = run_statement(*connection,
                                        "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, "
                                        "max_distance, kinds) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (src_id) DO "
                                        "UPDATE SET region_id = $1, neighbors = $3, max_distance = $4, kinds = $5",
                                        policy);
            !stored) {
          return std::unexpected(std::move(stored.error()));
        }
        const Value score[] = {Value::real(importance), Value::integer(atom_id), Value::integer(handle->region_id)};
        if (auto updated = run_statement(
                *connection, "UPDATE " + handle->atom_table + " SET score = $1 WHERE id = $2 AND region_id = $3", score);
            !updated) {
          return std::unexpected(std::move(updated.error()));
        }
        if (buffer::is_cancelled(token)) return interrupted();
        if (auto committed = run_statement(*connection, "COMMIT"); !committed) {
          return std::unexpected(std::move(committed.error()));
        }
        return EvolveResult{counts->added, importance};
      }();
      if (!written) (void)connection->execute("ROLLBACK");
      return written;
    }();
    // A failed write rolled back: the state takes nothing.
    if (sealed && result) {
      sealed->changed(atom_id, [importance = result->importance](CachedSealedRow& row) { row.importance = importance; });
    }
    if (sealed) sealed->end();
  }
  if (span) span->end();
  if (!result && result.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
  return result;
}

}  // namespace roz::mem

#include "mem/sealed_recall.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "mem/atom_row_fields.h"
#include "mem/candidates.h"
#include "mem/count.h"
#include "mem/graph_hits.h"
#include "mem/keyword.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"
#include "mem/region_read.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "platform/secret.h"
#include "sql/eval/binary_ops.h"

namespace roz::mem {
namespace {

using sql::Value;

constexpr std::size_t kPage = 4096;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

sql::VectorMetric sql_metric(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return sql::VectorMetric::Cosine;
    case Metric::L2: return sql::VectorMetric::L2;
    case Metric::Inner: return sql::VectorMetric::NegativeInner;
  }
  return sql::VectorMetric::L2;
}

// The targets of 'supersedes' edges whose both ends are live atoms of the region.
Result<std::unordered_set<std::int64_t>> superseded_atoms(Memory& memory, sql::Connection& connection,
                                                          const RegionHandle& handle, std::int64_t now) {
  const Value parameters[] = {Value::integer(handle.region_id), Value::timestamp(now)};
  auto rows = run_query(connection,
                        format_text("SELECT e.src_id, src.key_slot, src.key_gen, e.dst_id, dst.key_slot, dst.key_gen "
                                    "FROM memory_edges e JOIN {} src ON src.id = e.src_id JOIN {} dst ON dst.id = "
                                    "e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $1 AND dst.region_id = "
                                    "$1 AND (src.expires_at IS NULL OR src.expires_at > $2) AND (dst.expires_at IS "
                                    "NULL OR dst.expires_at > $2)",
                                    handle.atom_table, handle.atom_table),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Both ends as (id, key_slot, key_gen) rows, for one key-store read each.
  std::vector<sql::Row> sources;
  std::vector<sql::Row> targets;
  for (const sql::Row& row : rows->rows) {
    sources.push_back({row.at(0), row.at(1), row.at(2)});
    targets.push_back({row.at(3), row.at(4), row.at(5)});
  }
  auto source_live = read_atom_key_records_from_file(*memory.database(), sources, 1, 2);
  if (!source_live) return std::unexpected(std::move(source_live.error()));
  auto target_live = read_atom_key_records_from_file(*memory.database(), targets, 1, 2);
  if (!target_live) return std::unexpected(std::move(target_live.error()));
  std::unordered_set<std::int64_t> out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!(*source_live)[i] || !(*target_live)[i]) continue;
    auto id = decode_stored_integer(targets[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    out.insert(*id);
  }
  return out;
}

}  // namespace

Result<std::vector<RecallCandidate>> with_live_sealed_read(Memory& memory, std::string_view name,
                                                           const RegionHandle& handle, const RecallQuery& query,
                                                           std::span<const float> vector,
                                                           const buffer::SharedCancelToken& token) {
  SealedSpan span(*memory.database());
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const std::int64_t now = now_micros();
  std::unordered_set<std::int64_t> superseded;
  if (!query.include_superseded) {
    auto found = superseded_atoms(memory, *connection, handle, now);
    if (!found) return std::unexpected(std::move(found.error()));
    superseded = std::move(*found);
  }
  std::vector<Value> parameters{Value::integer(handle.region_id), Value::timestamp(now), Value::null()};
  std::string kind_clause;
  if (!query.kinds.empty()) {
    std::string list;
    for (const std::string& kind : query.kinds) {
      parameters.push_back(Value::text(kind));
      if (!list.empty()) list += ", ";
      list += format_text("${}", parameters.size());
    }
    kind_clause = " AND kind IN (" + list + ")";
  }
  const std::string statement = format_text(
      "SELECT id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen FROM {} "
      "WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2) AND id > $3{} ORDER BY id LIMIT {}",
      handle.atom_table, kind_clause, kPage);
  const Value query_vector = Value::vector(vector);
  const sql::VectorMetric metric = sql_metric(handle.metric);
  const std::size_t fetch = static_cast<std::size_t>(std::min<std::uint64_t>(candidate_fetch(query.k), 1u << 30));
  std::vector<RecallCandidate> pool;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    if (buffer::is_cancelled(token)) return interrupted();
    parameters[2] = Value::integer(cursor);
    auto rows = run_query(*connection, statement, parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) break;
    auto keys = read_atom_key_records(*memory.database(), rows->rows, 8, 9);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      const sql::Row& row = rows->rows[i];
      auto id = decode_stored_integer(row.at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      cursor = *id;
      if (!(*keys)[i] || superseded.contains(*id)) continue;
      RecallCandidate c;
      c.id = *id;
      if (auto fields = decode_atom_row_fields(row, AtomRowColumns{1, 6, 5, 3, 4, 7}, c); !fields) {
        return std::unexpected(std::move(fields.error()));
      }
      auto blob = decode_stored_blob(row.at(2));
      if (!blob) return std::unexpected(std::move(blob.error()));
      auto plaintext = open_sealed_plaintext(*handle.region_key, *(*keys)[i], static_cast<std::uint64_t>(*id), *blob);
      if (!plaintext) return std::unexpected(std::move(plaintext.error()));
      auto view = decode_sealed_plaintext(*plaintext);
      if (!view) return std::unexpected(std::move(view.error()));
      if (view->components == handle.dim) {
        platform::SecretBuffer component_bytes(view->component_bytes.begin(), view->component_bytes.end());
        std::vector<float> components(view->components);
        std::memcpy(components.data(), component_bytes.data(), component_bytes.size());
        auto distance = sql::vector_distance(query_vector, Value::vector(components), metric);
        platform::secure_wipe(components.data(), components.size() * sizeof(float));
        if (!distance) return std::unexpected(MemoryError::from_sql(std::move(distance.error())));
        if (!distance->is_null()) c.distance = static_cast<float>(distance->as_real());
      }
      plaintext->clear();
      auto opened = open_sealed_atom(*handle.region_key, *(*keys)[i], static_cast<std::uint64_t>(*id), *blob);
      if (!opened) return std::unexpected(std::move(opened.error()));
      c.text = std::move(opened->text);
      c.payload = std::move(opened->payload);
      if (query.payload_filter && !json_contains(c.payload, *query.payload_filter)) continue;
      if (auto charged = read_limits::charge_hit(ReadLimitKind::Materialization, c.kind.size(), c.text.size(), &c.payload);
          !charged) {
        return std::unexpected(std::move(charged.error()));
      }
      pool.push_back(std::move(c));
    }
    if (rows->rows.size() < kPage) break;
  }
  std::stable_sort(pool.begin(), pool.end(), candidate_before);
  if (pool.size() > fetch) pool.resize(fetch);
  const QueryTerms terms = query_terms(query.text ? query.text : std::optional<std::string>(std::string()));
  if (auto scored = score_keywords(pool, terms, token); !scored) return std::unexpected(std::move(scored.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  return pool;
}

}  // namespace roz::mem

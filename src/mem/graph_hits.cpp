#include "mem/graph_hits.h"

#include <algorithm>
#include <unordered_set>

#include "mem/atom_row_fields.h"
#include "mem/count.h"
#include "mem/live_atoms.h"
#include "mem/payload_escape.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"
#include "mem/region_resolution.h"
#include "mem/sealed_atom.h"
#include "mem/region_read.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"

namespace roz::mem {
namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

constexpr AtomRowColumns kPlainColumns{1, 4, 5, 6, 7, 8};
constexpr AtomRowColumns kSealedColumns{1, 3, 4, 9, 5, 6};

}  // namespace

Result<std::span<const std::uint8_t>> decode_stored_blob(const Value& value) {
  if (value.kind() != sql::ValueKind::Blob) {
    return std::unexpected(MemoryError::invalid("expected blob, got " + value_debug(value)));
  }
  return value.as_bytes();
}

Result<std::unordered_map<std::int64_t, std::uint64_t>> expand_graph(Memory& memory, sql::Connection& connection,
                                                                     const RegionHandle& handle,
                                                                     std::span<const std::int64_t> seeds,
                                                                     const GraphExpand& settings,
                                                                     const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  if (settings.max_nodes > kGraphNodeLimit) {
    return failure(MemoryError::WorkLimitExceeded{kGraphNodeLimit, "graph expansion"});
  }
  std::unordered_map<std::int64_t, std::uint64_t> result;
  if (settings.depth == 0 || seeds.empty()) return result;
  std::vector<std::int64_t> seed_list(seeds.begin(), seeds.end());
  const Value parameters[] = {Value::integer(handle.region_id), Value::timestamp(now_micros())};
  auto rows = run_query(connection,
                        format_text("SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL "
                                    "OR expires_at > $2) ORDER BY id",
                                    handle.encrypted() ? "id, key_slot, key_gen" : "id", handle.atom_table,
                                    id_list(seed_list, ",")),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<bool> readable(rows->rows.size(), true);
  if (handle.encrypted()) {
    auto live = read_atom_key_records_from_file(*memory.database(), rows->rows, 1, 2);
    if (!live) return std::unexpected(std::move(live.error()));
    readable = std::move(*live);
  }
  std::vector<std::int64_t> frontier;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(rows->rows[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    if (readable[i]) frontier.push_back(*id);
  }
  std::unordered_set<std::int64_t> seen(seeds.begin(), seeds.end());
  GraphBudget budget{0, kGraphEdgeLimit, 0, settings.max_nodes};
  for (std::uint64_t hop = 1; hop <= settings.depth; ++hop) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (frontier.empty()) break;
    auto reached = expand_graph_hop(memory, connection, handle, frontier, seen, settings.edge_kinds, budget, token);
    if (!reached) return std::unexpected(std::move(reached.error()));
    std::sort(reached->begin(), reached->end());
    std::vector<std::int64_t> next;
    for (const std::int64_t id : *reached) {
      if (buffer::is_cancelled(token)) return interrupted();
      if (seen.insert(id).second) {
        result.emplace(id, hop);
        next.push_back(id);
      }
    }
    frontier = std::move(next);
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return result;
}

Result<std::vector<ProtectedHit>> materialize_graph_hits(Memory& memory, std::string_view name,
                                                         const RegionHandle& handle, const GraphHitRequest& request) {
  const buffer::SharedCancelToken& token = request.token;
  const bool sealed = handle.encrypted();
  SealedSpan span(*memory.database());
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));
  std::optional<core::RegionPin> pin;
  if (!sealed) {
    pin.emplace(memory.database()->key_stores().pin_region(static_cast<std::uint64_t>(handle.region_id)));
    span.end();
  }
  std::vector<ProtectedHit> hits;
  if (request.seeds.empty() || request.settings->depth == 0) return hits;
  auto reached = expand_graph(memory, *connection, handle, request.seeds, *request.settings, token);
  if (!reached) return std::unexpected(std::move(reached.error()));
  if (reached->empty()) return hits;

  std::vector<Value> parameters{Value::integer(handle.region_id), Value::timestamp(now_micros())};
  std::string ids;
  for (const auto& [id, depth] : *reached) {
    if (buffer::is_cancelled(token)) return interrupted();
    parameters.push_back(Value::integer(id));
    if (!ids.empty()) ids += ", ";
    ids += format_text("${}", parameters.size());
  }
  std::string kind_clause;
  if (!request.kinds.empty()) {
    std::string list;
    for (const std::string& kind : request.kinds) {
      if (buffer::is_cancelled(token)) return interrupted();
      parameters.push_back(Value::text(kind));
      if (!list.empty()) list += ", ";
      list += format_text("${}", parameters.size());
    }
    kind_clause = " AND kind IN (" + list + ")";
  }
  const std::string statement = format_text(
      sealed ? "SELECT id, kind, sealed, immutable, created_at, confidence, expires_at, key_slot, key_gen, score FROM "
               "{} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > $2){}"
             : "SELECT id, kind, CAST(payload AS TEXT), text_content, immutable, created_at, score, confidence, "
               "expires_at FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > $2){}",
      handle.atom_table, ids, kind_clause);
  auto rows = run_query(*connection, statement, parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::optional<crypto::WrappedKey>> keys;
  if (sealed) {
    auto records = read_atom_key_records(*memory.database(), rows->rows, 7, 8);
    if (!records) return std::unexpected(std::move(records.error()));
    keys = std::move(*records);
  }
  std::vector<std::pair<std::uint64_t, ProtectedHit>> pairs;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    const sql::Row& row = rows->rows[i];
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    const auto depth = reached->find(*id);
    if (sealed && !keys[i]) continue;  // its key was erased
    ProtectedHit hit{AtomHit{}};
    hit->id = *id;
    hit->graph_depth = depth == reached->end() ? 1 : depth->second;
    if (auto common = decode_atom_row_fields(row, sealed ? kSealedColumns : kPlainColumns, *hit); !common) {
      return std::unexpected(std::move(common.error()));
    }
    if (sealed) {
      auto blob = decode_stored_blob(row.at(2));
      if (!blob) return std::unexpected(std::move(blob.error()));
      auto opened = open_sealed_atom(*handle.region_key, *keys[i], static_cast<std::uint64_t>(*id), *blob);
      if (!opened) return std::unexpected(std::move(opened.error()));
      hit->text = std::move(opened->text);
      hit->payload = std::move(opened->payload);
    } else {
      auto payload = decode_stored_payload(row.at(2));
      if (!payload) return std::unexpected(std::move(payload.error()));
      unescape_payload(*payload);
      hit->payload = std::move(*payload);
    }
    if (request.payload_filter != nullptr && !json_contains(hit->payload, *request.payload_filter)) continue;
    if (!sealed) {
      auto text = decode_stored_text(row.at(3));
      if (!text) return std::unexpected(std::move(text.error()));
      hit->text = std::move(*text);
    }
    if (auto charged =
            read_limits::charge_hit(ReadLimitKind::Materialization, hit->kind.size(), hit->text.size(), &hit->payload);
        !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    pairs.emplace_back(hit->graph_depth.value_or(1), std::move(hit));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->id < b.second->id;
  });
  if (buffer::is_cancelled(token)) return interrupted();
  hits.reserve(pairs.size());
  for (auto& [depth, hit] : pairs) {
    if (buffer::is_cancelled(token)) return interrupted();
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace roz::mem

#include "mem/sealed_recall.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "mem/atom_row_fields.h"
#include "mem/candidates.h"
#include "mem/sealed_exact_ranking.h"
#include "mem/streamed_read.h"
#include "mem/count.h"
#include "mem/graph_hits.h"
#include "mem/keyword.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"
#include "mem/region_read.h"
#include "mem/region_resolution.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_scan.h"
#include "mem/text_format.h"

namespace roz::mem {
namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// "$first, $first+1, ..." for `count` parameters.
constexpr std::size_t kLiveChunk = 64;

std::string placeholder_list(std::size_t first, std::size_t count) {
  std::string out;
  out.reserve(count * 6);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '$';
    out += std::to_string(first + i);
  }
  return out;
}

// Removes the hits that a live atom of the region supersedes.
Status drop_superseded(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                       std::vector<SealedHit>& hits, const buffer::SharedCancelToken& token) {
  std::vector<Value> parameters;
  std::string ids;
  for (const SealedHit& hit : hits) {
    if (buffer::is_cancelled(token)) return interrupted();
    parameters.push_back(Value::integer(hit.id));
    if (!ids.empty()) ids += ", ";
    ids += format_text("${}", parameters.size());
  }
  const std::size_t region = parameters.size() + 1;
  parameters.push_back(Value::integer(handle.region_id));
  parameters.push_back(Value::timestamp(now_micros()));
  const StreamedRead streamed;
  auto rows = run_query(
      connection,
      format_text("SELECT e.src_id, e.dst_id{} FROM memory_edges e JOIN {} src ON src.id = e.src_id JOIN {} dst ON "
                  "dst.id = e.dst_id WHERE e.kind = 'supersedes' AND e.dst_id IN ({}) AND src.region_id = ${} AND "
                  "dst.region_id = ${} AND (src.expires_at IS NULL OR src.expires_at > ${}) AND (dst.expires_at IS "
                  "NULL OR dst.expires_at > ${})",
                  ", src.key_slot, src.key_gen, dst.key_slot, dst.key_gen", handle.atom_table, handle.atom_table, ids,
                  region, region, region + 1, region + 1),
      parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Both ends as (id, key_slot, key_gen) rows, for one key-store read each.
  std::vector<sql::Row> sources;
  std::vector<sql::Row> targets;
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    sources.push_back({row.at(0), row.at(2), row.at(3)});
    targets.push_back({row.at(1), row.at(4), row.at(5)});
  }
  auto source_live = read_atom_key_records_from_file(*memory.database(), sources, 1, 2);
  if (!source_live) return std::unexpected(std::move(source_live.error()));
  auto target_live = read_atom_key_records_from_file(*memory.database(), targets, 1, 2);
  if (!target_live) return std::unexpected(std::move(target_live.error()));
  std::unordered_set<std::int64_t> superseded;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (!(*source_live)[i] || !(*target_live)[i]) continue;
    auto id = decode_stored_integer(targets[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    superseded.insert(*id);
  }
  std::erase_if(hits, [&](const SealedHit& hit) { return superseded.contains(hit.id); });
  return {};
}

// Keeps the hits whose atom still has a live key.
Status keep_live(Memory& memory, sql::Connection& connection, const RegionHandle& handle, std::vector<SealedHit>& hits) {
  // The ids go as parameters in chunks of kLiveChunk, the last chunk padded
  // with its last id, so one statement text serves every recall and its
  // parse is reused; a row's IN test then costs at most a chunk's length,
  // whichever way the statement is executed.
  std::unordered_set<std::int64_t> live;
  std::vector<Value> parameters;
  parameters.reserve(kLiveChunk + 1);
  const std::string statement = format_text("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                                            handle.atom_table, placeholder_list(2, kLiveChunk));
  for (std::size_t at = 0; at < hits.size(); at += kLiveChunk) {
    const std::size_t end = std::min(hits.size(), at + kLiveChunk);
    parameters.assign(1, Value::integer(handle.region_id));
    for (std::size_t i = at; i < end; ++i) parameters.push_back(Value::integer(hits[i].id));
    while (parameters.size() < kLiveChunk + 1) parameters.push_back(Value::integer(hits[end - 1].id));
    auto rows = [&] {
      const StreamedRead streamed;
      return run_query(connection, statement, parameters);
    }();
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto keys = read_atom_key_records(*memory.database(), rows->rows, 1, 2);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (std::size_t i = 0; i < rows->rows.size() && i < keys->size(); ++i) {
      auto id = decode_stored_integer(rows->rows[i].at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      if ((*keys)[i]) live.insert(*id);
    }
  }
  std::erase_if(hits, [&](const SealedHit& hit) { return !live.contains(hit.id); });
  return {};
}

std::unexpected<MemoryError> changed(std::string_view table, std::string_view when) {
  return std::unexpected(MemoryError::invalid(format_text("atom table '{}' changed {}; retry", table, when)));
}

// A candidate without content, its text counted.
PooledCandidate lean_candidate(std::int64_t id, std::optional<float> distance, float importance,
                               std::int64_t created_at, std::optional<std::int64_t> expires_at, KeywordCounts counts) {
  PooledCandidate pooled;
  RecallCandidate& c = pooled.candidate;
  c.id = id;
  c.distance = distance;
  c.importance = importance;
  c.created_at = created_at;
  c.expires_at = expires_at;
  pooled.counts = std::move(counts);
  return pooled;
}

Status keep_pooled(std::vector<PooledCandidate>& out, PooledCandidate pooled) {
  if (auto charged = charge_pooled(pooled); !charged) return std::unexpected(std::move(charged.error()));
  out.push_back(std::move(pooled));
  return {};
}

// "id, kind, sealed, ..." of atoms by id: the columns `query_sealed_rows`
// reads keys from (8 and 9).
constexpr std::string_view kSealedColumns =
    "id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen";

// Reads the unexpired atoms among `ids` in pages of about
// kStreamedPageBytes and hands each one whose key is live, opened, to
// `visit(row, id, opened)`; what it leaves in `opened` is wiped.
template <typename Visit>
Status open_atoms_by_id(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                        std::span<const std::int64_t> ids, std::int64_t now, const buffer::SharedCancelToken& token,
                        Visit&& visit) {
  PageSizer sizer(16, kLiveChunk);
  for (std::size_t first = 0; first < ids.size();) {
    if (buffer::is_cancelled(token)) return interrupted();
    const std::size_t n = std::min(sizer.rows(), ids.size() - first);
    std::vector<Value> parameters;
    parameters.reserve(kLiveChunk + 1);
    for (std::size_t i = 0; i < n; ++i) parameters.push_back(Value::integer(ids[first + i]));
    while (parameters.size() < kLiveChunk) parameters.push_back(Value::integer(ids[first + n - 1]));
    parameters.push_back(Value::timestamp(now));
    auto sealed = [&] {
      const StreamedRead streamed;
      return query_sealed_rows(*memory.database(), connection,
                               format_text("SELECT {} FROM {} WHERE id IN ({}) AND (expires_at IS NULL OR expires_at > "
                                           "${})",
                                           kSealedColumns, handle.atom_table, placeholder_list(1, kLiveChunk),
                                           kLiveChunk + 1),
                               parameters, 8, 9);
    }();
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    const std::vector<sql::Row>& rows = sealed->result.rows;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < rows.size() && i < sealed->keys.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      const sql::Row& row = rows[i];
      auto id = decode_stored_integer(row.at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      if (!sealed->keys[i]) continue;
      auto blob = decode_stored_blob(row.at(2));
      if (!blob) return std::unexpected(std::move(blob.error()));
      bytes += blob->size();
      auto opened = open_sealed_row(handle, *sealed->keys[i], *id, *blob);
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (auto visited = visit(row, *id, *opened); !visited) return visited;
    }
    sizer.saw(n, bytes);
    first += n;
  }
  return {};
}

// The hits the cache does not hold, read and opened from SQL: counted and
// let go, those the payload filter refuses left out.
Status rank_misses(Memory& memory, sql::Connection& connection, const RegionHandle& handle, const RecallQuery& query,
                   const KeywordCounter& counter, const std::vector<SealedHit>& misses, std::int64_t now,
                   std::vector<PooledCandidate>& out, const buffer::SharedCancelToken& token) {
  std::unordered_map<std::int64_t, std::optional<float>> distances;
  std::vector<std::int64_t> ids;
  for (const SealedHit& miss : misses) {
    distances.emplace(miss.id, miss.distance);
    ids.push_back(miss.id);
  }
  return open_atoms_by_id(memory, connection, handle, ids, now, token,
                          [&](const sql::Row& row, std::int64_t id, OpenedSealedRow& opened) -> Status {
    RecallCandidate fields;
    if (auto decoded = decode_atom_row_fields(row, AtomRowColumns{1, 6, 5, 3, 4, 7}, fields); !decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    if (query.payload_filter && !json_contains(opened.payload, *query.payload_filter)) return {};
    KeywordCounts counts;
    if (counter.has_terms()) {
      auto counted = counter.count(opened.text, token);
      if (!counted) return std::unexpected(std::move(counted.error()));
      counts = std::move(*counted);
    }
    auto it = distances.find(id);
    return keep_pooled(out, lean_candidate(id, it == distances.end() ? std::nullopt : it->second, fields.importance,
                                           fields.created_at, fields.expires_at, std::move(counts)));
  });
}

// Candidates of the hits whose recall fields the cache holds (expired ones
// and those the payload filter refuses left out), in hit order; the others
// go to `misses`.
Status take_cached(const std::unordered_map<std::int64_t, CachedSealedRow>* rows, const std::vector<SealedHit>& hits,
                   const RecallQuery& query, const KeywordCounter& counter, std::int64_t now,
                   std::vector<PooledCandidate>& out, std::vector<SealedHit>& misses,
                   const buffer::SharedCancelToken& token) {
  for (const SealedHit& hit : hits) {
    if (buffer::is_cancelled(token)) return interrupted();
    const auto row = rows == nullptr ? nullptr : [&]() -> const CachedSealedRow* {
      auto it = rows->find(hit.id);
      return it == rows->end() ? nullptr : &it->second;
    }();
    if (row == nullptr) {
      misses.push_back(hit);
      continue;
    }
    const CachedSealedRow& cached = *row;
    if (cached.expires_at && *cached.expires_at <= now) continue;
    if (query.payload_filter && !json_contains(cached.payload, *query.payload_filter)) continue;
    KeywordCounts counts;
    if (counter.has_terms()) {
      auto counted = counter.count(cached.text, token);
      if (!counted) return std::unexpected(std::move(counted.error()));
      counts = std::move(*counted);
    }
    if (auto kept = keep_pooled(out, lean_candidate(hit.id, hit.distance, cached.importance, cached.created_at,
                                                    cached.expires_at, std::move(counts)));
        !kept) {
      return kept;
    }
  }
  return {};
}

// Candidates of the hits the exact ranking holds, in hit order.
Status take_ranked(const SealedRanking& ranking, const std::vector<SealedHit>& hits, std::int64_t now,
                   std::vector<PooledCandidate>& out, const buffer::SharedCancelToken& token) {
  for (const SealedHit& hit : hits) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto it = ranking.at.find(hit.id);
    if (it == ranking.at.end()) continue;
    const RankedSealedAtom& atom = ranking.atoms[it->second];
    if (atom.expires_at && *atom.expires_at <= now) continue;
    if (auto kept = keep_pooled(out, lean_candidate(atom.id, atom.distance, atom.importance, atom.created_at,
                                                    atom.expires_at, atom.counts));
        !kept) {
      return kept;
    }
  }
  return {};
}

// The first `fetch` candidates in candidate order. Positions are sorted
// and each kept candidate is moved once, as a move wipes its target.
std::vector<PooledCandidate> ordered_prefix(std::vector<PooledCandidate> candidates, std::uint64_t fetch) {
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return candidate_before(candidates[a].candidate, candidates[b].candidate);
  });
  std::vector<PooledCandidate> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(fetch, order.size())));
  for (std::size_t i = 0; i < order.size() && out.size() < fetch; ++i) out.push_back(std::move(candidates[order[i]]));
  return out;
}

// Kind, text, payload, confidence, expiry and the immutable flag of the
// chosen candidates: copied from the cache the pool was ranked on (which
// must still be the one the windows searched), or opened from SQL; each
// charged to the scan scope.
Status fill_sealed_content(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                           const std::optional<AtomTableVersion>& cached_at, std::vector<RecallCandidate>& chosen,
                           const buffer::SharedCancelToken& token) {
  const auto charge = [](RecallCandidate& c) -> Status {
    if (auto charged = read_limits::charge_hit(ReadLimitKind::Materialization, c.kind.size(), c.text.size(), &c.payload);
        !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    return {};
  };
  std::unordered_map<std::int64_t, std::size_t> at;
  std::vector<std::int64_t> to_open;
  {
    std::shared_lock lock(handle.ann_cache->lock);
    const SealedAnnCache* cache = cached_at ? sealed_cache_of(*handle.ann_cache) : nullptr;
    if (cached_at && (cache == nullptr || !(cache->table == *cached_at))) {
      return changed(handle.atom_table, "between sealed ranking and materialization");
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      RecallCandidate& c = chosen[i];
      const CachedSealedRow* found = nullptr;
      if (cache != nullptr) {
        if (auto row = cache->rows.find(c.id); row != cache->rows.end()) found = &row->second;
      }
      if (found == nullptr) {
        at.emplace(c.id, i);
        to_open.push_back(c.id);
        continue;
      }
      const CachedSealedRow& cached = *found;
      c.kind = cached.kind;
      c.text = cached.text;
      c.payload = cached.payload;
      c.confidence = cached.confidence;
      c.immutable = cached.immutable;
      c.expires_at = cached.expires_at;
      if (auto charged = charge(c); !charged) return charged;
    }
  }
  if (to_open.empty()) return {};
  to_open = sorted_unique_ids(to_open);
  std::size_t opened_count = 0;
  auto opened = open_atoms_by_id(memory, connection, handle, to_open, now_micros(), token,
                                 [&](const sql::Row& row, std::int64_t id, OpenedSealedRow& atom) -> Status {
    auto it = at.find(id);
    if (it == at.end()) return {};
    RecallCandidate& c = chosen[it->second];
    if (auto decoded = decode_atom_row_fields(row, AtomRowColumns{1, 6, 5, 3, 4, 7}, c); !decoded) return decoded;
    c.text = std::move(atom.text);
    c.payload = std::move(atom.payload);
    ++opened_count;
    return charge(c);
  });
  if (!opened) return opened;
  if (opened_count != to_open.size()) return changed(handle.atom_table, "during sealed recall");
  return {};
}

}  // namespace

Result<SealedWindow> sealed_window_candidates(Memory& memory, const RegionHandle& handle, const RecallQuery& query,
                                              std::span<const float> vector, const KeywordCounter& counter,
                                              sql::Connection& connection, std::uint64_t window,
                                              std::optional<SealedRanking>& exact,
                                              const buffer::SharedCancelToken& token) {
  core::Database& database = *memory.database();
  SealedWindow out;
  std::vector<SealedHit> hits;
  if (!exact) {
    auto state = current_sealed_state(database, handle);
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->cache != nullptr) {
      out.cached_at = state->cache->table;
      auto found = [&] {
        const StreamedRead streamed;
        return search_sealed_segment(database, connection, handle, *state->cache, vector, query, window,
                                     state->high_water, token);
      }();
      if (!found) return std::unexpected(std::move(found.error()));
      hits = std::move(*found);
    } else {
      auto ranking = rank_sealed_region(database, connection, handle, vector, query, counter, token);
      if (!ranking) return std::unexpected(std::move(ranking.error()));
      exact = std::move(*ranking);
    }
  }
  if (exact) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(window, exact->atoms.size()));
    hits.reserve(take);
    for (std::size_t i = 0; i < take; ++i) hits.push_back(SealedHit{exact->atoms[i].id, exact->atoms[i].distance});
  }
  out.exhausted = hits.size() < window;
  if (hits.empty()) return out;
  if (!query.include_superseded) {
    if (auto dropped = drop_superseded(memory, connection, handle, hits, token); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    if (hits.empty()) return out;
  }
  if (auto live = keep_live(memory, connection, handle, hits); !live) return std::unexpected(std::move(live.error()));
  if (hits.empty()) return out;

  const std::int64_t now = now_micros();
  std::vector<SealedHit> misses;
  if (exact) {
    if (auto taken = take_ranked(*exact, hits, now, out.candidates, token); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  } else {
    std::shared_lock lock(handle.ann_cache->lock);
    const SealedAnnCache* cache = sealed_cache_of(*handle.ann_cache);
    if (cache == nullptr || !(cache->table == *out.cached_at)) {
      return changed(handle.atom_table, "between sealed ranking and materialization");
    }
    if (auto taken = take_cached(&cache->rows, hits, query, counter, now, out.candidates, misses, token); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
  if (!misses.empty()) {
    if (auto read = rank_misses(memory, connection, handle, query, counter, misses, now, out.candidates, token);
        !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  if (out.cached_at) {
    auto now_version = resolve_atom_table(*memory.database(), handle.atom_table);
    if (!now_version) return std::unexpected(std::move(now_version.error()));
    if (!(*now_version == *out.cached_at)) {
      std::shared_ptr<void> retired;
      bool same = false;
      {
        std::shared_lock lock(handle.ann_cache->lock);
        const SealedAnnCache* cache = sealed_cache_of(*handle.ann_cache);
        same = cache != nullptr && cache->table == *out.cached_at;
      }
      if (same) retired = clear_sealed_cache(*handle.ann_cache);
      return changed(handle.atom_table, "during sealed recall");
    }
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return out;
}

Result<SealedPool> sealed_pool(Memory& memory, std::string_view name, const RegionHandle& handle,
                               const RecallQuery& query, std::span<const float> vector, const KeywordCounter& counter,
                               sql::Connection& connection, SealedSpan& span, std::uint64_t fetch,
                               std::optional<SealedRanking>& exact, const buffer::SharedCancelToken& token) {
  std::uint64_t window = std::max({fetch, saturating_mul(8, query.k), std::uint64_t{64}});
  for (;;) {
    auto found = sealed_window_candidates(memory, handle, query, vector, counter, connection, window, exact, token);
    if (!found) {
      evict_if_not_found(memory, name, handle.region_id, found.error(), span);
      return std::unexpected(std::move(found.error()));
    }
    if (found->exhausted || found->candidates.size() >= fetch) {
      return SealedPool{ordered_prefix(std::move(found->candidates), fetch), found->cached_at};
    }
    window = saturating_mul(window, 2);
  }
}

Result<std::vector<RecallCandidate>> sealed_ann_candidates(Memory& memory, std::string_view name,
                                                           const RegionHandle& handle, const RecallQuery& query,
                                                           std::span<const float> vector, sql::Connection& connection,
                                                           SealedSpan& span, std::uint64_t fetch,
                                                           const buffer::SharedCancelToken& token) {
  const QueryTerms none;
  const KeywordCounter counter(none);
  std::optional<SealedRanking> exact;
  auto pool = sealed_pool(memory, name, handle, query, vector, counter, connection, span, fetch, exact, token);
  if (!pool) return std::unexpected(std::move(pool.error()));
  std::vector<RecallCandidate> candidates;
  candidates.reserve(pool->candidates.size());
  for (PooledCandidate& pooled : pool->candidates) candidates.push_back(std::move(pooled.candidate));
  if (auto filled = fill_sealed_content(memory, connection, handle, pool->cached_at, candidates, token); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return candidates;
}

Result<std::vector<RecallCandidate>> gather_sealed_candidates(Memory& memory, std::string_view name,
                                                              const RegionHandle& handle, const RecallQuery& query,
                                                              std::span<const float> vector, const QueryTerms& terms,
                                                              const ChooseCandidates& choose,
                                                              const buffer::SharedCancelToken& token) {
  core::Database& database = *memory.database();
  const KeywordCounter counter(terms);
  // Without a current cache the region is ranked by the exact scan before
  // the span is taken: under it, every memory call of the database would
  // wait for that scan. The region is pinned meanwhile, and under the span
  // every hit's key is checked again before it is returned, so an atom
  // forgotten during the scan is not.
  std::optional<SealedRanking> exact;
  {
    auto state = current_sealed_state(database, handle);
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->cache == nullptr) {
      auto pinned = open_pinned_read(memory, name, handle);
      if (!pinned) return std::unexpected(std::move(pinned.error()));
      auto ranking = rank_sealed_region(database, pinned->connection, handle, vector, query, counter, token);
      if (!ranking) return std::unexpected(std::move(ranking.error()));
      exact = std::move(*ranking);
    }
  }
  SealedSpan span(database);
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto pool = sealed_pool(memory, name, handle, query, vector, counter, *connection, span, candidate_fetch(query.k),
                          exact, token);
  if (!pool) return std::unexpected(std::move(pool.error()));
  exact.reset();
  auto scored = score_pool(std::move(pool->candidates), terms.terms().size(), token);
  if (!scored) return std::unexpected(std::move(scored.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  const std::vector<std::size_t> chosen = choose(*scored);
  std::vector<RecallCandidate> out = take_chosen(*scored, chosen);
  if (auto filled = fill_sealed_content(memory, *connection, handle, pool->cached_at, out, token); !filled) {
    evict_if_not_found(memory, name, handle.region_id, filled.error(), span);
    return std::unexpected(std::move(filled.error()));
  }
  return out;
}

}  // namespace roz::mem

#include "mem/candidates.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "mem/atom_row_fields.h"
#include "mem/candidate_pool.h"
#include "mem/count.h"
#include "mem/id_pages.h"
#include "mem/live_atoms.h"
#include "mem/payload_escape.h"
#include "mem/plaintext_pool_cache.h"
#include "mem/read_limits.h"
#include "mem/region_read.h"
#include "mem/remember.h"
#include "mem/sealed_span.h"
#include "mem/streamed_read.h"
#include "mem/text_format.h"
#include "sql/eval/binary_ops.h"

namespace roz::mem {
namespace {

using sql::Value;

constexpr std::size_t kCandidateColumns = 11;
constexpr std::size_t kLiveChunk = 256;


Result<std::optional<float>> decode_nullable_f32(const Value& value) {
  if (value.is_null()) return std::optional<float>();
  auto f = decode_stored_f32(value);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::optional<float>(*f);
}

std::string placeholder(std::size_t position) { return format_text("${}", position); }

std::uint64_t saturating_double(std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * n;
}

// Unexpired at `now`, as "(expires_at IS NULL OR expires_at > now)" reads.
bool live_at(const std::optional<std::int64_t>& expires_at, std::int64_t now) { return !expires_at || *expires_at > now; }

// The ranking statement's rows as pooled candidates without content, each
// text (column 5, when read) counted against the query's terms.
Result<std::vector<PooledCandidate>> rank_plaintext(sql::Connection& connection, const CandidateStatement& statement,
                                                    const KeywordCounter& counter, bool with_text,
                                                    const buffer::SharedCancelToken& token) {
  auto rows = [&] {
    const StreamedRead streamed;
    return run_query(connection, statement.text, statement.parameters);
  }();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<PooledCandidate> pool;
  pool.reserve(rows->rows.size());
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    PooledCandidate pooled;
    RecallCandidate& c = pooled.candidate;
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    c.id = *id;
    auto importance = decode_stored_f32(row.at(1));
    if (!importance) return std::unexpected(std::move(importance.error()));
    c.importance = *importance;
    auto created = decode_stored_timestamp(row.at(2));
    if (!created) return std::unexpected(std::move(created.error()));
    c.created_at = *created;
    auto distance = decode_nullable_f32(row.at(3));
    if (!distance) return std::unexpected(std::move(distance.error()));
    c.distance = *distance;
    auto expires = decode_nullable_timestamp(row.at(4));
    if (!expires) return std::unexpected(std::move(expires.error()));
    c.expires_at = *expires;
    if (with_text && !row.at(5).is_null()) {
      auto text = decode_stored_text_ref(row.at(5));
      if (!text) return std::unexpected(MemoryError::invalid("stored text has unexpected type: " + value_debug(row.at(5))));
      auto counts = counter.count(*text, token);
      if (!counts) return std::unexpected(std::move(counts.error()));
      pooled.counts = std::move(*counts);
    }
    pool.push_back(std::move(pooled));
  }
  return pool;
}

// Drops the candidates an unexpired atom of the region supersedes: the
// pool's atoms are unexpired atoms of the region already, so only the
// sources of the few edges into them are checked.
Status drop_superseded(sql::Connection& connection, const RegionHandle& handle, std::int64_t now,
                       std::vector<PooledCandidate>& pool, const buffer::SharedCancelToken& token) {
  if (pool.empty()) return {};
  std::unordered_set<std::int64_t> pooled;
  for (const PooledCandidate& p : pool) pooled.insert(p.candidate.id);
  auto edges = [&] {
    const StreamedRead streamed;
    return run_query(connection, "SELECT dst_id, src_id FROM memory_edges WHERE kind = 'supersedes'");
  }();
  if (!edges) return std::unexpected(std::move(edges.error()));
  std::vector<std::pair<std::int64_t, std::int64_t>> into;  // (source, superseded)
  for (const sql::Row& row : edges->rows) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    auto dst = decode_stored_integer(row.at(0));
    if (!dst) return std::unexpected(std::move(dst.error()));
    if (!pooled.contains(*dst)) continue;
    auto src = decode_stored_integer(row.at(1));
    if (!src) return std::unexpected(std::move(src.error()));
    into.emplace_back(*src, *dst);
  }
  if (into.empty()) return {};
  std::vector<std::int64_t> sources;
  for (const auto& [src, dst] : into) sources.push_back(src);
  sources = sorted_unique_ids(sources);
  const Value parameters[] = {Value::integer(handle.region_id), Value::timestamp(now)};
  auto live = run_query(connection,
                        format_text("SELECT id FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2) "
                                    "AND id IN ({})",
                                    handle.atom_table, id_list(sources, ", ")),
                        parameters);
  if (!live) return std::unexpected(std::move(live.error()));
  std::unordered_set<std::int64_t> live_sources;
  for (const sql::Row& row : live->rows) {
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    live_sources.insert(*id);
  }
  std::unordered_set<std::int64_t> superseded;
  for (const auto& [src, dst] : into) {
    if (live_sources.contains(src)) superseded.insert(dst);
  }
  std::erase_if(pool, [&](const PooledCandidate& p) { return superseded.contains(p.candidate.id); });
  return {};
}

struct RankedWindow {
  std::vector<PooledCandidate> pool;  // live, in ranking order
  bool exhausted = false;             // the region holds no more
};

// One window ranked from the rows: the statement's candidates less the
// expired and (unless asked for) the superseded ones.
Result<RankedWindow> rank_rows_window(sql::Connection& connection, const RegionHandle& handle,
                                      const RecallQuery& query, std::span<const float> vector,
                                      const KeywordCounter& counter, bool with_text, std::uint64_t window,
                                      std::int64_t now, const buffer::SharedCancelToken& token) {
  auto statement = plaintext_candidate_statement(
      handle, query, vector, window, with_text ? CandidateColumns::RankingWithText : CandidateColumns::Ranking);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto ranked = rank_plaintext(connection, *statement, counter, with_text, token);
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  RankedWindow out{std::move(*ranked), false};
  out.exhausted = out.pool.size() < window;
  std::erase_if(out.pool, [&](const PooledCandidate& p) { return !live_at(p.candidate.expires_at, now); });
  if (!query.include_superseded) {
    if (auto dropped = drop_superseded(connection, handle, now, out.pool, token); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
  }
  return out;
}

sql::VectorMetric vector_metric(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return sql::VectorMetric::Cosine;
    case Metric::L2: return sql::VectorMetric::L2;
    case Metric::Inner: return sql::VectorMetric::NegativeInner;
  }
  return sql::VectorMetric::L2;
}

// One window ranked from the cache: the index names the atoms, the cache
// gives their fields, distances and counts as the rows would. None when
// the cache lacks one of them.
Result<std::optional<RankedWindow>> rank_cached_window(sql::Connection& connection,
                                                       const PlaintextPoolCache::Reader& cache,
                                                       const RegionHandle& handle, const RecallQuery& query,
                                                       std::span<const float> vector, const QueryTerms& terms,
                                                       std::uint64_t window, std::int64_t now,
                                                       const buffer::SharedCancelToken& token) {
  auto statement = plaintext_candidate_statement(handle, query, vector, window, CandidateColumns::Ids);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Without a current index the statement scans the rows and lets them go.
  auto rows = [&] {
    const StreamedRead streamed;
    return run_query(connection, statement->text, statement->parameters);
  }();
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::vector<std::optional<std::uint32_t>> term_tokens = cache.term_tokens(terms);
  const sql::VectorMetric metric = vector_metric(handle.metric);
  RankedWindow out;
  out.exhausted = rows->rows.size() < window;
  out.pool.reserve(rows->rows.size());
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    const PlaintextPoolCache::Atom* atom = cache.find(*id);
    if (atom == nullptr || atom->vector.size() != vector.size()) return std::optional<RankedWindow>();
    if (!live_at(atom->expires_at, now)) continue;
    if (!query.include_superseded && cache.superseded(*id, now)) continue;
    PooledCandidate pooled;
    RecallCandidate& c = pooled.candidate;
    c.id = *id;
    c.importance = atom->importance;
    c.created_at = atom->created_at;
    c.expires_at = atom->expires_at;
    // As the statement's distance column reads, narrowed as it is.
    if (const auto d = sql::vector_distance_of(atom->vector, vector, metric)) {
      auto narrowed = decode_stored_f32(Value::real(*d));
      if (!narrowed) return std::unexpected(std::move(narrowed.error()));
      c.distance = *narrowed;
    }
    pooled.counts = cache.counts(*atom, term_tokens);
    out.pool.push_back(std::move(pooled));
  }
  return std::optional<RankedWindow>(std::move(out));
}

// The texts of a pool ranked without them, read in pages by id and counted.
Status count_texts(sql::Connection& connection, const RegionHandle& handle, const KeywordCounter& counter,
                   std::vector<PooledCandidate>& pool, const buffer::SharedCancelToken& token) {
  if (!counter.has_terms()) return {};
  std::unordered_map<std::int64_t, std::size_t> at;
  std::vector<std::int64_t> ids;
  ids.reserve(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) {
    at.emplace(pool[i].candidate.id, i);
    ids.push_back(pool[i].candidate.id);
  }
  ids = sorted_unique_ids(ids);
  PageSizer sizer(16, kIdPage);
  for (std::size_t first = 0; first < ids.size();) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    const std::size_t n = std::min(sizer.rows(), ids.size() - first);
    const std::size_t size = id_page_size(n);
    const std::vector<Value> parameters = id_page_parameters(std::span(ids).subspan(first, n), size);
    auto rows = [&] {
      const StreamedRead streamed;
      return run_query(connection,
                       format_text("SELECT id, text_content FROM {} WHERE id IN ({})", handle.atom_table,
                                   id_placeholders(1, size)),
                       parameters);
    }();
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::uint64_t bytes = 0;
    for (const sql::Row& row : rows->rows) {
      auto id = decode_stored_integer(row.at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      if (row.at(1).is_null()) continue;
      auto text = decode_stored_text_ref(row.at(1));
      if (!text) return std::unexpected(MemoryError::invalid("stored text has unexpected type: " + value_debug(row.at(1))));
      bytes += text->size();
      auto found = at.find(*id);
      if (found == at.end()) continue;
      auto counts = counter.count(*text, token);
      if (!counts) return std::unexpected(std::move(counts.error()));
      pool[found->second].counts = std::move(*counts);
    }
    sizer.saw(n, bytes);
    first += n;
  }
  return {};
}

// Kind, text, payload, confidence, expiry and the immutable flag of the
// chosen candidates, read by id, each charged to the scan scope.
Status fill_content(sql::Connection& connection, const RegionHandle& handle, std::vector<RecallCandidate>& chosen,
                    const buffer::SharedCancelToken& token) {
  std::unordered_map<std::int64_t, std::size_t> at;
  std::vector<std::int64_t> ids;
  ids.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    at.emplace(chosen[i].id, i);
    ids.push_back(chosen[i].id);
  }
  ids = sorted_unique_ids(ids);
  std::vector<bool> filled(chosen.size(), false);
  for (std::size_t first = 0; first < ids.size(); first += kIdPage) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    const std::size_t n = std::min(kIdPage, ids.size() - first);
    const std::size_t size = id_page_size(n);
    const std::vector<Value> parameters = id_page_parameters(std::span(ids).subspan(first, n), size);
    auto rows = run_query(connection,
                          format_text("SELECT id, kind, CAST(payload AS TEXT), text_content, confidence, expires_at, "
                                      "immutable FROM {} WHERE id IN ({})",
                                      handle.atom_table, id_placeholders(1, size)),
                          parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const sql::Row& row : rows->rows) {
      if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
      auto id = decode_stored_integer(row.at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      auto found = at.find(*id);
      if (found == at.end()) continue;
      RecallCandidate& c = chosen[found->second];
      auto kind = decode_stored_text_ref(row.at(1));
      if (!kind) return std::unexpected(std::move(kind.error()));
      auto payload = decode_stored_payload(row.at(2));
      if (!payload) return std::unexpected(std::move(payload.error()));
      unescape_payload(*payload);
      auto text = decode_stored_text(row.at(3));
      if (!text) return std::unexpected(std::move(text.error()));
      auto confidence = decode_stored_f32(row.at(4));
      if (!confidence) return std::unexpected(std::move(confidence.error()));
      auto expires = decode_nullable_timestamp(row.at(5));
      if (!expires) return std::unexpected(std::move(expires.error()));
      auto immutable = decode_stored_bool(row.at(6));
      if (!immutable) return std::unexpected(std::move(immutable.error()));
      c.kind = std::string(*kind);
      c.payload = std::move(*payload);
      c.text = std::move(*text);
      c.confidence = *confidence;
      c.expires_at = *expires;
      c.immutable = *immutable;
      if (auto charged = read_limits::charge_hit(ReadLimitKind::Materialization, c.kind.size(), c.text.size(), &c.payload);
          !charged) {
        return std::unexpected(std::move(charged.error()));
      }
      filled[found->second] = true;
    }
  }
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!filled[i]) return std::unexpected(MemoryError::invalid(format_text("atom {} left the recall's snapshot", chosen[i].id)));
  }
  return {};
}

}  // namespace

std::string_view distance_operator(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return "<=>";
    case Metric::L2: return "<->";
    case Metric::Inner: return "<#>";
  }
  return "<->";
}

std::uint64_t candidate_fetch(std::uint64_t k) {
  const std::uint64_t four_k = k > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : 4 * k;
  return std::max<std::uint64_t>(4096, four_k);
}

Result<CandidateStatement> plaintext_candidate_statement(const RegionHandle& handle, const RecallQuery& query,
                                                         std::span<const float> vector, std::uint64_t limit,
                                                         CandidateColumns columns) {
  CandidateStatement out;
  out.parameters.push_back(Value::vector(vector));
  out.parameters.push_back(Value::integer(handle.region_id));
  std::vector<std::string> clauses{"region_id = $2"};
  if (!query.kinds.empty()) {
    std::string list;
    for (const std::string& kind : query.kinds) {
      out.parameters.push_back(Value::text(kind));
      if (!list.empty()) list += ", ";
      list += placeholder(out.parameters.size());
    }
    clauses.push_back("kind IN (" + list + ")");
  }
  if (query.payload_filter) {
    StoredPayloadCondition filter = stored_payload_condition(*query.payload_filter, out.parameters.size() + 1);
    for (Value& value : filter.parameters) out.parameters.push_back(std::move(value));
    clauses.push_back(std::move(filter.text));
  }
  std::string where;
  for (const std::string& clause : clauses) {
    if (!where.empty()) where += " AND ";
    where += clause;
  }
  const std::string_view op = distance_operator(handle.metric);
  const std::string selected =
      columns == CandidateColumns::Ids
          ? std::string("id")
          : format_text("id, score, created_at, embedding {} $1, expires_at{}", op,
                        columns == CandidateColumns::RankingWithText ? ", text_content" : "");
  out.text = format_text("SELECT {} FROM {} WHERE {} ORDER BY embedding {} $1 LIMIT {}", selected, handle.atom_table,
                         where, op, limit);
  return out;
}

Result<RecallCandidate> decode_candidate_row(const sql::Row& row) {
  if (row.size() < kCandidateColumns) return std::unexpected(MemoryError::invalid("unexpected recall row shape"));
  RecallCandidate c;
  auto id = decode_stored_integer(row[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  c.id = *id;
  if (auto fields = decode_atom_row_fields(row, AtomRowColumns{1, 10, 6, 4, 5, 7}, c); !fields) {
    return std::unexpected(std::move(fields.error()));
  }
  auto distance = decode_nullable_f32(row[8]);
  if (!distance) return std::unexpected(std::move(distance.error()));
  c.distance = *distance;
  auto keyword = decode_stored_f32(row[9]);
  if (!keyword) return std::unexpected(std::move(keyword.error()));
  c.keyword_score = *keyword;
  auto payload = decode_stored_payload(row[2]);
  if (!payload) return std::unexpected(std::move(payload.error()));
  unescape_payload(*payload);
  c.payload = std::move(*payload);
  auto text = decode_stored_text(row[3]);
  if (!text) return std::unexpected(std::move(text.error()));
  c.text = std::move(*text);
  if (auto charged = read_limits::charge_hit(ReadLimitKind::Materialization, c.kind.size(), c.text.size(), &c.payload);
      !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  return c;
}

Result<std::vector<RecallCandidate>> gather_plaintext_candidates(Memory& memory, std::string_view name,
                                                                 const RegionHandle& handle, const RecallQuery& query,
                                                                 std::span<const float> vector, const QueryTerms& terms,
                                                                 const ChooseCandidates& choose,
                                                                 const buffer::SharedCancelToken& token) {
  auto read = open_pinned_read(memory, name, handle);
  if (!read) return std::unexpected(std::move(read.error()));
  sql::Connection& connection = read->connection;
  // One snapshot for the ranking, the supersession check and the content
  // of the chosen candidates.
  if (auto begun = run_statement(connection, "BEGIN READ ONLY"); !begun) return std::unexpected(std::move(begun.error()));
  auto gathered = [&]() -> Result<std::vector<RecallCandidate>> {
    const KeywordCounter counter(terms);
    const bool lean = reads_are_bounded();
    const std::int64_t now = now_micros();
    const std::uint64_t fetch = candidate_fetch(query.k);
    // The cache serves where it holds what the ranking tests: no payload
    // filter, which is tested on the rows.
    std::shared_ptr<PlaintextPoolCache> cache;
    std::optional<PlaintextPoolCache::Reader> cached;
    if (!query.payload_filter) {
      cache = PlaintextPoolCache::of(*memory.database(), handle);
      auto reader = cache->current(connection, handle, token);
      if (!reader) return std::unexpected(std::move(reader.error()));
      cached = std::move(*reader);
    }
    std::vector<PooledCandidate> pool;
    bool counted = false;
    for (std::uint64_t window = fetch;; window = saturating_double(window)) {
      std::optional<RankedWindow> ranked;
      if (cached) {
        auto served = rank_cached_window(connection, *cached, handle, query, vector, terms, window, now, token);
        if (!served) return std::unexpected(std::move(served.error()));
        ranked = std::move(*served);
        // A cache that lacks an atom the index names does not describe the
        // snapshot: the rows rank this recall, from its first window.
        if (!ranked) {
          cached.reset();
          cache->forget();
          window = fetch;
        }
      }
      if (!ranked) {
        const bool with_text = !lean && counter.has_terms();
        auto rows = rank_rows_window(connection, handle, query, vector, counter, with_text, window, now, token);
        if (!rows) return std::unexpected(std::move(rows.error()));
        ranked = std::move(*rows);
      }
      counted = cached.has_value();
      pool = std::move(ranked->pool);
      if (ranked->exhausted || pool.size() >= fetch) break;
    }
    cached.reset();
    if (pool.size() > fetch) pool.resize(static_cast<std::size_t>(fetch));
    if (lean && !counted) {
      if (auto texts = count_texts(connection, handle, counter, pool, token); !texts) {
        return std::unexpected(std::move(texts.error()));
      }
    }
    for (const PooledCandidate& pooled : pool) {
      if (auto charged = charge_pooled(pooled); !charged) return std::unexpected(std::move(charged.error()));
    }
    auto scored = score_pool(std::move(pool), terms.terms().size(), token);
    if (!scored) return std::unexpected(std::move(scored.error()));
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    const std::vector<std::size_t> chosen = choose(*scored);
    std::vector<RecallCandidate> out = take_chosen(*scored, chosen);
    if (auto filled = fill_content(connection, handle, out, token); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
    return out;
  }();
  if (!gathered) {
    (void)connection.execute("ROLLBACK");
    return gathered;
  }
  if (auto done = run_statement(connection, "COMMIT"); !done) {
    (void)connection.execute("ROLLBACK");
    return std::unexpected(std::move(done.error()));
  }
  return gathered;
}

bool candidate_before(const RecallCandidate& a, const RecallCandidate& b) {
  if (a.distance.has_value() != b.distance.has_value()) return a.distance.has_value();
  if (a.distance && (*a.distance < *b.distance || *b.distance < *a.distance)) return *a.distance < *b.distance;
  return a.id < b.id;
}

Result<std::optional<core::AtomPinSet>> pin_candidates(Memory& memory, std::string_view name,
                                                       const RegionHandle& handle,
                                                       std::span<const RecallCandidate> candidates) {
  if (!handle.encrypted()) return std::optional<core::AtomPinSet>();
  std::vector<std::int64_t> all;
  all.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) all.push_back(c.id);
  const std::vector<std::int64_t> ids = sorted_unique_ids(all);
  if (ids.empty()) return std::optional<core::AtomPinSet>();
  if (ids.front() < 0) {
    return std::unexpected(MemoryError::invalid(format_text("atom id {} cannot name an atom key", ids.front())));
  }
  SealedSpan span(*memory.database());
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));
  for (std::size_t at = 0; at < ids.size(); at += kLiveChunk) {
    const std::size_t n = std::min(kLiveChunk, ids.size() - at);
    if (auto live = select_live_atoms(memory, *connection, handle, name, std::span(ids).subspan(at, n)); !live) {
      return std::unexpected(std::move(live.error()));
    }
  }
  const std::vector<std::uint64_t> unsigned_ids(ids.begin(), ids.end());
  return std::optional<core::AtomPinSet>(memory.database()->key_stores().pin_atoms(unsigned_ids));
}

}  // namespace roz::mem

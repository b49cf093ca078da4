#include "mem/sealed_ann_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <limits>
#include <mutex>
#include <set>

#include "core/cancel_scope.h"
#include "mem/atom_row_fields.h"
#include "mem/count.h"
#include "mem/graph_hits.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_scan.h"
#include "mem/sealed_segment.h"
#include "mem/sealed_segment_load.h"
#include "mem/sql_session.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"
#include "platform/secret.h"
#include "sql/executor/ann/ann_build.h"
#include "sql/executor/ann/ann_build_worker.h"

namespace roz::mem {
namespace {

using sql::Value;

constexpr std::uint64_t kTailLimit = 2048;
constexpr std::string_view kSealedColumns =
    "id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen";

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

void wipe_floats(std::vector<float>& v) {
  platform::secure_wipe(v.data(), v.capacity() * sizeof(float));
  v.clear();
}

// Whether the state is current: built with the change counter and the
// table version as they are now.
bool current(const SealedAnnCache* cache, std::uint64_t generation, const AtomTableVersion& table) {
  return cache != nullptr && cache->generation == generation && cache->table == table;
}

// Whether few enough of the region's atoms lie above the index's largest
// row id for the exact tail to score them while the index stays; past
// that, the worker builds anew. Atom ids come from one sequence for the
// whole database, so the tail is the region's own atoms counted, never a
// difference of ids: another region's writes never outgrow it.
bool tail_fits(const SealedAnnCache& cache, std::uint64_t tail) {
  return tail <= kTailLimit && tail <= cache.index.point_count() / 4;
}

bool zero_vector(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// The distance of an exactly scored atom: as the index gives it, and none
// for a cosine zero vector or query, as the search gives them none.
std::optional<float> scan_distance(Metric metric, bool zero_query, tavex::AnnIndex::ExactScorer& scorer,
                                   std::span<const float> vector) {
  if (metric == Metric::Cosine && (zero_query || zero_vector(vector))) return std::nullopt;
  return scorer(vector);
}

// Keeps an opened atom's recall fields under its id, its text and payload
// moved out.
void keep_recall_fields(std::unordered_map<std::int64_t, CachedSealedRow>& rows, OpenedSealedAtom& atom) {
  rows.erase(atom.id);
  rows.emplace(atom.id, cached_sealed_row(atom.kind, std::move(atom.text), std::move(atom.payload), atom.score,
                                          atom.confidence, atom.created_at, atom.immutable, atom.expires_at));
}

// With a distance first (ascending), then by id; equal distances keep
// their order.
void rank_hits(std::vector<SealedHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SealedHit& a, const SealedHit& b) {
    if (a.distance.has_value() != b.distance.has_value()) return a.distance.has_value();
    if (a.distance) return *a.distance < *b.distance;
    return a.id < b.id;
  });
}

// The exactly scored hits of opened atoms of a requested kind, unexpired.
Status score_exactly(const RegionHandle& handle, std::span<const float> query, const RecallQuery& request,
                     const std::vector<OpenedSealedAtom>& atoms, std::vector<SealedHit>& hits,
                     const buffer::SharedCancelToken& token) {
  const std::int64_t now = now_micros();
  const bool zero_query = handle.metric == Metric::Cosine && zero_vector(query);
  tavex::AnnIndex::ExactScorer scorer(ann_metric(handle.metric), query);
  for (const OpenedSealedAtom& atom : atoms) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (!request.kinds.empty() &&
        std::find(request.kinds.begin(), request.kinds.end(), atom.kind) == request.kinds.end()) {
      continue;
    }
    if (atom.expires_at && *atom.expires_at <= now) continue;
    const std::optional<float> d = scan_distance(handle.metric, zero_query, scorer, atom.embedding);
    if (d && !std::isfinite(*d)) return std::unexpected(MemoryError::invalid("vector distance is outside the finite f32 range"));
    hits.push_back(SealedHit{atom.id, d});
  }
  return {};
}

Result<OpenedSealedAtom> open_row(const RegionHandle& handle, const sql::Row& row, std::int64_t id,
                                  const crypto::WrappedKey& key) {
  OpenedSealedAtom atom;
  atom.id = id;
  struct Fields {
    std::string kind;
    float importance, confidence;
    std::int64_t created_at;
    std::optional<std::int64_t> expires_at;
    bool immutable;
  } fields;
  if (auto decoded = decode_atom_row_fields(row, AtomRowColumns{1, 6, 5, 3, 4, 7}, fields); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  atom.kind = std::move(fields.kind);
  atom.score = fields.importance;
  atom.confidence = fields.confidence;
  atom.created_at = fields.created_at;
  atom.expires_at = fields.expires_at;
  atom.immutable = fields.immutable;
  auto blob = decode_stored_blob(row.at(2));
  if (!blob) return std::unexpected(std::move(blob.error()));
  auto opened = open_sealed_row(handle, key, id, *blob);
  if (!opened) return std::unexpected(std::move(opened.error()));
  atom.text = std::move(opened->text);
  atom.payload = std::move(opened->payload);
  atom.embedding = std::move(opened->embedding);
  return atom;
}

}  // namespace

CachedSealedRow::~CachedSealedRow() {
  wipe_string(kind);
  wipe_string(text);
  wipe_json(payload);
}

OpenedSealedAtom::~OpenedSealedAtom() {
  wipe_floats(embedding);
  wipe_string(kind);
  wipe_string(text);
  wipe_json(payload);
}

SealedAnnCache* sealed_cache_of(const AnnCacheState& state) { return static_cast<SealedAnnCache*>(state.content.get()); }

namespace {

// The version whatever the cancel token says: what a write leaves must be
// told to the states however the write ended.
Result<AtomTableVersion> read_atom_table_version(core::Database& database, std::string_view table) {
  const core::CancelScope uncancelled(&database, nullptr);
  txn::ReadTxn read = database.begin_read();
  const std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(table.data()), table.size());
  auto descriptor = read.table(name);
  if (!descriptor) {
    if (descriptor.error().is<io::StorageError::TableNotFound>()) {
      return std::unexpected(MemoryError::invalid(format_text("atom table '{}' is missing", table)));
    }
    return std::unexpected(MemoryError::from_storage(std::move(descriptor.error())));
  }
  auto root = read.fetch_page(descriptor->root);
  if (!root) return std::unexpected(MemoryError::from_storage(std::move(root.error())));
  return AtomTableVersion{descriptor->root, (*root)->txn_id()};
}

}  // namespace

Result<AtomTableVersion> resolve_atom_table(core::Database& database, std::string_view table) {
  const buffer::SharedCancelToken token = database.cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  auto version = read_atom_table_version(database, table);
  if (version && buffer::is_cancelled(token)) return interrupted();
  return version;
}

Result<SealedRows> query_sealed_rows(core::Database& database, sql::Connection& connection, std::string_view statement,
                                     std::span<const Value> parameters, std::size_t slot_column,
                                     std::size_t gen_column) {
  auto rows = run_query(connection, statement, parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto keys = read_atom_key_records(database, rows->rows, slot_column, gen_column);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return SealedRows{std::move(*rows), std::move(*keys)};
}

namespace {

// The atoms of `sealed`'s rows, those whose key is erased left out.
Result<std::vector<OpenedSealedAtom>> open_sealed_rows(const RegionHandle& handle, const SealedRows& sealed,
                                                       const buffer::SharedCancelToken& token) {
  std::vector<OpenedSealedAtom> atoms;
  const std::vector<sql::Row>& rows = sealed.result.rows;
  for (std::size_t i = 0; i < rows.size() && i < sealed.keys.size(); ++i) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(rows[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    if (!sealed.keys[i]) continue;
    auto atom = open_row(handle, rows[i], *id, *sealed.keys[i]);
    if (!atom) return std::unexpected(std::move(atom.error()));
    atoms.push_back(std::move(*atom));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return atoms;
}

}  // namespace

Result<std::vector<OpenedSealedAtom>> load_sealed_atoms(core::Database& database, sql::Connection& connection,
                                                        const RegionHandle& handle, std::optional<std::int64_t> after_id,
                                                        const buffer::SharedCancelToken& token) {
  std::vector<Value> parameters{Value::integer(handle.region_id)};
  if (after_id) parameters.push_back(Value::integer(*after_id));
  auto sealed = query_sealed_rows(database, connection,
                                  format_text("SELECT {} FROM {} WHERE region_id = $1{} ORDER BY id", kSealedColumns,
                                              handle.atom_table, after_id ? " AND id > $2" : ""),
                                  parameters, 8, 9);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return open_sealed_rows(handle, *sealed, token);
}

Result<std::vector<SealedHit>> search_sealed_segment(core::Database& database, sql::Connection& connection,
                                                     const RegionHandle& handle, const SealedAnnCache& cache,
                                                     std::span<const float> query, const RecallQuery& request,
                                                     std::uint64_t k, std::int64_t high_water,
                                                     const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  bool search_index = !cache.kinds.empty();
  std::vector<vector::FilterConstraint> constraints;
  if (search_index && !request.kinds.empty()) {
    vector::FilterConstraint kinds{0, {}};
    for (const std::string& kind : request.kinds) {
      if (buffer::is_cancelled(token)) return interrupted();
      if (auto it = cache.kinds.find(kind); it != cache.kinds.end()) kinds.codes.push_back(it->second);
    }
    std::sort(kinds.codes.begin(), kinds.codes.end());
    kinds.codes.erase(std::unique(kinds.codes.begin(), kinds.codes.end()), kinds.codes.end());
    search_index = !kinds.codes.empty();
    constraints.push_back(std::move(kinds));
  }
  std::vector<SealedHit> hits;
  if (search_index) {
    const std::uint64_t ef = std::max<std::uint64_t>(k > std::numeric_limits<std::uint64_t>::max() / 4 ? k : 4 * k,
                                                     cache.index.index().params.beam_width);
    auto found = cache.index.search(query, k, ef, constraints);
    if (!found) return std::unexpected(MemoryError::invalid("sealed ANN search failed: " + found.error().to_string()));
    if (buffer::is_cancelled(token)) return interrupted();
    const bool zero_query = handle.metric == Metric::Cosine && zero_vector(query);
    hits.reserve(found->size());
    for (const tavex::AnnHit& hit : *found) {
      if (buffer::is_cancelled(token)) return interrupted();
      const auto id = static_cast<std::int64_t>(hit.row_id);
      SealedHit out{id, hit.distance};
      if (zero_query || cache.zero_vector_ids.contains(id)) out.distance.reset();
      hits.push_back(out);
    }
  }
  const auto built = static_cast<std::int64_t>(cache.index.max_row_id());
  if (high_water > built) {
    auto tail = load_sealed_atoms(database, connection, handle, built, token);
    if (!tail) return std::unexpected(std::move(tail.error()));
    if (!tail_fits(cache, tail->size())) request_sealed_build(database, handle);
    if (auto scored = score_exactly(handle, query, request, *tail, hits, token); !scored) {
      return std::unexpected(std::move(scored.error()));
    }
  }
  rank_hits(hits);
  if (buffer::is_cancelled(token)) return interrupted();
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

Result<ExactSealedRanking> exact_sealed_ranking(core::Database& database, sql::Connection& connection,
                                                const RegionHandle& handle, std::span<const float> query,
                                                const RecallQuery& request, const buffer::SharedCancelToken& token) {
  auto atoms = load_sealed_atoms(database, connection, handle, std::nullopt, token);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  ExactSealedRanking out;
  out.hits.reserve(atoms->size());
  if (auto scored = score_exactly(handle, query, request, *atoms, out.hits, token); !scored) {
    return std::unexpected(std::move(scored.error()));
  }
  rank_hits(out.hits);
  out.rows.reserve(out.hits.size());
  for (OpenedSealedAtom& atom : *atoms) {
    if (buffer::is_cancelled(token)) return interrupted();
    keep_recall_fields(out.rows, atom);
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return out;
}

namespace {

constexpr std::string_view kBuildKeyPrefix = "sealed-ann:";

// One attachment's job; the closing colon keeps it from being the prefix
// of another's.
std::string build_key(const RegionHandle& handle) {
  return format_text("{}{}:{}:", kBuildKeyPrefix, handle.region_id,
                     reinterpret_cast<std::uintptr_t>(handle.ann_cache.get()));
}

std::mutex build_hook_mutex;
std::function<void()> build_hook;
std::function<void()> scan_hook;

void run_hook(const std::function<void()>& which) {
  std::function<void()> hook;
  {
    std::lock_guard lock(build_hook_mutex);
    hook = which;
  }
  if (hook) hook();
}

void run_build_hook() { run_hook(build_hook); }

std::uint64_t region_changes(core::Database& database, std::int64_t region_id) {
  return database.key_stores().sealed_changes(static_cast<std::uint64_t>(region_id));
}

// Takes one atom out of a state: its points out of the index (every
// encoding of its vector wiped), its cached row dropped (and wiped).
void remove_atom(SealedAnnCache& cache, std::int64_t id) {
  // The state holds a row of every atom its index holds, and only of those.
  if (cache.rows.erase(id) == 0) return;
  (void)cache.index.remove(static_cast<std::uint64_t>(id));
  cache.zero_vector_ids.erase(id);
}

// The writes a build must take in before it is installed, logged while it
// runs (under the state's lock): the table version the build must still
// find, moved past every write the engine made, and the atoms removed or
// changed since it began. A write it cannot take in voids it.
struct SealedBuildLog {
  AtomTableVersion table;
  std::set<std::int64_t> removed;
  std::set<std::int64_t> changed;
  bool voided = false;
};

SealedBuildLog* build_log_of(const AnnCacheState& state) { return static_cast<SealedBuildLog*>(state.build.get()); }

// The log of one build, begun before the build reads the region and
// dropped when it ends.
class BuildLog {
 public:
  BuildLog(AnnCacheState& state, const AtomTableVersion& table) : state_(state) { restart(table); }
  ~BuildLog() {
    std::unique_lock lock(state_.lock);
    if (state_.build == log_) state_.build = nullptr;
  }
  BuildLog(const BuildLog&) = delete;
  BuildLog& operator=(const BuildLog&) = delete;

  // Begins the log anew from `table`: what came before is in what the build reads.
  void restart(const AtomTableVersion& table) {
    auto log = std::make_shared<SealedBuildLog>();
    log->table = table;
    std::unique_lock lock(state_.lock);
    log_ = log;
    state_.build = std::move(log);
  }
  const std::shared_ptr<SealedBuildLog>& log() const { return log_; }

 private:
  AnnCacheState& state_;
  std::shared_ptr<SealedBuildLog> log_;
};

// A state built from one scan of the region; none when it has no live atom.
Result<std::shared_ptr<SealedAnnCache>> build_sealed_cache(core::Database& database, sql::Connection& connection,
                                                           const RegionHandle& handle,
                                                           std::optional<std::string> refusal,
                                                           const buffer::SharedCancelToken& token) {
  auto atoms = load_sealed_atoms(database, connection, handle, std::nullopt, token);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  if (atoms->empty()) return nullptr;
  auto cache = std::make_shared<SealedAnnCache>();
  std::vector<tavex::AnnBuildRow> build;
  build.reserve(atoms->size());
  for (OpenedSealedAtom& atom : *atoms) {
    if (buffer::is_cancelled(token)) return interrupted();
    const auto code = cache->kinds.try_emplace(atom.kind, static_cast<std::uint32_t>(cache->kinds.size())).first->second;
    if (handle.metric == Metric::Cosine && zero_vector(atom.embedding)) cache->zero_vector_ids.insert(atom.id);
    keep_recall_fields(cache->rows, atom);
    build.push_back(tavex::AnnBuildRow{std::move(atom.embedding), static_cast<std::uint64_t>(atom.id), {code}});
  }
  run_build_hook();
  auto index = tavex::AnnIndex::build(std::move(build), 1, ann_metric(handle.metric), handle.dim,
                                      sql::ann_build_pool(), token ? &token->flag() : nullptr);
  if (buffer::is_cancelled(token)) return interrupted();
  if (!index) return std::unexpected(MemoryError::invalid("sealed ANN index build: " + index.error().to_string()));
  cache->index = std::move(*index);
  cache->refusal = std::move(refusal);
  return cache;
}

// The region's atoms among `ids` with a live key, opened.
Result<std::vector<OpenedSealedAtom>> load_sealed_atoms_of(core::Database& database, sql::Connection& connection,
                                                           const RegionHandle& handle, const std::set<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<OpenedSealedAtom>{};
  const Value parameters[] = {Value::integer(handle.region_id)};
  auto sealed = query_sealed_rows(database, connection,
                                  format_text("SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) ORDER BY id",
                                              kSealedColumns, handle.atom_table,
                                              id_list({ids.begin(), ids.end()}, ", ")),
                                  parameters, 8, 9);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return open_sealed_rows(handle, *sealed, nullptr);
}

// Installs a loaded or built state inside the key-lifecycle span, which
// every write of sealed atoms holds from before its first change to after
// its `SealedWrite` ends, so that no such write is halfway: the writes
// logged since the build began applied to it (the removed atoms taken
// out, the changed ones read again), its count and version taken now.
// Nothing is installed when the log was voided or dropped, or the table
// moved by a write the engine did not log. (Not the writer turn: a plain
// SQL write without a busy timeout would be refused while it is held.)
void install_sealed_cache(core::Database& database, sql::Connection& connection, const RegionHandle& handle,
                          AnnCacheState& state, const std::shared_ptr<SealedBuildLog>& log,
                          std::shared_ptr<SealedAnnCache> cache, const buffer::SharedCancelToken& stop) {
  if (buffer::is_cancelled(stop)) return;
  SealedSpan span(database);
  SealedBuildLog taken;
  {
    std::shared_lock lock(state.lock);
    if (state.build != log || log->voided) return;
    taken = *log;
  }
  auto version = resolve_atom_table(database, handle.atom_table);
  if (!version || !(*version == taken.table)) return;
  // The removed atoms are read again with the changed ones: the ids of a
  // write that was rolled back are handed out again, and the write that
  // took them may have been read by the build. Only what is no longer live
  // leaves the build.
  std::set<std::int64_t> touched = taken.changed;
  touched.insert(taken.removed.begin(), taken.removed.end());
  auto fresh = load_sealed_atoms_of(database, connection, handle, touched);
  if (!fresh) return;
  std::set<std::int64_t> live;
  for (OpenedSealedAtom& atom : *fresh) {
    live.insert(atom.id);
    // Only an indexed atom has a cached row; one in the tail is read as it is.
    if (cache->rows.contains(atom.id)) keep_recall_fields(cache->rows, atom);
  }
  for (const std::int64_t id : touched) {
    if (!live.contains(id)) remove_atom(*cache, id);
  }
  cache->generation = region_changes(database, handle.region_id);
  cache->table = *version;
  std::shared_ptr<void> retired;
  {
    std::unique_lock lock(state.lock);
    retired = std::move(state.content);
    state.content = std::move(cache);
  }
  span.defer(std::move(retired));
}

// The region's rows above the index's largest row id (an erased key
// still counted: its row goes with it).
Result<std::uint64_t> count_tail(sql::Connection& connection, const RegionHandle& handle, std::uint64_t built) {
  const Value parameters[] = {Value::integer(handle.region_id), Value::integer(static_cast<std::int64_t>(built))};
  auto rows = run_query(connection, format_text("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND id > $2",
                                                handle.atom_table),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty() || rows->rows.front().empty()) return 0;
  auto count = decode_stored_integer(rows->rows.front()[0]);
  if (!count) return std::unexpected(std::move(count.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

// Whether the state is current at `version`, few of its points are
// removed and its tail fits.
bool serves_as_it_is(core::Database& database, sql::Connection& connection, const RegionHandle& handle,
                     AnnCacheState& state, const AtomTableVersion& version) {
  std::uint64_t built = 0;
  {
    std::shared_lock lock(state.lock);
    const SealedAnnCache* cache = sealed_cache_of(state);
    if (!current(cache, region_changes(database, handle.region_id), version) || cache->index.removed_past_limit()) {
      return false;
    }
    built = cache->index.max_row_id();
  }
  const std::int64_t high_water = handle.atom_high_water->load();
  if (high_water <= 0 || static_cast<std::uint64_t>(high_water) <= built) return true;
  auto tail = count_tail(connection, handle, built);
  if (!tail) return false;
  std::shared_lock lock(state.lock);
  const SealedAnnCache* cache = sealed_cache_of(state);
  return current(cache, region_changes(database, handle.region_id), version) && tail_fits(*cache, *tail);
}

// The worker's job for one region: nothing when its state is current, its
// tail fits and few of its points are removed; else the persisted segment
// when it loads, or a build from one scan (a refused segment retired
// first, as any write, on a writer turn). Failures are dropped: recalls
// stay exact, or on the state they have, and ask again.
void run_sealed_build(core::Database& database, const RegionHandle& handle, AnnCacheState& state,
                      const buffer::SharedCancelToken& stop) {
  const core::CancelScope scope(&database, stop);
  auto version = resolve_atom_table(database, handle.atom_table);
  if (!version) return;
  // The worker is stopped before the database goes (close hooks), so the
  // connection borrows it without keeping it open.
  auto connection = open_connection(std::shared_ptr<core::Database>(std::shared_ptr<core::Database>(), &database));
  if (!connection) return;
  if (serves_as_it_is(database, *connection, handle, state, *version)) return;
  BuildLog log(state, *version);
  auto loaded = load_sealed_segment(database, handle, *connection, *version, stop);
  if (!loaded) return;
  if (auto* cache = std::get_if<std::shared_ptr<SealedAnnCache>>(&*loaded)) {
    install_sealed_cache(database, *connection, handle, state, log.log(), std::move(*cache), stop);
    return;
  }
  std::optional<std::string> refusal;
  if (auto* refused = std::get_if<SealedSegmentRefused>(&*loaded)) {
    refusal = std::move(refused->reason);
    auto turn = take_write_turn(database, stop);
    if (!turn) return;
    SealedSpan span(database);
    if (!retire_sealed_segment(database, *connection, handle.region_id, handle.atom_table, span)) return;
    span.end();
    auto after = resolve_atom_table(database, handle.atom_table);
    if (!after) return;
    log.restart(*after);
  }
  run_hook(scan_hook);
  auto built = build_sealed_cache(database, *connection, handle, std::move(refusal), stop);
  if (!built || *built == nullptr) return;
  install_sealed_cache(database, *connection, handle, state, log.log(), std::move(*built), stop);
}

}  // namespace

Result<ServingState> current_sealed_state(core::Database& database, const RegionHandle& handle) {
  AnnCacheState& state = *handle.ann_cache;
  const std::uint64_t generation = region_changes(database, handle.region_id);
  const std::int64_t high_water = handle.atom_high_water->load();
  auto version = resolve_atom_table(database, handle.atom_table);
  if (!version) return std::unexpected(std::move(version.error()));
  std::shared_lock shared(state.lock);
  SealedAnnCache* cache = sealed_cache_of(state);
  if (!current(cache, generation, *version)) {
    shared.unlock();
    request_sealed_build(database, handle);
    return ServingState{{}, nullptr, high_water};
  }
  if (cache->index.removed_past_limit()) request_sealed_build(database, handle);
  return ServingState{std::move(shared), cache, high_water};
}

Result<std::optional<SealedCacheSource>> current_sealed_source(core::Database& database, const RegionHandle& handle) {
  const std::uint64_t generation = region_changes(database, handle.region_id);
  auto version = resolve_atom_table(database, handle.atom_table);
  if (!version) return std::unexpected(std::move(version.error()));
  std::shared_lock lock(handle.ann_cache->lock);
  const SealedAnnCache* cache = sealed_cache_of(*handle.ann_cache);
  if (!current(cache, generation, *version)) return std::optional<SealedCacheSource>();
  return std::optional<SealedCacheSource>(SealedCacheSource{cache->segment_b3, cache->refusal});
}

void request_sealed_build(core::Database& database, const RegionHandle& handle) {
  // The job keeps no embedder (a caller's object) and no strong hold on the
  // state: a detached region's job finds it gone.
  RegionHandle kept = handle;
  kept.embedder.reset();
  std::weak_ptr<AnnCacheState> state = handle.ann_cache;
  kept.ann_cache.reset();
  const std::string key = build_key(handle);
  sql::request_background_index_task(
      database.shared_state(), key,
      [database = &database, kept = std::move(kept), state](const buffer::SharedCancelToken& stop) {
        if (auto held = state.lock()) run_sealed_build(*database, kept, *held, stop);
      });
}

void wait_for_sealed_builds(core::Database& database) {
  sql::wait_for_ann_builds(database.shared_state(), kBuildKeyPrefix);
}

void wait_for_sealed_build(core::Database& database, const RegionHandle& handle) {
  sql::wait_for_ann_builds(database.shared_state(), build_key(handle));
}

void set_sealed_build_hook(std::function<void()> hook) {
  std::lock_guard lock(build_hook_mutex);
  build_hook = std::move(hook);
}

void set_sealed_scan_hook(std::function<void()> hook) {
  std::lock_guard lock(build_hook_mutex);
  scan_hook = std::move(hook);
}

std::shared_ptr<void> clear_sealed_cache(AnnCacheState& state) {
  std::unique_lock lock(state.lock);
  if (SealedBuildLog* log = build_log_of(state)) log->voided = true;
  std::shared_ptr<void> old = std::move(state.content);
  state.content = nullptr;
  return old;
}

struct SealedWrite::Seen {
  std::shared_ptr<AnnCacheState> state;
  const void* content = nullptr;
  bool current = false;
};

namespace {

// The region caches of every engine open on a database, so that a write by
// one engine, or by maintenance with none, keeps the states of all of them.
constexpr std::string_view kEnginesKey = "kestrix-mem:sealed-engines:v1";

struct SealedEngines {
  std::mutex mu;
  std::vector<std::weak_ptr<RegionCache>> caches;
};

std::shared_ptr<SealedEngines> sealed_engines(core::Database& database) {
  return database.shared_state().get_or_create<SealedEngines>(kEnginesKey,
                                                               [] { return std::make_shared<SealedEngines>(); });
}

void register_engine(core::Database& database, const std::weak_ptr<RegionCache>& regions) {
  auto engines = sealed_engines(database);
  std::lock_guard lock(engines->mu);
  std::erase_if(engines->caches, [](const std::weak_ptr<RegionCache>& cache) { return cache.expired(); });
  engines->caches.push_back(regions);
}

// The states of `table` a write of `region`'s atoms (none: of no field a
// state holds) by `writer` carries past itself: every engine's states of
// the other regions; of the region's own, the writer's (its high-water
// mark is the one the write raises) or, for a write by no engine, which
// only ever takes atoms away, every engine's.
std::vector<std::shared_ptr<AnnCacheState>> states_kept(core::Database& database, const RegionCache* writer,
                                                        std::string_view table, std::optional<std::int64_t> region) {
  std::vector<std::shared_ptr<RegionCache>> caches;
  {
    auto engines = sealed_engines(database);
    std::lock_guard lock(engines->mu);
    for (const std::weak_ptr<RegionCache>& weak : engines->caches) {
      if (auto cache = weak.lock()) caches.push_back(std::move(cache));
    }
  }
  std::vector<std::shared_ptr<AnnCacheState>> out;
  for (const std::shared_ptr<RegionCache>& cache : caches) {
    for (std::shared_ptr<AnnCacheState>& state : cache->ann_caches_of(table)) {
      if (region && state->region_id == *region && writer != nullptr && cache.get() != writer) continue;
      out.push_back(std::move(state));
    }
  }
  return out;
}

}  // namespace

SealedWrite::SealedWrite(Memory& memory, const RegionHandle& handle)
    : SealedWrite(*memory.database(), &memory.region_cache(), handle.atom_table, handle.region_id) {}

SealedWrite::SealedWrite(Memory& memory, std::string atom_table)
    : SealedWrite(*memory.database(), &memory.region_cache(), std::move(atom_table), std::nullopt) {}

SealedWrite::SealedWrite(core::Database& database, std::string atom_table, std::int64_t region_id)
    : SealedWrite(database, nullptr, std::move(atom_table), region_id) {}

SealedWrite::SealedWrite(core::Database& database, const RegionCache* writer, std::string atom_table,
                         std::optional<std::int64_t> region_id)
    : database_(database), atom_table_(std::move(atom_table)), region_id_(region_id) {
  auto version = read_atom_table_version(database_, atom_table_);
  if (version) before_ = *version;
  for (const std::shared_ptr<AnnCacheState>& state : states_kept(database_, writer, atom_table_, region_id_)) {
    const std::uint64_t count = region_changes(database_, state->region_id);
    std::shared_lock lock(state->lock);
    const SealedAnnCache* cache = sealed_cache_of(*state);
    seen_.push_back(Seen{state, cache, before_ && current(cache, count, *before_)});
  }
  retired_.reserve(seen_.size());
}

SealedWrite::~SealedWrite() { end(); }

void SealedWrite::changed(std::int64_t atom_id, std::function<void(CachedSealedRow&)> patch) {
  patches_.emplace_back(atom_id, std::move(patch));
}

void SealedWrite::cleared() { cleared_ = true; }

void SealedWrite::failed() {
  failed_ = true;
  end();
}

void SealedWrite::defer_into(SealedSpan& span) {
  for (std::shared_ptr<void>& content : retired_) span.defer(std::move(content));
  retired_.clear();
}

void SealedWrite::end() {
  if (ended_) return;
  ended_ = true;
  // The write has happened (or failed) by now, so its end may not fail it.
  try {
    tell_states();
  } catch (const std::bad_alloc&) {
    abandon_states();
  }
  patches_.clear();
}

void SealedWrite::abandon_states() noexcept {
  // The region's count has moved, so other engines' states of it go stale;
  // the writer's own are emptied, its builds in flight voided. Other
  // regions' states, whose table version was not carried forward, go stale
  // on their own.
  for (Seen& seen : seen_) {
    AnnCacheState& state = *seen.state;
    if (!region_id_ || state.region_id != *region_id_) continue;
    std::unique_lock lock(state.lock);
    if (SealedBuildLog* log = build_log_of(state)) log->voided = true;
    if (sealed_cache_of(state) == nullptr) continue;
    // Within the capacity reserved when the write began.
    retired_.push_back(std::move(state.content));
    state.content = nullptr;
  }
}

void SealedWrite::tell_states() {
  if (region_id_) (void)database_.key_stores().note_sealed_change(static_cast<std::uint64_t>(*region_id_));
  auto after = read_atom_table_version(database_, atom_table_);
  // A write that failed and still moved the table (a COMMIT reported failed
  // may have landed) left its region in a state no one described.
  if (failed_ && !(after && before_ && *after == *before_)) cleared_ = true;
  for (Seen& seen : seen_) {
    AnnCacheState& state = *seen.state;
    const bool own = region_id_ && state.region_id == *region_id_;
    const std::uint64_t count = region_changes(database_, state.region_id);
    std::unique_lock lock(state.lock);
    if (SealedBuildLog* log = build_log_of(state)) {
      if (own) {
        for (const auto& [id, patch] : patches_) log->changed.insert(id);
        log->voided = log->voided || cleared_;
      }
      if (after && before_ && log->table == *before_) log->table = *after;
    }
    SealedAnnCache* cache = sealed_cache_of(state);
    if (cache == nullptr) continue;
    if (own && cleared_) {
      retired_.push_back(std::move(state.content));
      state.content = nullptr;
      continue;
    }
    if (!after || !seen.current || cache != seen.content) continue;
    if (own) {
      for (const auto& [id, patch] : patches_) {
        if (auto row = cache->rows.find(id); row != cache->rows.end()) patch(row->second);
      }
    }
    cache->generation = count;
    cache->table = *after;
  }
}

std::shared_ptr<core::AtomKeyListener> register_sealed_cache_listener(Memory& memory) {
  std::weak_ptr<RegionCache> regions = memory.region_cache_handle();
  register_engine(*memory.database(), regions);
  auto listener = std::make_shared<core::AtomKeyListener>(
      [regions](const std::vector<std::uint64_t>& atom_ids) -> std::vector<core::OpaqueValue> {
        const auto cache = regions.lock();
        if (!cache) return {};
        for (const std::shared_ptr<AnnCacheState>& state : cache->ann_caches()) {
          std::unique_lock lock(state->lock);
          // A build in flight may have opened the atom: it takes it out too.
          SealedBuildLog* log = build_log_of(*state);
          SealedAnnCache* content = sealed_cache_of(*state);
          try {
            for (const std::uint64_t id : atom_ids) {
              if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
              if (log != nullptr) log->removed.insert(static_cast<std::int64_t>(id));
              if (content != nullptr) remove_atom(*content, static_cast<std::int64_t>(id));
            }
          } catch (const std::bad_alloc&) {
            // The keys are gone already: a cache or build that cannot be
            // told which atoms went must not serve them, so both go.
            if (log != nullptr) log->voided = true;
            state->content.reset();
          }
        }
        return {};
      });
  memory.database()->key_stores().add_atom_listener(listener);
  return listener;
}

}  // namespace roz::mem

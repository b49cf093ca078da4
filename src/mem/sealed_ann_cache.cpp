#include "mem/sealed_ann_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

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

// Whether few enough atoms were written since the index was built for the
// exact tail to score them while the index stays; past that, the worker
// builds anew.
bool tail_fits(const SealedAnnCache& cache, std::int64_t high_water) {
  const std::uint64_t top = high_water > 0 ? static_cast<std::uint64_t>(high_water) : 0;
  const std::uint64_t built = cache.index.max_row_id();
  const std::uint64_t delta = top > built ? top - built : 0;
  return delta <= kTailLimit && delta <= cache.index.point_count() / 4;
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

Result<AtomTableVersion> resolve_atom_table(core::Database& database, std::string_view table) {
  const buffer::SharedCancelToken token = database.cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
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
  const AtomTableVersion version{descriptor->root, (*root)->txn_id()};
  if (buffer::is_cancelled(token)) return interrupted();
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

Result<std::vector<OpenedSealedAtom>> load_sealed_atoms(core::Database& database, sql::Connection& connection,
                                                        const RegionHandle& handle, std::optional<std::int64_t> after_id,
                                                        const buffer::SharedCancelToken& token) {
  std::vector<OpenedSealedAtom> atoms;
  std::vector<Value> parameters{Value::integer(handle.region_id)};
  if (after_id) parameters.push_back(Value::integer(*after_id));
  auto sealed = query_sealed_rows(database, connection,
                                  format_text("SELECT {} FROM {} WHERE region_id = $1{} ORDER BY id", kSealedColumns,
                                              handle.atom_table, after_id ? " AND id > $2" : ""),
                                  parameters, 8, 9);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::vector<sql::Row>& rows = sealed->result.rows;
  for (std::size_t i = 0; i < rows.size() && i < sealed->keys.size(); ++i) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(rows[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    if (!sealed->keys[i]) continue;
    auto atom = open_row(handle, rows[i], *id, *sealed->keys[i]);
    if (!atom) return std::unexpected(std::move(atom.error()));
    atoms.push_back(std::move(*atom));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return atoms;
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

std::mutex build_hook_mutex;
std::function<void()> build_hook;

void run_build_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(build_hook_mutex);
    hook = build_hook;
  }
  if (hook) hook();
}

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

// What a build starts from, read together under the state's lock: the
// change counter, and the appends counted so far.
struct BuildStart {
  std::uint64_t changes = 0;
  std::uint64_t appends = 0;
  std::uint64_t generation = 0;
};

BuildStart build_start(core::Database& database, AnnCacheState& state) {
  std::shared_lock lock(state.lock);
  return {state.changes, state.appends, database.key_stores().store_mutations()};
}

// Installs a loaded or built state unless a change other than an append
// came in since `start`: the appends since are counted into its
// generation (their atoms lie above its index, in the tail), and the
// table's version is taken now. A change of another engine moves the
// counter past the appends, and the state is stale at once.
void install_sealed_cache(core::Database& database, const RegionHandle& handle, AnnCacheState& state,
                          const BuildStart& start, std::shared_ptr<SealedAnnCache> cache) {
  std::shared_ptr<void> retired;  // dropped after the lock is released
  std::unique_lock lock(state.lock);
  if (state.changes != start.changes) return;
  auto version = resolve_atom_table(database, handle.atom_table);
  if (!version) return;
  cache->generation = start.generation + (state.appends - start.appends);
  cache->table = *version;
  retired = std::move(state.content);
  state.content = std::move(cache);
}

// The worker's job for one region: nothing when its state is current and
// its tail fits; else the persisted segment when it loads, or a build from
// one scan (a refused segment retired first, as any write, on a writer
// turn). Failures are dropped: recalls stay exact and ask again.
void run_sealed_build(core::Database& database, const RegionHandle& handle, AnnCacheState& state,
                      const buffer::SharedCancelToken& stop) {
  const core::CancelScope scope(&database, stop);
  BuildStart start = build_start(database, state);
  auto version = resolve_atom_table(database, handle.atom_table);
  if (!version) return;
  {
    std::shared_lock lock(state.lock);
    const SealedAnnCache* cache = sealed_cache_of(state);
    if (current(cache, start.generation, *version) && tail_fits(*cache, handle.atom_high_water->load())) return;
  }
  // The worker is stopped before the database goes (close hooks), so the
  // connection borrows it without keeping it open.
  auto connection = open_connection(std::shared_ptr<core::Database>(std::shared_ptr<core::Database>(), &database));
  if (!connection) return;
  auto loaded = load_sealed_segment(database, handle, *connection, *version, stop);
  if (!loaded) return;
  if (auto* cache = std::get_if<std::shared_ptr<SealedAnnCache>>(&*loaded)) {
    install_sealed_cache(database, handle, state, start, std::move(*cache));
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
    // The retirement erased the segment's key: that change is not one the
    // build must yield to.
    start = build_start(database, state);
  }
  auto built = build_sealed_cache(database, *connection, handle, std::move(refusal), stop);
  if (!built || *built == nullptr) return;
  install_sealed_cache(database, handle, state, start, std::move(*built));
}

}  // namespace

Result<ServingState> current_sealed_state(core::Database& database, const RegionHandle& handle) {
  AnnCacheState& state = *handle.ann_cache;
  const std::uint64_t generation = database.key_stores().store_mutations();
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
  if (!tail_fits(*cache, high_water)) request_sealed_build(database, handle);
  return ServingState{std::move(shared), cache, high_water};
}

void request_sealed_build(core::Database& database, const RegionHandle& handle) {
  // The job keeps no embedder (a caller's object) and no strong hold on the
  // state: a detached region's job finds it gone.
  RegionHandle kept = handle;
  kept.embedder.reset();
  std::weak_ptr<AnnCacheState> state = handle.ann_cache;
  kept.ann_cache.reset();
  const std::string key = format_text("{}{}:{}", kBuildKeyPrefix, handle.region_id,
                                      reinterpret_cast<std::uintptr_t>(handle.ann_cache.get()));
  sql::request_background_index_task(
      database.shared_state(), key,
      [database = &database, kept = std::move(kept), state](const buffer::SharedCancelToken& stop) {
        if (auto held = state.lock()) run_sealed_build(*database, kept, *held, stop);
      });
}

void wait_for_sealed_builds(core::Database& database) {
  sql::wait_for_ann_builds(database.shared_state(), kBuildKeyPrefix);
}

void set_sealed_build_hook(std::function<void()> hook) {
  std::lock_guard lock(build_hook_mutex);
  build_hook = std::move(hook);
}

std::shared_ptr<void> clear_sealed_cache(AnnCacheState& state) {
  std::unique_lock lock(state.lock);
  ++state.changes;
  std::shared_ptr<void> old = std::move(state.content);
  state.content = nullptr;
  return old;
}

void note_sealed_change_begins(AnnCacheState& state) {
  std::unique_lock lock(state.lock);
  ++state.changes;
}

void notify_sealed_write(Memory& memory, const RegionHandle& handle) {
  if (!handle.encrypted()) return;
  core::Database& database = *memory.database();
  std::shared_ptr<void> retired;  // dropped after the lock is released
  // Counted with the change counter under the lock, so that a build reads
  // the two as one.
  std::unique_lock lock(handle.ann_cache->lock);
  const std::uint64_t old = database.key_stores().note_sealed_change();
  ++handle.ann_cache->appends;
  auto version = resolve_atom_table(database, handle.atom_table);
  SealedAnnCache* cache = sealed_cache_of(*handle.ann_cache);
  if (cache != nullptr && cache->generation == old) {
    if (version) {
      cache->generation = old + 1;
      cache->table = *version;
    } else {
      retired = std::move(handle.ann_cache->content);
      handle.ann_cache->content = nullptr;
    }
  }
}

void advance_sealed_table(core::Database& database, AnnCacheState& state, std::string_view atom_table,
                          const AtomTableVersion& before) {
  const std::uint64_t generation = database.key_stores().store_mutations();
  auto version = resolve_atom_table(database, atom_table);
  std::shared_ptr<void> retired;  // dropped after the lock is released
  std::unique_lock lock(state.lock);
  SealedAnnCache* cache = sealed_cache_of(state);
  if (cache == nullptr || cache->generation != generation || !(cache->table == before)) return;
  if (version) {
    cache->table = *version;
  } else {
    retired = std::move(state.content);
    state.content = nullptr;
  }
}

void patch_sealed_cache(core::Database& database, AnnCacheState& state, std::string_view atom_table,
                        std::uint64_t generation, std::uint64_t next_generation, const AtomTableVersion& before,
                        std::int64_t atom_id, const std::function<void(CachedSealedRow&)>& patch) {
  auto version = resolve_atom_table(database, atom_table);
  std::shared_ptr<void> retired;  // dropped after the lock is released
  std::unique_lock lock(state.lock);
  ++state.changes;
  SealedAnnCache* cache = sealed_cache_of(state);
  if (cache == nullptr) return;
  if (!version || cache->generation != generation || !(cache->table == before)) {
    retired = std::move(state.content);
    state.content = nullptr;
    return;
  }
  if (auto row = cache->rows.find(atom_id); row != cache->rows.end()) patch(row->second);
  cache->generation = next_generation;
  cache->table = *version;
}

std::shared_ptr<core::AtomKeyListener> register_sealed_cache_listener(Memory& memory) {
  std::weak_ptr<RegionCache> regions = memory.region_cache_handle();
  auto listener = std::make_shared<core::AtomKeyListener>(
      [regions](const std::vector<std::uint64_t>& atom_ids) -> std::vector<core::OpaqueValue> {
        std::vector<core::OpaqueValue> dropped;
        const auto cache = regions.lock();
        if (!cache) return dropped;
        for (const std::shared_ptr<AnnCacheState>& state : cache->ann_caches()) {
          std::unique_lock lock(state->lock);
          // A build in flight may have opened the atom: it is not installed.
          ++state->changes;
          const SealedAnnCache* content = sealed_cache_of(*state);
          if (content == nullptr) continue;
          const bool holds = std::any_of(atom_ids.begin(), atom_ids.end(), [&](std::uint64_t id) {
            return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                   content->rows.contains(static_cast<std::int64_t>(id));
          });
          if (!holds) continue;
          dropped.push_back(std::move(state->content));
          state->content = nullptr;
        }
        return dropped;
      });
  memory.database()->key_stores().add_atom_listener(listener);
  return listener;
}

}  // namespace roz::mem

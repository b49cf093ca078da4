#include "mem/sealed_ann_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mem/atom_row_fields.h"
#include "mem/count.h"
#include "mem/graph_hits.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_scan.h"
#include "mem/sealed_segment.h"
#include "mem/sealed_segment_load.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"
#include "platform/secret.h"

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

// Whether the state may serve as it is: current, and few enough atoms
// written since its index was built for the exact tail to score them.
bool reusable(const SealedAnnCache* cache, std::uint64_t generation, const AtomTableVersion& table,
              std::int64_t high_water) {
  if (cache == nullptr || cache->generation != generation || !(cache->table == table)) return false;
  const std::uint64_t top = high_water > 0 ? static_cast<std::uint64_t>(high_water) : 0;
  const std::uint64_t built = cache->index.max_row_id();
  const std::uint64_t delta = top > built ? top - built : 0;
  return delta <= kTailLimit && delta <= cache->index.point_count() / 4;
}

// The exact distance of the search's tail, over the common prefix.
std::optional<double> exact_distance(Metric metric, std::span<const float> q, std::span<const float> v) {
  const std::size_t n = std::min(q.size(), v.size());
  double dot = 0.0;
  double qq = 0.0;
  double vv = 0.0;
  double l2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = q[i];
    const double b = v[i];
    dot += a * b;
    qq += a * a;
    vv += b * b;
    l2 += (a - b) * (a - b);
  }
  switch (metric) {
    case Metric::Cosine: {
      const double d = std::sqrt(qq) * std::sqrt(vv);
      if (d == 0.0) return std::nullopt;
      return 1.0 - dot / d;
    }
    case Metric::L2: return std::sqrt(l2);
    case Metric::Inner: return -static_cast<double>(static_cast<float>(dot));
  }
  return std::nullopt;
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

Result<SealedRows> query_sealed_rows(Memory& memory, sql::Connection& connection, std::string_view statement,
                                     std::span<const Value> parameters, std::size_t slot_column,
                                     std::size_t gen_column) {
  auto rows = run_query(connection, statement, parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto keys = read_atom_key_records(*memory.database(), rows->rows, slot_column, gen_column);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return SealedRows{std::move(*rows), std::move(*keys)};
}

Result<std::vector<OpenedSealedAtom>> load_sealed_atoms(Memory& memory, sql::Connection& connection,
                                                        const RegionHandle& handle, std::optional<std::int64_t> after_id,
                                                        const buffer::SharedCancelToken& token) {
  std::vector<OpenedSealedAtom> atoms;
  std::vector<Value> parameters{Value::integer(handle.region_id)};
  if (after_id) parameters.push_back(Value::integer(*after_id));
  auto sealed = query_sealed_rows(memory, connection,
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

Result<std::vector<SealedHit>> search_sealed_segment(Memory& memory, sql::Connection& connection,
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
    const bool zero_query =
        handle.metric == Metric::Cosine && std::all_of(query.begin(), query.end(), [](float x) { return x == 0.0f; });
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
    const std::int64_t now = now_micros();
    auto tail = load_sealed_atoms(memory, connection, handle, built, token);
    if (!tail) return std::unexpected(std::move(tail.error()));
    for (const OpenedSealedAtom& atom : *tail) {
      if (buffer::is_cancelled(token)) return interrupted();
      if (!request.kinds.empty() &&
          std::find(request.kinds.begin(), request.kinds.end(), atom.kind) == request.kinds.end()) {
        continue;
      }
      if (atom.expires_at && *atom.expires_at <= now) continue;
      SealedHit out{atom.id, std::nullopt};
      if (auto d = exact_distance(handle.metric, query, atom.embedding)) {
        const float narrowed = static_cast<float>(*d);
        if (!std::isfinite(narrowed)) {
          return std::unexpected(MemoryError::invalid("vector distance is outside the finite f32 range"));
        }
        out.distance = narrowed;
      }
      hits.push_back(out);
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SealedHit& a, const SealedHit& b) {
    if (a.distance.has_value() != b.distance.has_value()) return a.distance.has_value();
    if (a.distance) return *a.distance < *b.distance;
    return a.id < b.id;
  });
  if (buffer::is_cancelled(token)) return interrupted();
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

namespace {

// Rebuilds from one scan of the region; the caller holds the exclusive lock.
Status rebuild_sealed_cache(Memory& memory, const RegionHandle& handle, sql::Connection& connection,
                            std::unique_lock<std::shared_mutex>& lock, std::shared_ptr<void>& retired,
                            std::optional<std::string> refusal, const buffer::SharedCancelToken& token) {
  core::Database& database = *memory.database();
  const std::uint64_t generation = database.key_stores().store_mutations();
  auto before = resolve_atom_table(database, handle.atom_table);
  if (!before) return std::unexpected(std::move(before.error()));
  auto atoms = load_sealed_atoms(memory, connection, handle, std::nullopt, token);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  if (atoms->empty()) {
    retired = std::move(handle.ann_cache->content);
    handle.ann_cache->content = nullptr;
    return {};
  }
  auto cache = std::make_shared<SealedAnnCache>();
  std::vector<tavex::AnnBuildRow> build;
  build.reserve(atoms->size());
  for (OpenedSealedAtom& atom : *atoms) {
    if (buffer::is_cancelled(token)) return interrupted();
    const auto code = cache->kinds.try_emplace(atom.kind, static_cast<std::uint32_t>(cache->kinds.size())).first->second;
    if (handle.metric == Metric::Cosine &&
        std::all_of(atom.embedding.begin(), atom.embedding.end(), [](float x) { return x == 0.0f; })) {
      cache->zero_vector_ids.insert(atom.id);
    }
    cache->rows.erase(atom.id);
    cache->rows.emplace(atom.id, cached_sealed_row(atom.kind, std::move(atom.text), std::move(atom.payload), atom.score,
                                                   atom.confidence, atom.created_at, atom.immutable, atom.expires_at));
    build.push_back(tavex::AnnBuildRow{std::move(atom.embedding), static_cast<std::uint64_t>(atom.id), {code}});
  }
  auto index = tavex::AnnIndex::build(std::move(build), 1, ann_metric(handle.metric), handle.dim);
  if (!index) return std::unexpected(MemoryError::invalid("sealed ANN index build: " + index.error().to_string()));
  if (buffer::is_cancelled(token)) return interrupted();
  auto after = resolve_atom_table(database, handle.atom_table);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!(*after == *before)) {
    return std::unexpected(MemoryError::invalid(
        format_text("atom table '{}' changed while its sealed ANN cache was built; retry recall", handle.atom_table)));
  }
  cache->index = std::move(*index);
  cache->refusal = std::move(refusal);
  cache->generation = generation;
  cache->table = *before;
  retired = std::move(handle.ann_cache->content);
  handle.ann_cache->content = std::move(cache);
  (void)lock;
  return {};
}

}  // namespace

Result<ServingState> current_sealed_state(Memory& memory, const RegionHandle& handle, sql::Connection& connection,
                                          SealedSpan& span, const buffer::SharedCancelToken& token) {
  core::Database& database = *memory.database();
  AnnCacheState& state = *handle.ann_cache;
  const std::uint64_t generation = database.key_stores().store_mutations();
  const std::int64_t high_water = handle.atom_high_water->load();
  auto version = resolve_atom_table(database, handle.atom_table);
  if (!version) return std::unexpected(std::move(version.error()));
  {
    std::shared_lock shared(state.lock);
    if (reusable(sealed_cache_of(state), generation, *version, high_water)) {
      return ServingState{std::move(shared), sealed_cache_of(state), high_water};
    }
  }
  std::shared_ptr<void> retired;  // dropped after the lock is released
  std::optional<std::string> refusal;
  {
    std::unique_lock exclusive(state.lock);
    auto again = resolve_atom_table(database, handle.atom_table);
    if (!again) return std::unexpected(std::move(again.error()));
    if (reusable(sealed_cache_of(state), generation, *again, high_water)) {
      exclusive.unlock();
      std::shared_lock shared(state.lock);
      return ServingState{std::move(shared), sealed_cache_of(state), high_water};
    }
    auto loaded = load_sealed_segment(memory, handle, connection, *again, token);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto* cache = std::get_if<std::shared_ptr<SealedAnnCache>>(&*loaded)) {
      (*cache)->generation = generation;
      (*cache)->table = *again;
      retired = std::move(state.content);
      state.content = std::move(*cache);
      exclusive.unlock();
      retired.reset();
      std::shared_lock shared(state.lock);
      return ServingState{std::move(shared), sealed_cache_of(state), high_water};
    }
    if (auto* refused = std::get_if<SealedSegmentRefused>(&*loaded)) refusal = std::move(refused->reason);
  }
  // A retirement is a write: it never runs under the cache lock. A recall
  // holds its span and so may not wait for the writer; while another
  // thread writes, the refused segment stays and is refused again next time.
  if (refusal) {
    if (auto retired_segment =
            retire_sealed_segment(database, connection, handle.region_id, handle.atom_table, span);
        !retired_segment && !writer_busy(retired_segment.error())) {
      return std::unexpected(std::move(retired_segment.error()));
    }
  }
  {
    std::unique_lock exclusive(state.lock);
    if (auto rebuilt = rebuild_sealed_cache(memory, handle, connection, exclusive, retired, std::move(refusal), token);
        !rebuilt) {
      return std::unexpected(std::move(rebuilt.error()));
    }
  }
  retired.reset();
  std::shared_lock shared(state.lock);
  return ServingState{std::move(shared), sealed_cache_of(state), high_water};
}

std::shared_ptr<void> clear_sealed_cache(AnnCacheState& state) {
  std::unique_lock lock(state.lock);
  std::shared_ptr<void> old = std::move(state.content);
  state.content = nullptr;
  return old;
}

void notify_sealed_write(Memory& memory, const RegionHandle& handle) {
  if (!handle.encrypted()) return;
  core::Database& database = *memory.database();
  const std::uint64_t old = database.key_stores().note_sealed_change();
  auto version = resolve_atom_table(database, handle.atom_table);
  std::shared_ptr<void> retired;
  {
    std::unique_lock lock(handle.ann_cache->lock);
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

std::shared_ptr<core::AtomKeyListener> register_sealed_cache_listener(Memory& memory) {
  std::weak_ptr<RegionCache> regions = memory.region_cache_handle();
  auto listener = std::make_shared<core::AtomKeyListener>(
      [regions](const std::vector<std::uint64_t>& atom_ids) -> std::vector<core::OpaqueValue> {
        std::vector<core::OpaqueValue> dropped;
        const auto cache = regions.lock();
        if (!cache) return dropped;
        for (const std::shared_ptr<AnnCacheState>& state : cache->ann_caches()) {
          std::unique_lock lock(state->lock);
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

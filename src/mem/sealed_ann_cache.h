// The sealed ANN cache of an encrypted region: an in-memory ANN index over
// the region's opened atoms, the kind dictionary of its points (attribute
// 0), the atoms whose vectors are all zeros (cosine: no distance), and a
// decrypted copy of every indexed atom's recall fields.
//
// A state is current while its region's sealed-change count (KeyStores)
// and the atom table's version (root page and the writer of that page)
// equal the ones it was last brought to. The engine's writes of an
// encrypted atom table keep the table's states current as they go
// (`SealedWrite`): a write names one region's atoms, so the other regions'
// states, in every engine open on the database, move past it unchanged;
// the region's own state takes appends as they are (the new atoms lie
// above the index's largest row id and are scored exactly by the search's
// tail, which counts the region's own atoms there, not ids, as every
// region draws from one sequence) and a change that moves no vector (a
// payload update, an evolve) by patching the cached row. An atom whose
// key is erased (forget, evict, a replaced keyed atom) leaves every state
// at once: its points come out of the index with every encoding of its
// vector wiped, and its cached row goes. A write the engine did not make
// (plain SQL) moves the version alone and stales them.
//
// No recall loads or builds a state. A recall that finds none current
// ranks its window by an exact scan of the region, scored as the index
// scores where it scans exactly, and asks the database's background
// worker (the ANN build worker) for one; a recall whose current state has
// too many atoms beyond its index, or too many removed from it, searches
// it as it is and asks alike. The worker loads the region's persisted
// segment or builds from one scan of the region, holding no lock any
// memory call waits for; the writes meanwhile are logged for it, and it
// installs the result inside the key-lifecycle span with them applied
// (the removed and patched atoms read again, those no longer live taken
// out), unless a write it cannot take in came between. Decrypted content is wiped when a state is
// dropped, and a replaced state is dropped outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mem/engine.h"
#include "mem/recall_query.h"
#include "mem/sealed_span.h"
#include "platform/blake3.h"
#include "tavex-ann/ann_index.h"

namespace roz::mem {

struct AtomTableVersion {
  std::uint32_t root_page = 0;
  std::uint64_t root_txn = 0;
  bool operator==(const AtomTableVersion&) const = default;
};

// The table's version at a fresh snapshot.
Result<AtomTableVersion> resolve_atom_table(core::Database& database, std::string_view table);

struct CachedSealedRow {
  std::optional<std::int64_t> expires_at;
  std::string kind;
  std::string text;
  sql::json::JsonValue payload;
  std::uint64_t cost = 0;  // kind + text + payload, as a returned hit costs
  std::int64_t created_at = 0;
  float importance = 0.0f;
  float confidence = 0.0f;
  bool immutable = false;

  CachedSealedRow() = default;
  CachedSealedRow(CachedSealedRow&&) noexcept = default;
  CachedSealedRow& operator=(CachedSealedRow&&) = delete;
  ~CachedSealedRow();
};

struct SealedAnnCache {
  tavex::AnnIndex index;
  // Loaded: the digest of the sealed segment the index came from. Built:
  // none, with why a persisted segment was not used, if one existed.
  std::optional<platform::Blake3Digest> segment_b3;
  std::optional<std::string> refusal;
  std::unordered_map<std::string, std::uint32_t> kinds;
  std::unordered_map<std::int64_t, CachedSealedRow> rows;
  std::unordered_set<std::int64_t> zero_vector_ids;
  std::uint64_t generation = 0;
  AtomTableVersion table;
};

// The content of a state, or null when the state is empty.
SealedAnnCache* sealed_cache_of(const AnnCacheState& state);

// One opened sealed row; wiped when dropped.
struct OpenedSealedAtom {
  std::vector<float> embedding;
  std::string kind;
  std::string text;
  sql::json::JsonValue payload;
  std::int64_t id = 0;
  float score = 0.0f;
  float confidence = 0.0f;
  std::int64_t created_at = 0;
  bool immutable = false;
  std::optional<std::int64_t> expires_at;

  OpenedSealedAtom() = default;
  OpenedSealedAtom(OpenedSealedAtom&&) noexcept = default;
  OpenedSealedAtom& operator=(OpenedSealedAtom&&) = delete;
  ~OpenedSealedAtom();
};

// Rows of a sealed SELECT (id first, key_slot and key_gen at the given
// columns) with the wrapped key of each row whose key is live.
struct SealedRows {
  sql::QueryResult result;
  std::vector<std::optional<crypto::WrappedKey>> keys;
};
Result<SealedRows> query_sealed_rows(core::Database& database, sql::Connection& connection, std::string_view statement,
                                     std::span<const sql::Value> parameters, std::size_t slot_column,
                                     std::size_t gen_column);

// The region's atoms with a live key (above `after_id` when given), by id.
Result<std::vector<OpenedSealedAtom>> load_sealed_atoms(core::Database& database, sql::Connection& connection,
                                                        const RegionHandle& handle, std::optional<std::int64_t> after_id,
                                                        const buffer::SharedCancelToken& token);

struct SealedHit {
  std::int64_t id = 0;
  std::optional<float> distance;
};

// At most k hits: the index's, then the exactly scored atoms above its
// largest row id; with a distance first (ascending), then by id. Asks the
// worker for a new state when the region's atoms above the index have
// outgrown the tail.
Result<std::vector<SealedHit>> search_sealed_segment(core::Database& database, sql::Connection& connection,
                                                     const RegionHandle& handle, const SealedAnnCache& cache,
                                                     std::span<const float> query, const RecallQuery& request,
                                                     std::uint64_t k, std::int64_t high_water,
                                                     const buffer::SharedCancelToken& token);

// Every live, unexpired atom of the region of a requested kind, ranked as
// the search ranks, each scored as the index scores where it scans
// exactly, with the recall fields of each: what a recall's windows take
// while no state is current.
struct ExactSealedRanking {
  std::vector<SealedHit> hits;
  std::unordered_map<std::int64_t, CachedSealedRow> rows;
};
Result<ExactSealedRanking> exact_sealed_ranking(core::Database& database, sql::Connection& connection,
                                                const RegionHandle& handle, std::span<const float> query,
                                                const RecallQuery& request, const buffer::SharedCancelToken& token);

// The current state under the shared lock, or none (cache null, no lock):
// the window is then ranked by `exact_sealed_ranking`. Asks the worker for
// a state when there is none current or its index has lost more than
// `AnnIndex::kRemovedShareLimit` of its points (forgotten, evicted); the
// state serves meanwhile. (The search asks when its tail outgrew it.)
struct ServingState {
  std::shared_lock<std::shared_mutex> lock;
  SealedAnnCache* cache = nullptr;
  std::int64_t high_water = 0;
};
Result<ServingState> current_sealed_state(core::Database& database, const RegionHandle& handle);

// How the region's current state came to be (segment digest or refusal);
// none when it has no current state. Waits for nothing.
struct SealedCacheSource {
  std::optional<platform::Blake3Digest> segment_b3;
  std::optional<std::string> refusal;
};
Result<std::optional<SealedCacheSource>> current_sealed_source(core::Database& database, const RegionHandle& handle);

// Asks the worker to load or build the region's state; never waits.
void request_sealed_build(core::Database& database, const RegionHandle& handle);
// Returns once the worker has no sealed load or build queued or running.
void wait_for_sealed_builds(core::Database& database);
// The same for the region of `handle` alone: another region's build is
// not waited for.
void wait_for_sealed_build(core::Database& database, const RegionHandle& handle);
// Tests: called on the worker between gathering a region's atoms and
// building their index; empty by default.
void set_sealed_build_hook(std::function<void()> hook);
// Tests: called on the worker once a build's log of writes has begun and
// before it reads the region's atoms; empty by default.
void set_sealed_scan_hook(std::function<void()> hook);

// Empties the state (a build in flight is not installed); the old content
// comes back to be dropped outside the lock.
std::shared_ptr<void> clear_sealed_cache(AnnCacheState& state);

// One write of an encrypted atom table by the engine, begun under the
// writer turn and inside the key-lifecycle span (SealedSpan) before the
// write's first change and ended there after its last, however it ends,
// for the states of that table of every engine open on the database: each
// one current when it began is current past it, and a build in flight for
// one of them takes the write in. A write of one region's atoms moves that
// region's sealed-change count as it ends. Made by an engine (the first
// form), it leaves the region's states in other engines to go stale, their
// high-water marks not raised; made by none (the third form: maintenance,
// which only takes atoms away, or a re-embedding, which empties them), it
// carries every engine's. Atoms it leaves changed with their
// vectors kept are named with `changed`, and one it cannot describe
// empties the region's state with `cleared`; a write that failed ends with
// `failed`, which also empties it when the table moved all the same.
// Atoms whose keys it erased have left the states already (the erasure
// listener). A write of the table that changes no field a state holds
// (access statistics) is the second form. Content emptied here is dropped
// when the write goes. Ending cannot fail: when memory runs out on the
// way, the states it would have carried are given up (emptied or left
// stale), as for a write that cannot be described.
class SealedWrite {
 public:
  SealedWrite(Memory& memory, const RegionHandle& handle);
  SealedWrite(Memory& memory, std::string atom_table);
  SealedWrite(core::Database& database, std::string atom_table, std::int64_t region_id);
  ~SealedWrite();
  SealedWrite(const SealedWrite&) = delete;
  SealedWrite& operator=(const SealedWrite&) = delete;

  // The region's atom changed, its vector kept: `patch` edits its cached
  // row (it runs at `end`, under the state's lock).
  void changed(std::int64_t atom_id, std::function<void(CachedSealedRow&)> patch);
  // The region's atoms changed in a way no state takes in.
  void cleared();
  // Ends the write (at once, or when it goes).
  void end();
  // Ends a write that failed.
  void failed();
  // Hands what the write emptied to `span`, to be dropped after its lock.
  void defer_into(SealedSpan& span);

 private:
  struct Seen;
  SealedWrite(core::Database& database, const RegionCache* writer, std::string atom_table,
              std::optional<std::int64_t> region_id);
  void tell_states();
  // When memory runs out telling them: the states are given up instead.
  void abandon_states() noexcept;
  core::Database& database_;
  std::string atom_table_;
  std::optional<std::int64_t> region_id_;
  std::optional<AtomTableVersion> before_;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::int64_t, std::function<void(CachedSealedRow&)>>> patches_;
  bool cleared_ = false;
  bool failed_ = false;
  bool ended_ = false;
  std::vector<std::shared_ptr<void>> retired_;
};

// Registers the erasure listener that takes every atom whose key is erased
// out of the engine's sealed states (and the builds in flight); the engine
// keeps the returned listener.
std::shared_ptr<core::AtomKeyListener> register_sealed_cache_listener(Memory& memory);

}  // namespace roz::mem

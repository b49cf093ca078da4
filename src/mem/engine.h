// Memory: the memory engine's handle over one database.
//
// Agents' memories live in named regions of atoms; every operation is a
// call on a `Memory`. The handle owns no connection: each operation opens
// its own `sql::Connection`, speaks SQL through it and drops it at the end.
// Keys are reached through the database handle's key stores. The handle is
// shared by reference count (the Python objects, the agent runtime and the
// MCP server hold it) and keeps nothing durable itself: its region cache
// and its high-water cache are rebuilt by attaching regions.
//
// `open` refuses a schema older than per-region erasure and a user's table
// under a fixed table's name before it writes anything, then lays down the
// schema and makes sure every atom table has its (region_id, id) index and
// its mark in one transaction, registers the erasure listeners, tombstones region keys left live by a
// crashed region creation, deletes idempotency rows whose atom is gone and
// repairs similarity policies and edges whose atoms are gone; any failure
// fails the open and the repairs already committed stay.
//
// Locks, in this order wherever several are held: the database's
// key_lifecycle_lock (through a SealedSpan), its memory_write_lock, then
// briefly the region cache mutex or the high-water cache mutex. No cache
// mutex is held while SQL runs or the database is called.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.h"
#include "mem/atom_hit.h"
#include "mem/attestation.h"
#include "mem/edge.h"
#include "mem/edge_read.h"
#include "mem/access_log.h"
#include "mem/embedder.h"
#include "mem/eviction.h"
#include "mem/memory_error.h"
#include "mem/region_cache.h"
#include "mem/recall_query.h"
#include "mem/reembed.h"
#include "mem/region_row.h"
#include "mem/rerank.h"
#include "mem/sql_session.h"

namespace roz::mem {

// The greatest atom id per region of one atom table, valid while the
// database's commit generation equals `generation`.
struct HighWaterEntry {
  std::uint64_t generation = 0;
  std::map<std::int64_t, std::int64_t> greatest;
};

struct HighWaterCache {
  std::mutex mu;
  std::map<std::string, HighWaterEntry, std::less<>> tables;
};

class Memory {
 public:
  static Result<std::shared_ptr<Memory>> open(std::shared_ptr<core::Database> database);

  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Both return the region id; creating a region that exists with the same
  // identity attaches it.
  Result<std::int64_t> create_region(std::string_view name, std::shared_ptr<Embedder> embedder);
  Result<std::int64_t> create_encrypted_region(std::string_view name, std::shared_ptr<Embedder> embedder);

  // None for an unknown name; an encrypted region whose key is gone is
  // RegionForgotten.
  Result<std::optional<RegionIdentity>> region(std::string_view name);
  // Regions whose key state is live, by name.
  Result<std::vector<RegionIdentity>> regions();
  // Every region row by name, erased keys included (the maintenance view).
  Result<std::vector<RegionIdentity>> all_regions();

  // The attachment of a region of this engine; `name` is normalised here.
  // RegionNotFound without a row, RegionNotAttached with one.
  Result<RegionHandle> attached_region(std::string_view name);

  // Stores one atom and returns its id; each source (ascending, once)
  // gets an edge of `source_kind` from the new atom carrying `evidence`,
  // in the same transaction.
  Result<std::int64_t> remember(std::string_view region, const struct AtomInput& atom,
                                std::span<const std::int64_t> sources,
                                const std::optional<sql::json::JsonValue>& evidence,
                                EdgeKind source_kind = EdgeKind::DerivedFrom);
  // Stores one atom and its links, in the order given, in one transaction:
  // a link to an atom that is not live refuses the whole write (the first
  // such target in order is named), and nothing is stored.
  Result<std::int64_t> remember_linked(std::string_view region, const struct AtomInput& atom,
                                       std::span<const AtomLink> links,
                                       const std::optional<sql::json::JsonValue>& evidence = std::nullopt);

  // Stores one atom under an idempotency key unless the key is live: an
  // identical retry returns the bound id with inserted false, a changed
  // request is IdempotencyConflict.
  Result<struct RememberOutcome> remember_if_absent_keyed(std::string_view region, const struct AtomInput& atom,
                                                          std::span<const std::int64_t> sources,
                                                          const std::optional<sql::json::JsonValue>& evidence,
                                                          std::string_view key);
  // The same for a list in one commit, outcomes in input order; one
  // conflict fails the whole list.
  Result<std::vector<struct RememberOutcome>> remember_if_absent_keyed_batch(std::string_view region,
                                                                            std::span<const struct KeyedAtom> entries);
  // Stores one atom as the sole occupant of its key: an identical retry
  // replays, any other request rebinds the key to a new atom and deletes
  // the one it named.
  Result<struct RememberOutcome> remember_replacing_keyed(std::string_view region, const struct AtomInput& atom,
                                                          std::string_view key);
  // The same for a list in one commit, outcomes in input order.
  Result<std::vector<struct RememberOutcome>> remember_replacing_keyed_batch(std::string_view region,
                                                                            std::span<const struct KeyedAtom> entries);

  // Stores the atoms in one transaction; their ids are consecutive, in
  // input order.
  Result<std::vector<std::int64_t>> remember_batch(std::string_view region, std::span<const struct AtomInput> atoms);

  // The live atoms of a region that match `request`, ascending by id;
  // `fetch` charges them to the result read limit, `list_atoms` does not.
  Result<std::vector<AtomHit>> fetch(std::string_view region, const FetchRequest& request);
  Result<std::vector<AtomHit>> list_atoms(std::string_view region, const FetchRequest& request);
  // One element per id, in the order given; empty where no live atom of
  // the region has the id. Repeated ids are refused.
  Result<std::vector<std::optional<AtomHit>>> fetch_by_ids(std::string_view region, std::span<const std::int64_t> ids);
  // The live atom of `kind` with the highest id.
  Result<std::optional<AtomHit>> fetch_last(std::string_view region, std::string_view kind);
  // The live atom of the region with that id, or none.
  Result<std::optional<AtomHit>> fetch_one(std::string_view region, std::int64_t atom_id);

  // Replaces the managed similar_to links of a live atom with its nearest
  // neighbours (at most `neighbors`, no farther than `max_distance`),
  // records its similarity policy and stores its recomputed importance.
  Result<struct EvolveResult> evolve(std::string_view region, std::int64_t atom_id, std::uint64_t neighbors,
                                     float max_distance);
  // Recomputes every similarity policy of a region against its current
  // vectors (one transaction per source) and drops the web and policy of
  // sources no longer live; admits a region in its re-embed repair phase.
  // Returns (links written, links removed).
  Result<std::pair<std::uint64_t, std::uint64_t>> reweave_similarity_edges(std::string_view region,
                                                                           const buffer::SharedCancelToken& token);

  // Replaces the payload of a live, mutable atom; false when the stored
  // payload already equals it. `escape_nul` as in AtomInput.
  Result<bool> update_atom_payload(std::string_view region, std::int64_t atom_id,
                                   const sql::json::JsonValue& payload, bool escape_nul = false);

  // Removes the atoms (destroying the keys of sealed ones first) and says
  // how; immutable atoms stay unless `force`. Unknown ids are ignored.
  Result<struct ErasureReceipt> forget(std::string_view region, std::span<const std::int64_t> ids, bool force);
  // The same for the roots and every atom derived from them; an immutable
  // atom in that closure refuses the whole call unless `force`.
  Result<struct ErasureReceipt> forget_cascading(std::string_view region, std::span<const std::int64_t> roots,
                                                 bool force);

  // One page of per-kind summaries of the live atoms created after
  // `request.since_micros`.
  Result<struct SummaryPage> summarize(std::string_view region, const struct SummaryRequest& request);

  // Adds the edge (src, dst, kind) or replaces its weight and evidence;
  // `supersedes` and `depends_on` links may not close a cycle.
  Status link(std::string_view region, std::int64_t src, std::int64_t dst, EdgeKind kind, float weight,
              const std::optional<sql::json::JsonValue>& evidence);
  // Whether an edge was removed.
  Result<bool> unlink(std::string_view region, std::int64_t src, std::int64_t dst, EdgeKind kind);

  // The live edges of a region that match `query`, in listing order; each
  // edge's evidence is charged to the materialization limit.
  Result<std::vector<Edge>> fetch_edges(std::string_view region, const EdgeQuery& query);
  // One page of that listing, charged to the result limit as well.
  Result<EdgePage> fetch_edges_page(std::string_view region, std::optional<std::int64_t> src,
                                    std::optional<std::int64_t> dst, std::optional<EdgeKind> kind,
                                    std::optional<EdgeCursor> after, std::uint64_t limit);
  // The (source, destination) pairs of the derived_from edges leaving
  // `ids`: at most kProvenancePairLimit + 1 of them.
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>> provenance_edges(std::string_view region,
                                                                               std::span<const std::int64_t> ids);

  // The stored key slot of an encrypted row, live and of the row's
  // generation; anything else is RegionForgotten.
  Result<core::KeyRecord> check_region_key(std::string_view name, const RegionRow& row);

  // One verdict per requested id, in request order; an empty list is
  // answered without looking at the region.
  Result<std::vector<AtomAttestation>> verify(std::string_view region, std::span<const std::int64_t> ids);

  // Recomputes the region's vectors with `embedder` and moves its recorded
  // provenance to it; resumes an unfinished run with the same target.
  Result<ReembedReport> reembed_region(std::string_view region, std::shared_ptr<Embedder> embedder);

  // Deletes the atoms `policy` selects and returns how many; nothing is
  // selected when it matches nothing.
  Result<std::uint64_t> evict(std::string_view region, const EvictionPolicy& policy);
  // Deletes exactly the listed atoms of the region, immutable or not, with
  // everything keyed by them (keys erased in an encrypted region); ids
  // that are not atoms of the region are passed over. Returns how many
  // went.
  Result<std::uint64_t> erase_atoms(std::string_view region, std::span<const std::int64_t> ids,
                                    const buffer::SharedCancelToken& token);
  // The live atoms of `kind` (narrowed by `payload_filter`), oldest first,
  // at most `limit`.
  Result<std::vector<AtomHit>> fetch_kind(std::string_view region, std::string_view kind,
                                          const std::optional<sql::json::JsonValue>& payload_filter,
                                          std::uint64_t limit);
  // Writes the accesses recall recorded since the last flush into the atom
  // rows; also run by eviction and when the handle goes.
  Status flush_access_stats();

  // Ranked hits for a query against one region (fusion, or the attached
  // reranker when the query has text), extended along edges when asked.
  Result<std::vector<AtomHit>> recall(std::string_view region, RecallQuery query);
  // The same, with the hits still protected, for callers that consume them.
  Result<std::vector<ProtectedHit>> recall_protected(std::string_view region, RecallQuery query, bool use_reranker,
                                                     bool record_access, std::optional<MmrRequest> mmr,
                                                     const buffer::SharedCancelToken& token);
  // The recall's hits and the edges among them, at most `edge_limit`.
  Result<struct RecallProfile> profile(std::string_view region, RecallQuery query, std::uint64_t edge_limit);
  void set_reranker(std::shared_ptr<Reranker> reranker, RerankStrategy strategy);
  void clear_reranker();

  const std::shared_ptr<core::Database>& database() const { return database_; }
  RegionCache& region_cache() { return *regions_; }
  std::weak_ptr<RegionCache> region_cache_handle() const { return regions_; }
  HighWaterCache& high_water_cache() { return *high_water_; }
  RerankerSlot& reranker_slot() { return *reranker_; }
  AccessLog& access_log() { return *access_log_; }

 private:
  explicit Memory(std::shared_ptr<core::Database> database);
  Result<std::int64_t> create(std::string_view name, std::shared_ptr<Embedder> embedder, bool encrypted,
                              const buffer::SharedCancelToken& token);
  Result<std::vector<RegionIdentity>> list(bool check_keys);

  // Field order is release order.
  std::shared_ptr<core::Database> database_;
  std::shared_ptr<RegionCache> regions_;
  std::unique_ptr<HighWaterCache> high_water_;
  std::unique_ptr<RerankerSlot> reranker_ = std::make_unique<RerankerSlot>();
  std::unique_ptr<AccessLog> access_log_ = std::make_unique<AccessLog>();
  // Held here; the key stores keep them weakly.
  std::shared_ptr<core::RegionKeyListener> region_listener_;
  std::shared_ptr<core::AtomKeyListener> sealed_listener_;
};

// The rows of memory_idempotency whose atom is gone, one transaction.
struct StaleIdempotency {
  std::int64_t region_id;
  std::vector<std::int64_t> atom_ids;
};
Status delete_stale_idempotency_rows(sql::Connection& connection, const std::vector<StaleIdempotency>& stale);

// The stored key slot of an encrypted row, live and of the row's
// generation; anything else (a missing store included) is RegionForgotten.
Result<core::KeyRecord> check_region_key(core::Database& database, std::string_view name, const RegionRow& row);

// The identities of the stored region rows by name, with or without the
// key check of encrypted rows, read under the key-lifecycle span or not.
Result<std::vector<RegionIdentity>> list_regions(const std::shared_ptr<core::Database>& database, bool check_keys,
                                                 bool under_span);

// Atom ids in decimal joined with `separator`, for IN lists.
std::string id_list(const std::vector<std::int64_t>& ids, std::string_view separator);

}  // namespace roz::mem

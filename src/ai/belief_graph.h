// BeliefGraph: the agent's durable state, a typed view over one region of a
// memory engine.
//
// Every record is an atom of the region and every relation an edge, written
// through the engine's public operations; the graph keeps no tables of its
// own, so anything stored in the region with the right kind and payload is
// part of it. A payload that holds U+0000 is stored escaped and read back
// as written by every reader (mem/payload_escape.h). Record ids are the
// atom ids. Every edge the graph writes has weight 1.0 and no evidence.
// Each record is written with all its edges in one transaction, so a write
// that fails (a target gone, a link refused, the embedder failing) leaves
// nothing of the record behind. The handle is cheap and shared between threads. Three heads are
// kept, each behind its own mutex, by the database for the region, so every
// handle over it shares them: the audit chain's newest check, the last
// audit head a chain check verified, and the self-model's head. Each is
// checked against the region before use, so every handle sees what other
// handles and runs wrote, and a handle made afresh finds them without
// reading the region's history; the two judgements (the verified audit
// head and the self-model head) are also dropped after any memory write
// that could change them (mem/chain_change.h), whoever made it, so this
// process judges the chains as a process that opens the file afresh
// would. Goals and tasks take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/graph_error.h"
#include "mem/chain_change.h"
#include "mem/edge.h"
#include "mem/engine.h"
#include "mem/payload_json.h"
#include "mem/recall_query.h"
#include "mem/remember.h"
#include "mem/linked_listing.h"
#include "sql/json/json_value.h"
#include "txn/writer_turn.h"

namespace roz::ai {

using AtomId = std::uint64_t;

// An atom of the graph's region as the graph's readers see it. Its text
// and payload may be decrypted content, so they are zeroed on release.
struct GraphAtom {
  AtomId id = 0;
  std::string kind;
  std::string text;
  sql::json::JsonValue payload;
  float confidence = 0.0f;
  bool immutable = false;

  ~GraphAtom() {
    mem::wipe_string(text);
    mem::wipe_json(payload);
  }
};

struct ChainHead {
  AtomId atom_id = 0;
  std::string this_hash;
};

// The heads the database keeps for one region (see above).
struct GraphHeads {
  std::mutex audit_mu;
  std::optional<ChainHead> audit;
  // A chain valid up to this head, of `verified_checks` checks, judged by
  // reads begun at commit generation `verified_at`.
  std::mutex verified_mu;
  std::optional<ChainHead> verified;
  std::uint64_t verified_checks = 0;
  std::uint64_t verified_at = 0;
  // The self-model's head, judged at `self_model_at` in the same way.
  std::mutex self_model_mu;
  std::optional<AtomId> self_model;
  std::uint64_t self_model_at = 0;
};

class BeliefGraph {
 public:
  // Edges read per page of a whole listing.
  static constexpr std::uint64_t kEdgePageSize = 1024;

  BeliefGraph(std::shared_ptr<mem::Memory> memory, std::string region);

  const std::string& region() const { return region_; }
  mem::Memory& memory() const { return *memory_; }
  const std::shared_ptr<mem::Memory>& memory_handle() const { return memory_; }

  // One atom of the region, no edges.
  GraphResult<AtomId> remember(const mem::AtomInput& atom) const;
  // One atom and its edges, in the order given, in one transaction: all or
  // nothing. A target that is not live refuses the write, naming the first
  // such target in order.
  GraphResult<AtomId> remember_linked(const mem::AtomInput& atom, std::span<const mem::AtomLink> links) const;
  // An edge of weight 1.0 without evidence.
  GraphResult<void> link(AtomId src, AtomId dst, mem::EdgeKind kind) const;
  // Nothing when `id` names a live atom of `kind`; else, for a missing
  // atom, the error a link to it gives ("atom {} is not live in region
  // '{}'"), and for a live one of another kind an Invalid that names both
  // kinds.
  GraphResult<void> require_kind(AtomId id, std::string_view kind) const;

  // Live, unexpired atoms of the region.
  GraphResult<std::optional<GraphAtom>> fetch_one(AtomId id) const;
  GraphResult<std::optional<GraphAtom>> fetch_last(std::string_view kind) const;
  // The live ones among `ids`, in the order given.
  GraphResult<std::vector<GraphAtom>> fetch_ids(std::span<const AtomId> ids) const;
  // Ascending ids above `after`, at most `limit`; `filter` is a
  // payload-containment object.
  GraphResult<std::vector<GraphAtom>> fetch_kind(std::string_view kind,
                                                 const std::optional<sql::json::JsonValue>& filter,
                                                 std::uint64_t limit,
                                                 std::optional<AtomId> after = std::nullopt) const;
  // Refused for an absent, expired or immutable atom.
  GraphResult<void> update_payload(AtomId id, const sql::json::JsonValue& payload) const;
  // Every live edge of the region matching the filters (none matches any),
  // in the listing's order, read page by page to the end.
  GraphResult<std::vector<mem::Edge>> edges(std::optional<AtomId> src, std::optional<AtomId> dst,
                                            std::optional<mem::EdgeKind> kind) const;
  // The first `limit` atoms of `kind` in id order above `after`, and the
  // edges of `edge_kinds` that leave them (or reach them, or either), read
  // in one snapshot (mem/linked_listing.h). With `unreadable` set, an atom
  // of an encrypted region whose seal or key does not authenticate is
  // listed there instead of failing the read.
  struct LinkedEdge {
    AtomId src = 0;
    AtomId dst = 0;
    mem::EdgeKind kind = mem::EdgeKind::DerivedFrom;
  };
  struct Linked {
    std::vector<GraphAtom> atoms;
    std::vector<LinkedEdge> edges;
  };
  struct LinkedRequest {
    std::string_view kind;
    std::uint64_t limit = 0;
    std::optional<AtomId> after;
    bool newest = false;
    mem::ListedEnd end = mem::ListedEnd::Source;
    std::vector<AtomId>* unreadable = nullptr;
  };
  GraphResult<Linked> fetch_kind_linked(const LinkedRequest& request, std::span<const mem::EdgeKind> edge_kinds) const;

  // The database's writer, held by this thread until the turn is dropped:
  // no other thread writes in between, while this one's own writes go on.
  // For a read-then-write that must see no other write.
  GraphResult<txn::WriterTurn> writer_turn() const;

  // The heads; callers hold the matching mutex while they read and write.
  GraphHeads& heads() const { return *heads_; }
  // What a judgement kept in the heads notes before its reads, and whether
  // a write since may have changed what it judged (mem/chain_change.h).
  std::uint64_t chain_read_generation() const;
  bool chain_changed_since(mem::ChainChange change, std::uint64_t generation) const;

 private:
  std::shared_ptr<mem::Memory> memory_;
  std::string region_;
  std::shared_ptr<GraphHeads> heads_;
};

// The draft every record starts from: kind and text, importance 0.0,
// confidence 1.0, mutable, no expiry, no creation time, no embedding, a
// payload holding U+0000 stored escaped.
mem::AtomInput record_draft(std::string_view kind, std::string_view text, sql::json::JsonValue payload);

// Microseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_micros();

}  // namespace roz::ai

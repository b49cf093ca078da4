// PlaintextPoolCache: what a plaintext region's recall needs of each atom of
// its candidate pool, kept in memory, so that a recall ranks the pool
// without reading the pool's rows: per atom its importance, creation and
// expiry times, its vector and the counts of its text's tokens; and the
// database's `supersedes` edges. (An encrypted region's sealed ANN cache
// keeps the same for its own recalls.) The atom table's ANN index still
// chooses the pool; only the rows are not read.
//
// The cache follows the database's record of the rows each commit changed
// (Connection::changed_rows), so it sees every write of its tables, whoever
// makes it: an engine of this database or another, a plain SQL statement,
// a sync. Before a recall uses it, it reads again, in the recall's snapshot,
// the rows of its atom table and of memory_edges changed since the snapshot
// it reflects; where the record cannot tell (the first recall, a table
// changed whole or too much, a record gone), it reads its region whole. A
// recall whose snapshot is older than the cache, and a region whose cache
// would hold more than kMaxBytes, rank from the rows instead.
//
// One cache per region of a database, in the database's shared state, of
// the atom table the region's recalls name (a re-embedding into another
// table starts it afresh); dropping the region lets it go. A recall holds
// the cache's lock while it brings it current and ranks from it.
//
// The word table holds each distinct token of the cached texts once, with
// the number of cached atoms holding it: a word goes (wiped) with the last
// atom that holds it, so forgotten atoms leave neither their words nor
// their bytes behind, and the table counts in kMaxBytes. A cache refused
// for its size is tried again once the region's atoms could fit: after
// enough changed rows, a count of the region's atoms below three quarters
// of the bound (at the bytes per atom seen when refused) lets the next
// recall read it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mem/engine.h"
#include "mem/keyword.h"

namespace roz::mem {

class PlaintextPoolCache {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{128} << 20;

  struct Atom {
    std::vector<float> vector;
    // (token, count) by token, and the text's length in tokens.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tokens;
    std::uint64_t length = 0;
    std::optional<std::int64_t> expires_at;
    std::int64_t created_at = 0;
    float importance = 0.0f;
  };

  // The cache of the region, shared by every engine of the database.
  static std::shared_ptr<PlaintextPoolCache> of(core::Database& database, const RegionHandle& handle);
  // Lets the cache of a dropped region go (a recall holding it keeps it
  // until it ends).
  static void drop(core::Database& database, std::int64_t region_id);

  PlaintextPoolCache() = default;
  PlaintextPoolCache(const PlaintextPoolCache&) = delete;
  PlaintextPoolCache& operator=(const PlaintextPoolCache&) = delete;
  ~PlaintextPoolCache();

  // The cache brought to the snapshot of `connection`'s open read-only
  // transaction, locked while the reader lives; none when it cannot serve
  // that snapshot.
  class Reader {
   public:
    // The atom of the region, none when the snapshot holds no such atom.
    const Atom* find(std::int64_t id) const;
    // Whether an unexpired atom of the region at `now` supersedes `id`.
    bool superseded(std::int64_t id, std::int64_t now) const;
    // The counts of the query's terms in the atom's text.
    KeywordCounts counts(const Atom& atom, std::span<const std::optional<std::uint32_t>> term_tokens) const;
    // The token of each query term, none for a word no cached text holds.
    std::vector<std::optional<std::uint32_t>> term_tokens(const QueryTerms& terms) const;

   private:
    friend class PlaintextPoolCache;
    Reader(std::unique_lock<std::mutex> lock, const PlaintextPoolCache& cache)
        : lock_(std::move(lock)), cache_(&cache) {}
    std::unique_lock<std::mutex> lock_;
    const PlaintextPoolCache* cache_;
  };
  Result<std::optional<Reader>> current(sql::Connection& connection, const RegionHandle& handle,
                                        const buffer::SharedCancelToken& token);
  // Empties the cache (one found not to describe a snapshot it claimed
  // to); the next recall reads the region whole.
  void forget();

  // Tests: the snapshot generation the cache reflects (none when empty),
  // how often it read its region whole, what it holds (its bytes and
  // distinct words), whether it is refused, and a lower bound.
  std::optional<std::uint64_t> generation() const;
  std::uint64_t rebuilds() const;
  std::size_t bytes() const;
  std::size_t words() const;
  bool refused() const;
  void limit_bytes(std::size_t max_bytes);

 private:
  Status rebuild(sql::Connection& connection, const RegionHandle& handle, const buffer::SharedCancelToken& token);
  Status reread_atoms(sql::Connection& connection, const RegionHandle& handle, std::vector<std::int64_t> ids,
                      const buffer::SharedCancelToken& token);
  Status reread_edges(sql::Connection& connection, std::span<const std::vector<sql::Value>> keys,
                      const buffer::SharedCancelToken& token);
  Status read_all_edges(sql::Connection& connection, const buffer::SharedCancelToken& token);
  // Stores the atom of a row (id, region_id, score, created_at,
  // expires_at, embedding, text_content), or drops it when the row is of
  // another region.
  Status take_row(const RegionHandle& handle, const sql::Row& row);
  void drop_atom(std::int64_t id);
  void clear();
  std::uint32_t token_of(std::string_view token);
  void release_tokens(const Atom& atom);
  // Whether a refused cache may be read again, given the rows changed
  // since the generation it last looked at.
  Result<bool> may_retry(sql::Connection& connection, const RegionHandle& handle,
                         const sql::Connection::RowChanges& changed);
  static std::size_t atom_bytes(const Atom& atom);
  static std::size_t word_bytes(std::string_view word);

  mutable std::mutex mu_;
  std::string table_;  // the atom table it holds, when built
  bool built_ = false;
  std::size_t max_bytes_ = kMaxBytes;
  bool refused_ = false;  // outgrew max_bytes_
  // While refused: the bytes per atom when it was, the generation last
  // looked at and the rows changed since the region was last counted.
  std::size_t refused_atom_bytes_ = 0;
  std::uint64_t refused_seen_ = 0;
  std::size_t refused_changes_ = 0;
  std::size_t refused_count_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t rebuilds_ = 0;
  std::unordered_map<std::int64_t, Atom> atoms_;
  // The sources of the `supersedes` edges into each atom, of any region.
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> supersedes_into_;
  // By token id; a freed id's text is empty until the id is reused.
  std::deque<std::string> token_texts_;
  std::vector<std::uint32_t> token_refs_;
  std::vector<std::uint32_t> free_tokens_;
  std::unordered_map<std::string_view, std::uint32_t> token_ids_;
  std::size_t bytes_ = 0;
};

}  // namespace roz::mem

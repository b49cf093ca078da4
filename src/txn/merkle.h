// Merkle hashes of B-tree pages.
//
// Every branch and leaf page carries in bytes 36..64 a 28-byte hash of the
// logical content below it: a leaf hashes its cells (key, value type, and
// the value, or for an overflow value its total length and the chain's
// payload digest), a branch the hashes of its children in order. Page ids,
// writer ids and cell placement do not enter, so equal content in equal
// shape hashes alike. 28 zero bytes mean "no hash", and a branch with any
// child lacking a hash has none either. Hashes are the first 28 bytes of
// plain BLAKE3.
//
// The commit recomputes the hashes of the pages it rewrote (writer id at or
// above its dirty threshold) bottom-up, writing them into those pages; a
// page it did not rewrite contributes its stored hash, read from the page
// map or from the clean-page source, and is not visited.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer/page_map.h"
#include "io/storage_error.h"
#include "page/page.h"

namespace roz::txn::merkle {

using io::PageId;
using Hash = std::array<std::uint8_t, page::kPageHashSize>;
template <typename T>
using Result = std::expected<T, io::StorageError>;

// The stored hash fields (bytes 36..64) of pages the transaction did not
// rewrite and does not hold: out[i] for ids[i]. Branch children come in
// one call per branch.
using CleanHashSource = std::function<Result<void>(std::span<const PageId> ids, std::span<Hash> out)>;

inline constexpr Hash kZeroHash{};

// The expensive parts of a large commit's hashing, arranged so that they
// can overlap its writes. `prepare` lists the rewritten leaves and branches
// among `rewritten`; `gather` lists the children of those branches that the
// page map lacks and reads their stored hashes in one call of the clean
// source; the caller hashes every listed leaf (hash_leaf), on any threads,
// also while gather runs. Once both are done, subtree_hash given the result
// combines them; its hashes are the same as without. Valid while the page
// map's pages and links stay as they were.
class PreparedHashes {
 public:
  static PreparedHashes prepare(const buffer::PageMap& pages, std::span<const PageId> rewritten,
                                io::TxnId dirty_threshold);
  Result<void> gather(const CleanHashSource& clean);

  bool leaf_listed(PageId id) const { return leaves_.contains(id); }
  // The gathered hashes of branch `id`'s children outside the page map, in
  // child order; null when the branch was not prepared.
  const Hash* clean_children(PageId id) const;

 private:
  explicit PreparedHashes(const buffer::PageMap& pages) : pages_(&pages) {}

  const buffer::PageMap* pages_;
  std::vector<PageId> branches_;
  std::unordered_set<PageId> leaves_;
  std::unordered_map<PageId, std::size_t> branch_start_;
  std::vector<PageId> clean_ids_;
  std::vector<Hash> clean_;
};

// Sets the hash field of a rewritten leaf. Leaves of one page map may be
// hashed on several threads at once while nothing changes the map.
Result<void> hash_leaf(page::Page& leaf, const buffer::PageMap& pages, const CleanHashSource& clean);

// The hash of page `id`; every rewritten page below it, `id` included,
// gets its hash field updated on the way.
Result<Hash> subtree_hash(buffer::PageMap& pages, PageId id, io::TxnId dirty_threshold,
                          const CleanHashSource& clean, const PreparedHashes* prepared = nullptr);

// The hash of cells [first, end) of a leaf.
Result<Hash> leaf_hash(const page::Page& leaf, std::size_t first, std::size_t end, const buffer::PageMap& pages,
                       const CleanHashSource& clean);

}  // namespace roz::txn::merkle

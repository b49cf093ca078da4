// Verifying an overflow chain before a copy takes it: every page of the
// chain read with the verified read, the page count held to the budget
// ceil(L / 8092) (one page for an empty value), the declared length
// matched, and the payload digest recomputed and compared with the one the
// head page stores (28 zero bytes store none and are accepted).
//
// Three walks use it, each adding its own step per chain page: the
// renumbering walk of compaction gives the page its new id, the collecting
// walk of backup adds it to the pages to copy (both also put it into the
// walk's visited set, so a chain referenced twice within one tree is
// refused), and the hashing walk of compaction records the chain's digest
// for the compacted file. A chain is streamed one page at a time; the
// first failure ends the walk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>

#include "txn/verified_walk.h"

namespace roz::txn::copy {

using Digest = std::array<std::uint8_t, 28>;
using DigestMap = std::unordered_map<PageId, Digest>;

enum class ChainWalk : std::uint8_t { Renumbering, Hashing, Collecting };

struct ChainWalkState {
  // Renumbering and collecting walks: the tree walk's visited set and the
  // walk's step for each chain page.
  PageSet* visited = nullptr;
  std::function<Result<void>(PageId)> page_action;
  // Hashing walk: where the chain's digest is recorded, under its head.
  DigestMap* digests = nullptr;
};

// `leaf` is the page holding the reference, `reference` the cell's value.
// Returns the chain's payload digest.
Result<Digest> verify_overflow_chain(TxnManager& manager, PageId leaf, std::span<const std::uint8_t> reference,
                                     std::uint32_t high_water, ChainWalk walk, const ChainWalkState& state);

}  // namespace roz::txn::copy

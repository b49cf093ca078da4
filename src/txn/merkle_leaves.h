// Leaf hashes of several rewritten leaves taken at once.
//
// The same hash fields as merkle::hash_leaf gives each leaf alone; the
// leaves' inputs are staged back to back and hashed side by side, so that a
// few leaves of about eight chunks each fill the hasher's widest kernel.
// Kept apart from merkle.h, which most of the engine includes.
#pragma once

#include <span>

#include "txn/merkle.h"

namespace roz::txn::merkle {

// hash_leaf for each of `leaves`. On an error, which is the first failing
// leaf's, no hash field has changed.
Result<void> hash_leaves(std::span<page::Page* const> leaves, const buffer::PageMap& pages,
                         const CleanHashSource& clean);

}  // namespace roz::txn::merkle

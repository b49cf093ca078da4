// Searching several leaves at once: key i in leaf i, for a group of keys
// whose leaves are already known (the rows of an index range fetched by
// their primary keys).
//
// A leaf search is a chain of dependent probes, each reading a slot and a
// cell that are rarely in the processor's cache when the leaf was last
// touched long ago. One search at a time waits on every probe in turn; here
// the searches advance in lock step, one probe each per round, and each
// probe's cell is requested from memory a round before it is compared, so
// the waits of the group overlap. The answers are those of
// `leaf_node::search`, slot for slot.
#pragma once

#include <span>

#include "page/leaf_node.h"
#include "page/page.h"

namespace roz::page::leaf_node {

// Asks for the cache lines a search of `leaf` reads first: its slots, and
// the cells the first halvings of a bisection compare, so that those
// misses overlap instead of following one another (one search whose leaf
// is known a little before it runs).
void fetch_search_lines(const Page& leaf);

// out[i] = search(*leaves[i], keys[i]); the three spans have one size.
void search_batch(std::span<const Page* const> leaves, std::span<const std::span<const std::uint8_t>> keys,
                  std::span<SearchResult> out);

}  // namespace roz::page::leaf_node

// A database of the shapes the whole-file walks meet: multi-level named
// tables, overflow values of one and several pages, a node id in the
// default tree, and deletes and a dropped table whose pages wait on the
// pending-free chain. `contents` is what every table holds afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/txn_fixture.h"

namespace roz::test {

using TableContents = std::map<std::string, std::map<std::string, std::string>>;

struct SampleDb {
  OpenDb db;
  TableContents contents;
};

SampleDb make_sample_db(txn::SyncMode mode = txn::SyncMode::Normal);

// Every table named in `like` read from the current commit.
TableContents read_contents(txn::TxnManager& m, const TableContents& like);

// The root of a named table in the current commit.
io::PageId table_root(txn::TxnManager& m, std::string_view name);
// The head of the overflow chain of blob value `n` ("blob" is one leaf).
io::PageId blob_head(io::StorageIo& io, txn::TxnManager& m, std::uint32_t n);

// The pages the current commit reaches: its trees with their overflow
// chains, and the pending-free chain (not the pages it lists).
std::size_t live_pages(txn::TxnManager& m);
// The pages of the current commit's pending-free chain.
std::size_t pending_free_chain_pages(txn::TxnManager& m);

}  // namespace roz::test

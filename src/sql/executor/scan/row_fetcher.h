// RowFetcher: the stored rows of one table read by their primary keys in a
// read snapshot, one after another, as an index walk or a key list hands
// them over.
//
// It resolves the table's root once and keeps the pages of its last
// descent: a key that falls between the first and the last key of the leaf
// it ended on is searched in that leaf alone, and a new descent reuses the
// branch pages it shares with the last one, so keys that come in ascending
// order (the primary keys under one index value) cost little more than a
// leaf search each. An inline value is handed out as a view into the leaf,
// valid for the snapshot's life (its pages stay in the page map); an
// overflow value is read whole into the fetcher's own buffer, valid until
// the next fetch. Every value is charged to the read budget and the token
// is polled before each fetch, as `ReadTxn::get` does. Trees are not
// trusted: a descent longer than any tree can be, or a page of another
// kind, is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page/page.h"
#include "sql/encoding/column_access.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

class RowFetcher {
 public:
  static std::expected<RowFetcher, SqlError> open(txn::ReadTxn& txn, std::string_view table);

  // The stored value of the row keyed `key`; none when there is no such row.
  std::expected<std::optional<Bytes>, SqlError> fetch(Bytes key);

 private:
  RowFetcher(txn::ReadTxn& txn, std::string table, io::PageId root)
      : txn_(&txn), table_(std::move(table)), root_(root) {}

  // The leaf `key` belongs in, from the root.
  std::expected<const page::Page*, SqlError> descend(Bytes key);

  txn::ReadTxn* txn_;
  std::string table_;
  io::PageId root_;
  // The pages of the last descent, the root first and the leaf last.
  std::vector<const page::Page*> path_;
  std::vector<std::uint8_t> overflow_;
};

// The rows of an index range in index order: every entry the scan's prefix
// and bounds admit, its row fetched as the walk meets it and handed to
// `step(primary_key, stored_value)` (false stops the walk); entries whose row
// is gone are passed over.
template <class Step>
std::expected<void, SqlError> fetch_index_range(txn::ReadTxn& txn, const TableSchema& table,
                                                const AccessPath::IndexScan& scan, std::size_t index_columns,
                                                Step&& step) {
  auto rows = RowFetcher::open(txn, table.name);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::vector<std::uint8_t> seek = index_seek_key(scan);
  const std::size_t pk_columns = table.primary_key().size();
  std::vector<std::uint8_t> pk;
  const LeafWalkOptions options{seek, std::nullopt, CancelPoll::PerLeaf};
  return leaf_walk(txn, scan.btree_name, options, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (!detail::has_prefix(key, scan.prefix_key)) return false;
    auto place = key_range_check(key, scan.prefix_len, scan.bounds, index_columns);
    if (!place) return std::unexpected(std::move(place.error()));
    if (*place == KeyRange::Below) return true;
    if (*place == KeyRange::Past) return false;
    if (auto written = primary_key_from_index_entry_into(key, value, scan.unique, index_columns, pk_columns, pk);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    auto stored = rows->fetch(pk);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return true;
    return step(Bytes(pk), **stored);
  });
}

}  // namespace roz::sql

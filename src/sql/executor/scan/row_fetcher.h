// RowFetcher: the stored rows of one table read by their primary keys in a
// read snapshot, one after another, as an index walk or a key list hands
// them over.
//
// It resolves the table's root once and keeps the pages of its last
// descent: a key that falls between the first and the last key of the leaf
// it ended on is searched in that leaf alone, and a new descent reuses the
// branch pages it shares with the last one, so keys that come in ascending
// order (the primary keys under one index value) cost little more than a
// leaf search each. The pages are not entered in the snapshot's page map:
// the fetcher keeps the branch pages it met (a small part of the tree, which
// every descent passes through) and only the leaves it still reads, so a
// walk over any number of rows holds about as much as one over a few. An
// inline value is handed out as a view into the leaf, valid until the next
// fetch or batch; an overflow value is read whole into the fetcher's own
// buffer, valid until the next fetch. Every value is charged to the read budget and the token
// is polled before each fetch, as `ReadTxn::get` does. Trees are not
// trusted: a descent longer than any tree can be, or a page of another
// kind, is an error.
//
// A group of keys can be looked up together (`find_batch`, then
// `batch_value` for each key in order): their descents run first, then
// their leaf searches overlap their memory waits. A batch hands out the
// same values, charges and errors, in the same order, as one `fetch` per
// key would; a key whose descent fails is reported when its value is asked
// for, after those before it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffer/page_map.h"
#include "page/leaf_node.h"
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

  static constexpr std::size_t kBatch = 16;
  // Under a read budget a batch would charge its index entries ahead of
  // the rows before them, and the first charge to fail could differ.
  std::size_t batch_limit() const { return txn_->read_budget() ? 1 : kBatch; }

  // The stored value of the row keyed `key`; none when there is no such row.
  std::expected<std::optional<Bytes>, SqlError> fetch(Bytes key);

  // Looks up at most kBatch keys together; the keys' bytes must stay put
  // until the batch's last value is taken.
  void find_batch(std::span<const Bytes> keys);
  // What `fetch` would give for key i of the last batch; asked for in
  // ascending order of i.
  std::expected<std::optional<Bytes>, SqlError> batch_value(std::size_t i);

 private:
  RowFetcher(txn::ReadTxn& txn, std::string table, io::PageId root)
      : txn_(&txn), table_(std::move(table)), root_(root) {}

  // The leaf `key` belongs in: the last one when the key lies within its
  // bounds, else through a descent from the root.
  std::expected<const page::Page*, SqlError> leaf_of(Bytes key);
  std::expected<const page::Page*, SqlError> descend(Bytes key);
  // The stored value that a leaf search of its leaf found.
  std::expected<std::optional<Bytes>, SqlError> value_of(const page::Page& leaf, page::leaf_node::SearchResult found);

  txn::ReadTxn* txn_;
  std::string table_;
  io::PageId root_;
  // The pages of the last descent, the root first and the leaf last, and
  // the separators that bound the leaf's keys (below: none on the left
  // edge; above: none on the right edge), views into the branch pages.
  std::vector<const page::Page*> path_;
  // The branch pages met, and the leaf the last descent ended on (the
  // snapshot's page map may hold either instead).
  buffer::PageMap branches_;
  page::SharedPage leaf_;
  std::optional<Bytes> low_;
  std::optional<Bytes> high_;
  std::vector<std::uint8_t> overflow_;
  // The last batch: its keys, their leaves and search results, and how many
  // keys from the first were reached before a descent failed with `failed_`.
  std::array<Bytes, kBatch> batch_keys_{};
  std::array<const page::Page*, kBatch> batch_leaves_{};
  // The batch's leaves held while their values are asked for, each once.
  std::array<page::SharedPage, kBatch> batch_held_{};
  std::size_t batch_held_count_ = 0;
  std::array<page::leaf_node::SearchResult, kBatch> batch_found_{};
  std::size_t batch_reached_ = 0;
  std::optional<SqlError> failed_;
};

// Rows fetched for primary keys that a walk meets one at a time, a batch
// at a time: the walk writes each key into `next_key()` and hands it over
// with `add`; once `room` keys are held (the most rows the caller may
// still take, at most kBatch) their rows go to `step(primary_key,
// stored_value)`, in the walk's order (false stops the walk). A walk
// therefore reads no entry past those a row-by-row walk would read when
// every row is taken, and `finish` gives the held rows their steps before
// whatever ended the walk, as a row-by-row walk would have.
class BatchedFetch {
 public:
  explicit BatchedFetch(RowFetcher rows) : rows_(std::move(rows)) {}

  std::vector<std::uint8_t>& next_key() { return key_; }

  // Whether the walk goes on.
  template <class Step>
  std::expected<bool, SqlError> add(std::uint64_t room, Step& step) {
    // One buffer for the held keys, allocated once per walk; emptied by
    // the first key after a batch, whose steps are done by then.
    if (held_ == 0) held_bytes_.clear();
    spans_[held_] = {held_bytes_.size(), key_.size()};
    held_bytes_.insert(held_bytes_.end(), key_.begin(), key_.end());
    ++held_;
    if (held_ < std::clamp<std::uint64_t>(room, 1, rows_.batch_limit())) return true;
    auto go = flush(step);
    if (go && !*go) stopped_ = true;
    return go;
  }

  // The held rows handed on, then the walk's outcome.
  template <class Step>
  std::expected<void, SqlError> finish(std::expected<void, SqlError> walked, Step& step) {
    if (stopped_) return {};
    auto go = flush(step);
    if (!go) return std::unexpected(std::move(go.error()));
    if (!*go) return {};
    return walked;
  }

 private:
  template <class Step>
  std::expected<bool, SqlError> flush(Step& step) {
    const std::size_t n = std::exchange(held_, 0);
    for (std::size_t i = 0; i < n; ++i) keys_[i] = Bytes(held_bytes_).subspan(spans_[i].first, spans_[i].second);
    rows_.find_batch(std::span<const Bytes>(keys_.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      auto stored = rows_.batch_value(i);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored) continue;
      auto go = step(keys_[i], **stored);
      if (!go) return std::unexpected(std::move(go.error()));
      if (!*go) return false;
    }
    return true;
  }

  RowFetcher rows_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> held_bytes_;
  std::array<std::pair<std::size_t, std::size_t>, RowFetcher::kBatch> spans_{};
  std::array<Bytes, RowFetcher::kBatch> keys_{};
  std::size_t held_ = 0;
  bool stopped_ = false;
};

// Walks the entries of an index range, the scan's prefix and bounds
// admitting them: each one's primary key is written into `key_buffer()`,
// then `take()` says whether the walk goes on.
template <class KeyBuffer, class Take>
std::expected<void, SqlError> walk_index_range_keys(txn::ReadTxn& txn, const TableSchema& table,
                                                    const AccessPath::IndexScan& scan, std::size_t index_columns,
                                                    KeyBuffer&& key_buffer, Take&& take) {
  const std::vector<std::uint8_t> seek = index_seek_key(scan);
  const std::size_t pk_columns = table.primary_key().size();
  const LeafWalkOptions options{seek, std::nullopt, CancelPoll::PerLeaf};
  return leaf_walk(txn, scan.btree_name, options, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (!detail::has_prefix(key, scan.prefix_key)) return false;
    auto place = key_range_check(key, scan.prefix_len, scan.bounds, index_columns);
    if (!place) return std::unexpected(std::move(place.error()));
    if (*place == KeyRange::Below) return true;
    if (*place == KeyRange::Past) return false;
    if (auto written =
            primary_key_from_index_entry_into(key, value, scan.unique, index_columns, pk_columns, key_buffer());
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    return take();
  });
}

// The rows of an index range in index order: every entry the scan's prefix
// and bounds admit, its row handed to `step(primary_key, stored_value)`
// (false stops the walk); entries whose row is gone are passed over. Rows
// are fetched in batches of at most `room()`.
template <class Step, class Room>
std::expected<void, SqlError> fetch_index_range(txn::ReadTxn& txn, const TableSchema& table,
                                                const AccessPath::IndexScan& scan, std::size_t index_columns,
                                                Step&& step, Room&& room) {
  auto rows = RowFetcher::open(txn, table.name);
  if (!rows) return std::unexpected(std::move(rows.error()));
  BatchedFetch batch(std::move(*rows));
  auto walked = walk_index_range_keys(
      txn, table, scan, index_columns, [&]() -> std::vector<std::uint8_t>& { return batch.next_key(); },
      [&] { return batch.add(room(), step); });
  return batch.finish(std::move(walked), step);
}

// The rows of an index range in primary-key order within runs of at most
// kSortedRun entries, for a caller to whom their order is of no matter: a
// run's keys are collected and sorted first, so that consecutive fetches
// share their descents and often their leaves, and the memory held stays
// that of one run however long the range. Without a read budget only (see
// `batch_limit`).
inline constexpr std::size_t kSortedRun = 4096;

template <class Step>
std::expected<void, SqlError> fetch_index_range_by_key(txn::ReadTxn& txn, const TableSchema& table,
                                                       const AccessPath::IndexScan& scan, std::size_t index_columns,
                                                       Step&& step) {
  auto rows = RowFetcher::open(txn, table.name);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Each key's first sixteen bytes, big-endian, order the keys well enough
  // for the descents to be shared; ties need no finer order.
  struct Held {
    std::uint64_t high;
    std::uint64_t low;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Held> held;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> pk;
  // The run's rows handed on; false when a step stopped.
  auto drain = [&]() -> std::expected<bool, SqlError> {
    std::sort(held.begin(), held.end(),
              [](const Held& a, const Held& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; });
    std::array<Bytes, RowFetcher::kBatch> keys;
    for (std::size_t start = 0; start < held.size(); start += RowFetcher::kBatch) {
      const std::size_t n = std::min(RowFetcher::kBatch, held.size() - start);
      for (std::size_t i = 0; i < n; ++i) keys[i] = Bytes(bytes).subspan(held[start + i].offset, held[start + i].size);
      rows->find_batch(std::span<const Bytes>(keys.data(), n));
      for (std::size_t i = 0; i < n; ++i) {
        auto stored = rows->batch_value(i);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) continue;
        auto go = step(keys[i], **stored);
        if (!go) return std::unexpected(std::move(go.error()));
        if (!*go) return false;
      }
    }
    held.clear();
    bytes.clear();
    return true;
  };
  bool stopped = false;
  auto walked = walk_index_range_keys(
      txn, table, scan, index_columns, [&]() -> std::vector<std::uint8_t>& { return pk; },
      [&]() -> std::expected<bool, SqlError> {
        std::array<std::uint8_t, 16> head{};
        std::copy_n(pk.begin(), std::min(pk.size(), head.size()), head.begin());
        held.push_back(Held{platform::load_be<std::uint64_t>(head, 0), platform::load_be<std::uint64_t>(head, 8),
                            bytes.size(), pk.size()});
        bytes.insert(bytes.end(), pk.begin(), pk.end());
        if (held.size() < kSortedRun) return true;
        auto go = drain();
        if (go && !*go) stopped = true;
        return go;
      });
  if (!walked || stopped) return walked;
  auto go = drain();
  if (!go) return std::unexpected(std::move(go.error()));
  return {};
}

// The same for a caller that takes every row.
template <class Step>
std::expected<void, SqlError> fetch_index_range(txn::ReadTxn& txn, const TableSchema& table,
                                                const AccessPath::IndexScan& scan, std::size_t index_columns,
                                                Step&& step) {
  return fetch_index_range(txn, table, scan, index_columns, std::forward<Step>(step),
                           [] { return RowFetcher::kBatch; });
}

}  // namespace roz::sql

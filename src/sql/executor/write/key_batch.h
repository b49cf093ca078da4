// The keys a DELETE erases from one tree, packed in one buffer, and the
// sorted erase of a table's batches: every index's tree in declaration
// order, then the table's own.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/schema/schema_cache.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

class KeyBatch {
 public:
  using Bytes = std::span<const std::uint8_t>;
  void add(Bytes key) {
    bytes_.insert(bytes_.end(), key.begin(), key.end());
    ends_.push_back(bytes_.size());
  }
  // Room for `keys` keys of `bytes` bytes in all, so that a large batch
  // fills without being copied as it grows.
  void reserve(std::size_t keys, std::size_t bytes) {
    ends_.reserve(keys);
    bytes_.reserve(bytes);
  }
  bool empty() const { return ends_.empty(); }
  // Strictly ascending, as the batch erase takes them: sorted when they
  // were not, repeats dropped.
  std::vector<Bytes> ascending() const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

// `entries[i]` from index i's tree, then `rows` from the table; answers the
// number of rows removed.
std::expected<std::uint64_t, SqlError> erase_key_batches(txn::WriteTxn& txn, const TableSchema& table,
                                                std::span<const KeyBatch> entries, const KeyBatch& rows);

}  // namespace roz::sql

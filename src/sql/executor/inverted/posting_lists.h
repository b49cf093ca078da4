// Posting lists: the entries of one term in an inverted index, read in a
// read snapshot, and the intersection of the lists of a conjunction.
//
// An index entry's key is term + 0x1F + the row's primary key in the key
// encoding (sql/fts/inverted_entries.h), so a term's entries are the keys
// under its posting prefix, in primary-key byte order; for a table whose
// key is one INTEGER column that is ascending numeric order. A full-text
// entry's value holds 16-bit little-endian position words (low 14 bits the
// position, top 2 the weight), ascending by position; a trailing odd byte is
// ignored.
//
// Four readers, by key kind and by whether positions are kept: the key
// bytes after the prefix; the INTEGER keys ("not an integer key" for an
// entry whose key does not continue with an encoded integer); key bytes
// with positions; and INTEGER keys with positions in one compressed
// `PostingList`. They walk the index from the prefix with the snapshot's
// leaf walk (token polled per leaf, values charged to the read budget,
// overflow values read whole, entries counted), and poll the token every
// 256 positions copied. Output goes into vectors the caller owns; on an
// error their contents are unspecified and the caller drops them.
//
// The intersection reads the terms' lists in order and stops at the first
// term without entries (the query then has no answer, which it reports
// apart from an empty intersection); otherwise it merges the lists from the
// shortest on, polling every 256 merge steps and stopping when nothing is
// left. Keys come out ascending: integers as signed numbers, key bytes byte
// by byte with a proper prefix first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

using KeyBytes = std::vector<std::uint8_t>;

struct KeyPositions {
  KeyBytes key;
  std::vector<std::uint16_t> positions;
};

// Keys with positions in compressed rows: the positions of entry i are
// positions[offsets[i] .. offsets[i + 1]].
struct PostingList {
  std::vector<std::int64_t> row_ids;
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint16_t> positions;

  PostingList();
  std::size_t size() const { return row_ids.size(); }
  std::span<const std::uint16_t> positions_of(std::size_t entry) const {
    return std::span<const std::uint16_t>(positions).subspan(offsets[entry], offsets[entry + 1] - offsets[entry]);
  }
};

enum class PostingKeyKind : std::uint8_t { Integer, Bytes };

// Integer keys when the primary key is exactly one INTEGER column.
PostingKeyKind posting_key_kind(const TableSchema& table);

std::expected<void, SqlError> read_posting_keys(txn::ReadTxn& txn, std::string_view index,
                                                std::span<const std::uint8_t> prefix, std::vector<KeyBytes>& out);
std::expected<void, SqlError> read_integer_postings(txn::ReadTxn& txn, std::string_view index,
                                                    std::span<const std::uint8_t> prefix,
                                                    std::vector<std::int64_t>& out);
std::expected<void, SqlError> read_postings_with_positions(txn::ReadTxn& txn, std::string_view index,
                                                           std::span<const std::uint8_t> prefix,
                                                           std::vector<KeyPositions>& out);
std::expected<void, SqlError> load_posting_list(txn::ReadTxn& txn, std::string_view index,
                                                std::span<const std::uint8_t> prefix, PostingList& out);

// Removes and returns the first element (the vector is not empty).
template <class T>
T take_first(std::vector<T>& items) {
  T first = std::move(items.front());
  items.erase(items.begin());
  return first;
}

// The matching keys of a search, ascending, of one kind; none when some
// term has no entries at all. There must be at least one term.
struct PostingKeys {
  std::vector<std::int64_t> integers;
  std::vector<KeyBytes> bytes;
};

std::expected<std::optional<PostingKeys>, SqlError> intersect_postings(txn::ReadTxn& txn, std::string_view index,
                                                                       std::span<const std::vector<std::uint8_t>> terms,
                                                                       PostingKeyKind kind);

}  // namespace roz::sql

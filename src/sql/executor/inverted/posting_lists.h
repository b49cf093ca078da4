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
// A `PostingCursor` walks one term's entries with INTEGER keys forward and
// skips to a key. Entering a leaf it finds where the term's cells there end
// and decodes the first and last keys, and asks for all the leaf's lines at
// once (and for the next leaf's, when the term goes on there); a key in
// between is decoded only when a step lands on it or a skip probes it (first
// the next two cells, then where the leaf's keys per cell point, then steps
// that double, then a binary search), so a dense list passed by skips is not decoded entry by
// entry, and the cell landed on is not decoded twice. A skip just past the
// leaf reads the next one; a longer one descends from the
// root, so the leaves in between are never read. A malformed key is reported
// where it is decoded, and so is a key not above the one before (every move
// raises the key, so the walk ends even over a damaged index). It counts the
// entries of the leaves it enters, charges the values it reads and polls the
// token at every leaf it enters and every 256th step.
//
// The intersection stops at the first term without entries (the query then
// has no answer, which it reports apart from an empty intersection). For
// INTEGER keys it leapfrogs the terms' cursors: each skips to the largest
// key the others stand on, so a short list leads a long one through
// skips. For key bytes it reads the lists and merges them from the shortest
// on, polling every 256 merge steps and stopping when nothing is left. Keys
// come out ascending: integers as signed numbers, key bytes byte by byte
// with a proper prefix first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "buffer/cursor.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/executor/exec_support.h"
#include "txn/read_counters.h"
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

class PostingCursor {
 public:
  // On the term's first entry, or at the end when it has none.
  static std::expected<PostingCursor, SqlError> open(txn::ReadTxn& txn, std::string_view index,
                                                     std::span<const std::uint8_t> prefix);

  bool at_end() const { return at_end_; }
  // Its place among the prefixes of `open_posting_cursors`.
  std::size_t ordinal() const { return ordinal_; }
  // The current entry's row key (not at the end).
  std::int64_t key() const { return key_; }
  // The current entry's position words, appended to `out`.
  std::expected<void, SqlError> append_words(std::vector<std::uint16_t>& out);
  // The current entry's position words as stored (little-endian, a
  // trailing odd byte ignored), valid until the cursor moves; charged as
  // `append_words` charges them, but neither copied nor polled.
  std::expected<std::span<const std::uint8_t>, SqlError> stored_words();
  std::expected<void, SqlError> next();
  // To the first entry whose key is at least `target`; no move when the
  // current one is.
  std::expected<void, SqlError> seek(std::int64_t target);

 private:
  PostingCursor(txn::ReadTxn& txn, io::PageId root, std::span<const std::uint8_t> prefix);
  // The term's cells from the cursor's slot to the end of its leaf (or of
  // the term), their first and last keys decoded.
  std::expected<void, SqlError> enter_leaf();
  // Asks for the lines of the leaf after this one.
  void ask_for_next_leaf() const;
  // On the first live cell from `slot_` on, in this leaf or a later one, or
  // at the end of the term.
  std::expected<void, SqlError> settle();
  // On slot_ whose key is `key` (or the first live cell after it).
  std::expected<void, SqlError> settle_on(std::int64_t key);
  // Stands on `key`, which must be above the key stood on before.
  std::expected<void, SqlError> place(std::int64_t key);
  // On the first cell of [low, end_) whose key is at least `target`; the
  // last one's is.
  std::expected<void, SqlError> land(std::size_t low, std::int64_t target);
  std::expected<std::int64_t, SqlError> key_at(std::size_t slot) const;

  txn::ReadTxn* txn_;
  io::PageId root_;
  std::vector<std::uint8_t> prefix_;
  std::vector<std::uint8_t> target_;
  std::optional<buffer::Cursor> cursor_;
  page::SharedPage leaf_;
  // The term's cells in the leaf are [first_, end_); the cursor is on slot_.
  std::size_t first_ = 0;
  std::size_t end_ = 0;
  std::size_t slot_ = 0;
  std::int64_t first_key_ = 0;
  std::int64_t last_key_ = 0;
  // The cells of the term in this leaf per unit of key, where a skip
  // probes first.
  double cells_per_key_ = 0;
  // The leaf's last cell belongs to the term: later leaves may hold more.
  bool continues_ = false;
  std::int64_t key_ = 0;
  // key_ holds a key the cursor stood on.
  bool placed_ = false;
  bool at_end_ = true;
  std::uint64_t steps_ = 0;
  std::size_t ordinal_ = 0;
  std::unique_ptr<txn::ReadCountCharge> counted_;
  // The current entry's value when it lies in overflow pages.
  std::vector<std::uint8_t> overflow_;

  friend std::expected<std::optional<std::vector<PostingCursor>>, SqlError> open_posting_cursors(
      txn::ReadTxn& txn, std::string_view index, std::span<const std::vector<std::uint8_t>> prefixes);
};

// Opens a cursor per prefix, in order; none when some term has no entries.
std::expected<std::optional<std::vector<PostingCursor>>, SqlError> open_posting_cursors(
    txn::ReadTxn& txn, std::string_view index, std::span<const std::vector<std::uint8_t>> prefixes);

// Calls `on_match(key)` (returning std::expected<void, SqlError>) for every
// key all the cursors hold, ascending, with each cursor on that key's entry.
// The cursors are reordered. Each skips to the largest key the others stand
// on, so entries below it are passed without being read.
template <class OnMatch>
std::expected<void, SqlError> leapfrog_postings(std::vector<PostingCursor>& cursors, OnMatch&& on_match) {
  for (const PostingCursor& c : cursors) {
    if (c.at_end()) return {};
  }
  if (cursors.empty()) return {};
  std::sort(cursors.begin(), cursors.end(), [](const PostingCursor& a, const PostingCursor& b) { return a.key() < b.key(); });
  // From p on, cyclically, the keys do not descend, so the cursor at p stands
  // on the smallest key and `largest` is the largest: equal, all agree.
  std::size_t p = 0;
  std::int64_t largest = cursors.back().key();
  while (true) {
    PostingCursor& c = cursors[p];
    if (c.key() == largest) {
      ROZ_EX_CHECK(on_match(largest));
      ROZ_EX_CHECK(c.next());
    } else {
      ROZ_EX_CHECK(c.seek(largest));
    }
    if (c.at_end()) return {};
    largest = c.key();
    p = p + 1 == cursors.size() ? 0 : p + 1;
  }
}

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

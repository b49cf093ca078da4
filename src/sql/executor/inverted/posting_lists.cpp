#include "sql/executor/inverted/posting_lists.h"

#include <bit>
#include <cstring>

#include "page/branch_node.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/value_tags.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/fts/fts_errors.h"
#include "sql/fts/inverted_entries.h"

namespace roz::sql {

namespace {

constexpr std::size_t kInitialKeys = 1024;
constexpr std::size_t kInitialPositions = 2048;
constexpr std::size_t kNearCells = 2;

template <class Collect>
std::expected<void, SqlError> walk_postings(txn::ReadTxn& txn, std::string_view index, Bytes prefix,
                                            Collect&& collect) {
  return leaf_walk(txn, index, LeafWalkOptions{prefix, prefix, CancelPoll::PerLeaf},
                   [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
                     ROZ_EX_CHECK(collect(key.subspan(prefix.size()), value));
                     return true;
                   });
}

[[gnu::noinline]] std::expected<std::int64_t, SqlError> general_integer_key(Bytes rest) {
  if (rest.empty() || rest[0] != kTagInteger) return std::unexpected(fts::not_an_integer_key());
  auto decoded = decode_key_integer(rest.subspan(1));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return decoded->value;
}

// Row keys are nearly always positive integers of 1 to 7 bytes: those are
// read here, anything else the general way.
[[gnu::always_inline]] inline std::expected<std::int64_t, SqlError> integer_key(Bytes rest) {
  if (rest.size() >= 2 && rest[0] == kTagInteger && rest[1] > 0x80 && rest[1] < 0x88) {
    const std::size_t width = rest[1] - 0x80u;
    if (rest.size() - 2 >= width) {
      std::uint64_t raw = 0;
      for (std::size_t i = 0; i < width; ++i) raw = (raw << 8) | rest[2 + i];
      return static_cast<std::int64_t>(raw);
    }
  }
  return general_integer_key(rest);
}

// The value's words, the token read at every 256th word of the walk.
class PositionCopier {
 public:
  explicit PositionCopier(const json::CancelFlag* token) : token_(token) {}

  std::expected<void, SqlError> append(Bytes value, std::vector<std::uint16_t>& out) {
    for (std::size_t at = 0; at + 1 < value.size(); at += 2) {
      ROZ_EX_CHECK(check_cancel_at(token_, copied_++));
      out.push_back(static_cast<std::uint16_t>(value[at] | (value[at + 1] << 8)));
    }
    return {};
  }

 private:
  const json::CancelFlag* token_;
  std::size_t copied_ = 0;
};

template <class Key>
std::expected<void, SqlError> read_keys(txn::ReadTxn& txn, std::string_view index, Bytes prefix,
                                        std::vector<Key>& out) {
  if constexpr (std::is_same_v<Key, std::int64_t>) {
    return read_integer_postings(txn, index, prefix, out);
  } else {
    return read_posting_keys(txn, index, prefix, out);
  }
}

template <class Key>
std::expected<std::optional<std::vector<Key>>, SqlError> intersect(txn::ReadTxn& txn, std::string_view index,
                                                                   std::span<const std::vector<std::uint8_t>> terms) {
  const json::CancelFlag* token = flag_of_token(txn.cancel_token());
  std::vector<std::vector<Key>> lists;
  lists.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    std::vector<Key> list;
    if constexpr (std::is_same_v<Key, std::int64_t>) list.reserve(kInitialKeys);
    ROZ_EX_CHECK(read_keys(txn, index, fts::posting_prefix(terms[i]), list));
    if (list.empty()) return std::optional<std::vector<Key>>();
    lists.push_back(std::move(list));
  }
  // The index cannot list every row: a search without terms is a caller's
  // fault, never an empty answer.
  if (lists.empty()) return std::unexpected(SqlError::internal_fault("posting intersection without terms"));
  ROZ_EX_TRY(order, cancellable_permutation_sort(
                        lists.size(), [&](std::uint64_t a, std::uint64_t b) { return lists[a].size() < lists[b].size(); },
                        token));
  std::vector<std::vector<Key>> sorted;
  sorted.reserve(lists.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (token != nullptr) ROZ_EX_CHECK(check_cancel_at(token, i));
    sorted.push_back(std::move(lists[order[i]]));
  }
  ROZ_EX_CHECK(check_cancel(token));
  std::vector<Key> accumulator = take_first(sorted);
  std::size_t steps = 0;
  for (const std::vector<Key>& list : sorted) {
    if (accumulator.empty()) break;
    std::vector<Key> next;
    next.reserve(std::min(accumulator.size(), list.size()));
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < accumulator.size() && b < list.size()) {
      ROZ_EX_CHECK(check_cancel_at(token, steps++));
      if (accumulator[a] < list[b]) {
        ++a;
      } else if (list[b] < accumulator[a]) {
        ++b;
      } else {
        next.push_back(std::move(accumulator[a]));
        ++a;
        ++b;
      }
    }
    accumulator = std::move(next);
  }
  return std::optional<std::vector<Key>>(std::move(accumulator));
}

}  // namespace

PostingList::PostingList() {
  row_ids.reserve(kInitialKeys);
  offsets.reserve(kInitialKeys + 1);
  positions.reserve(kInitialPositions);
}

PostingKeyKind posting_key_kind(const TableSchema& table) {
  const auto& key = table.primary_key();
  return key.size() == 1 && table.columns()[key[0]].data_type.kind == ValueKind::Integer ? PostingKeyKind::Integer
                                                                                          : PostingKeyKind::Bytes;
}

std::expected<void, SqlError> read_posting_keys(txn::ReadTxn& txn, std::string_view index, Bytes prefix,
                                                std::vector<KeyBytes>& out) {
  return walk_postings(txn, index, prefix, [&](Bytes rest, Bytes) -> std::expected<void, SqlError> {
    out.emplace_back(rest.begin(), rest.end());
    return {};
  });
}

std::expected<void, SqlError> read_integer_postings(txn::ReadTxn& txn, std::string_view index, Bytes prefix,
                                                    std::vector<std::int64_t>& out) {
  return walk_postings(txn, index, prefix, [&](Bytes rest, Bytes) -> std::expected<void, SqlError> {
    ROZ_EX_TRY(id, integer_key(rest));
    out.push_back(id);
    return {};
  });
}

std::expected<void, SqlError> read_postings_with_positions(txn::ReadTxn& txn, std::string_view index, Bytes prefix,
                                                           std::vector<KeyPositions>& out) {
  PositionCopier copier(flag_of_token(txn.cancel_token()));
  return walk_postings(txn, index, prefix, [&](Bytes rest, Bytes value) -> std::expected<void, SqlError> {
    KeyPositions entry{KeyBytes(rest.begin(), rest.end()), {}};
    entry.positions.reserve(value.size() / 2);
    ROZ_EX_CHECK(copier.append(value, entry.positions));
    out.push_back(std::move(entry));
    return {};
  });
}

std::expected<void, SqlError> load_posting_list(txn::ReadTxn& txn, std::string_view index, Bytes prefix,
                                                PostingList& out) {
  PositionCopier copier(flag_of_token(txn.cancel_token()));
  return walk_postings(txn, index, prefix, [&](Bytes rest, Bytes value) -> std::expected<void, SqlError> {
    ROZ_EX_TRY(id, integer_key(rest));
    out.row_ids.push_back(id);
    ROZ_EX_CHECK(copier.append(value, out.positions));
    out.offsets.push_back(static_cast<std::uint32_t>(out.positions.size()));
    return {};
  });
}

PostingCursor::PostingCursor(txn::ReadTxn& txn, io::PageId root, Bytes prefix)
    : txn_(&txn), root_(root), prefix_(prefix.begin(), prefix.end()) {}

std::expected<PostingCursor, SqlError> PostingCursor::open(txn::ReadTxn& txn, std::string_view index, Bytes prefix) {
  ROZ_EX_CHECK(check_cancel(flag_of_token(txn.cancel_token())));
  auto descriptor = txn.table(txn::name_bytes(index));
  if (!descriptor) return std::unexpected(SqlError::storage(std::move(descriptor.error())));
  PostingCursor c(txn, descriptor->root, prefix);
  c.counted_ = std::make_unique<txn::ReadCountCharge>(txn::read_counters::unique_scopes(txn), txn.manager());
  auto cursor = buffer::Cursor::seek(txn, c.root_, prefix);
  if (!cursor) return std::unexpected(SqlError::storage(std::move(cursor.error())));
  c.cursor_ = std::move(*cursor);
  ROZ_EX_CHECK(c.enter_leaf());
  ROZ_EX_CHECK(c.settle());
  return c;
}

// The key of a leaf cell, read in place (the leaf was validated on load).
[[gnu::always_inline]] inline Bytes leaf_key(const page::Page& leaf, std::size_t slot) {
  const std::size_t offset = leaf.cell_pointer(slot);
  const Bytes length = leaf.slice(offset, 2);
  return leaf.slice(offset + page::leaf_node::kCellHeaderSize, length[0] | (length[1] << 8));
}

// The key of a leaf cell and whether the cell is a tombstone, read in
// place as `cell_at` reads them.
struct LeafCell {
  Bytes key;
  bool tombstone;
};
[[gnu::always_inline]] inline LeafCell leaf_cell(const page::Page& leaf, std::size_t slot) {
  const std::size_t offset = leaf.cell_pointer(slot);
  const Bytes length = leaf.slice(offset, 2);
  const std::size_t key_length = length[0] | (length[1] << 8);
  const Bytes key = leaf.slice(offset + page::leaf_node::kCellHeaderSize, key_length);
  const std::uint8_t type = leaf.slice(offset + page::leaf_node::kCellHeaderSize + key_length, 1)[0];
  return {key, type == static_cast<std::uint8_t>(page::ValueType::Tombstone)};
}

[[gnu::always_inline]] inline std::expected<std::int64_t, SqlError> PostingCursor::key_at(std::size_t slot) const {
  // Skips probe keys in the common form (see `integer_key`) many times a
  // row: away from the page's end its bytes are read as one big-endian
  // word, past the key's own end, without the byte loop.
  const auto body = leaf_->bytes();
  const std::size_t offset = leaf_->cell_pointer(slot);
  const std::size_t rest = offset + page::leaf_node::kCellHeaderSize + prefix_.size();
  if (rest + 10 <= body.size()) [[likely]] {
    const std::size_t length = body[offset] | (body[offset + 1] << 8);
    const std::uint8_t* at = body.data() + rest;
    const std::size_t width = at[1] - 0x80u;
    if (at[0] == kTagInteger && width - 1 < 7 && length >= prefix_.size() + 2 + width) {
      std::uint64_t word;
      std::memcpy(&word, at + 2, sizeof word);
      return static_cast<std::int64_t>(std::byteswap(word) >> (64 - 8 * width));
    }
  }
  return integer_key(leaf_key(*leaf_, slot).subspan(prefix_.size()));
}

std::expected<void, SqlError> PostingCursor::enter_leaf() {
  first_ = end_ = slot_ = cursor_->valid() ? cursor_->slot() : 0;
  continues_ = false;
  if (!cursor_->valid()) return {};
  ROZ_EX_CHECK(check_cancel(flag_of_token(txn_->cancel_token())));
  auto leaf = txn_->page(cursor_->leaf());
  if (!leaf) return std::unexpected(SqlError::storage(std::move(leaf.error())));
  leaf_ = std::move(*leaf);
  const std::size_t cells = leaf_->cell_count();
  // Steps and skips go to cells all over the leaf: asking for all its lines
  // at once costs less than waiting for them one probe at a time.
  const auto body = leaf_->bytes();
  for (std::size_t line = 0; line < body.size(); line += 64) __builtin_prefetch(body.data() + line);
  const auto in_term = [&](std::size_t slot) {
    const auto key = leaf_key(*leaf_, slot);
    return key.size() >= prefix_.size() && std::equal(prefix_.begin(), prefix_.end(), key.begin());
  };
  if (first_ < cells && !in_term(first_)) return {};
  continues_ = first_ >= cells || in_term(cells - 1);
  if (continues_) {
    ask_for_next_leaf();
    end_ = std::max(first_, cells);
  } else {
    // The term's cells are adjacent: the first one not in it ends them.
    std::size_t low = first_ + 1;
    std::size_t high = cells - 1;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (in_term(mid)) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    end_ = low;
  }
  if (end_ == first_) return {};
  counted_->add(end_ - first_);
  ROZ_EX_TRY(first, key_at(first_));
  ROZ_EX_TRY(last, key_at(end_ - 1));
  first_key_ = first;
  last_key_ = last;
  // Where a skip probes first; read as unsigned words, the keys ascend
  // from first to last.
  const auto key_span = static_cast<double>(static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first));
  cells_per_key_ = key_span > 0 ? static_cast<double>(end_ - 1 - first_) / key_span : 0;
  return {};
}

void PostingCursor::ask_for_next_leaf() const {
  // The cursor spends long enough in a leaf for the next one's lines to
  // arrive meanwhile. Only a hint: a page that fails to load here fails
  // again, and is reported, when the cursor gets there.
  const auto& path = cursor_->path();
  if (path.empty()) return;
  const buffer::PathStep step = path.back();
  auto parent = txn_->fetch_page(step.page);
  if (!parent || step.slot >= (*parent)->cell_count()) return;
  auto next = txn_->fetch_page(page::branch_node::child_at(**parent, step.slot + 1));
  if (!next) return;
  const auto body = (*next)->bytes();
  for (std::size_t line = 0; line < body.size(); line += 64) __builtin_prefetch(body.data() + line);
}

std::expected<void, SqlError> PostingCursor::settle() {
  while (true) {
    for (; slot_ < end_; ++slot_) {
      const LeafCell cell = leaf_cell(*leaf_, slot_);
      if (cell.tombstone) continue;
      ROZ_EX_TRY(key, integer_key(cell.key.subspan(prefix_.size())));
      return place(key);
    }
    if (!continues_) {
      at_end_ = true;
      return {};
    }
    auto moved = cursor_->next(*txn_);
    if (!moved) return std::unexpected(SqlError::storage(std::move(moved.error())));
    ROZ_EX_CHECK(enter_leaf());
  }
}

[[gnu::always_inline]] inline std::expected<void, SqlError> PostingCursor::place(std::int64_t key) {
  // Every move must raise the key, or a damaged index (a key in a wider
  // form than needed sorts apart from its value) could send the cursors
  // round in circles.
  if (placed_ && key <= key_) return std::unexpected(fts::posting_keys_out_of_order());
  key_ = key;
  placed_ = true;
  at_end_ = false;
  return {};
}

[[gnu::always_inline]] inline std::expected<void, SqlError> PostingCursor::settle_on(std::int64_t key) {
  if (!leaf_cell(*leaf_, slot_).tombstone) return place(key);
  ++slot_;
  return settle();
}

std::expected<void, SqlError> PostingCursor::next() {
  ROZ_EX_CHECK(check_cancel_at(flag_of_token(txn_->cancel_token()), steps_++));
  ++slot_;
  return settle();
}

std::expected<void, SqlError> PostingCursor::land(std::size_t low, std::int64_t target) {
  // The key at `high` is known all along, so the cell landed on is not
  // decoded again.
  std::size_t high = end_ - 1;
  std::int64_t high_key = last_key_;
  bool forward = true;
  const bool after_current = low == slot_ + 1;
  if (after_current) {
    // Between lists of like lengths the key sought is most often one or two
    // cells on: those are read before any guess is computed.
    for (const std::size_t near = std::min(low + kNearCells, high); low < near; ++low) {
      ROZ_EX_TRY(key, key_at(low));
      if (key >= target) {
        slot_ = low;
        return settle_on(key);
      }
    }
  }
  if (after_current && high - low > 4) {
    // A term's row keys spread about evenly over its entries, so the cell
    // the key values point to is near the one sought: probe it first, then
    // step away from it. The difference is exact as an unsigned word since
    // key_ < target <= last_key_.
    const auto gone = static_cast<double>(static_cast<std::uint64_t>(target) - static_cast<std::uint64_t>(key_));
    const auto ahead = static_cast<std::size_t>(std::min(gone * cells_per_key_, static_cast<double>(high - slot_)));
    const std::size_t guess = std::clamp(slot_ + ahead, low, high);
    ROZ_EX_TRY(key, key_at(guess));
    if (key >= target) {
      high = guess;
      high_key = key;
      forward = false;
      for (std::size_t step = 1; step <= guess - low; step *= 2) {
        ROZ_EX_TRY(before, key_at(guess - step));
        if (before < target) {
          low = guess - step + 1;
          break;
        }
        high = guess - step;
        high_key = before;
      }
    } else {
      low = guess + 1;
    }
  }
  // Forward, in a dense list the key sought is a few cells on, so steps that
  // double bound it before the binary search.
  for (std::size_t step = 1; forward && low + step - 1 < high; step *= 2) {
    const std::size_t probe = low + step - 1;
    ROZ_EX_TRY(key, key_at(probe));
    if (key >= target) {
      high = probe;
      high_key = key;
      break;
    }
    low = probe + 1;
  }
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    ROZ_EX_TRY(key, key_at(mid));
    if (key < target) {
      low = mid + 1;
    } else {
      high = mid;
      high_key = key;
    }
  }
  slot_ = low;
  return settle_on(high_key);
}

std::expected<void, SqlError> PostingCursor::seek(std::int64_t target) {
  if (at_end_ || key_ >= target) return {};
  ROZ_EX_CHECK(check_cancel_at(flag_of_token(txn_->cancel_token()), steps_++));
  // Within this leaf, after the current cell.
  if (last_key_ >= target) return land(slot_ + 1, target);
  if (!continues_) {
    at_end_ = true;
    return {};
  }
  // Not much past this leaf's keys (the differences are exact as unsigned
  // words since target > last >= first): the next leaf, read in order.
  const std::uint64_t beyond = static_cast<std::uint64_t>(target) - static_cast<std::uint64_t>(last_key_);
  if (beyond <= static_cast<std::uint64_t>(last_key_) - static_cast<std::uint64_t>(first_key_)) {
    auto moved = cursor_->next(*txn_);
    if (!moved) return std::unexpected(SqlError::storage(std::move(moved.error())));
    ROZ_EX_CHECK(enter_leaf());
    if (end_ > first_ && last_key_ >= target) return land(first_, target);
    if (!continues_) {
      at_end_ = true;
      return {};
    }
  }
  target_ = prefix_;
  encode_key_integer(kTagInteger, target, target_);
  auto cursor = buffer::Cursor::seek(*txn_, root_, target_);
  if (!cursor) return std::unexpected(SqlError::storage(std::move(cursor.error())));
  cursor_ = std::move(*cursor);
  ROZ_EX_CHECK(enter_leaf());
  return settle();
}

std::expected<std::span<const std::uint8_t>, SqlError> PostingCursor::stored_words() {
  const auto cell = page::leaf_node::cell_at(*leaf_, slot_);
  if (cell.value_type == page::ValueType::Overflow) {
    const auto ref = page::leaf_node::read_overflow_ref(cell.value);
    auto bytes = txn::overflow::read_chain(*txn_, ref.first_page, ref.total_length, txn_->cancel_token().get(),
                                           txn_->read_budget());
    if (!bytes) return std::unexpected(SqlError::storage(std::move(bytes.error())));
    overflow_ = std::move(*bytes);
    return std::span<const std::uint8_t>(overflow_);
  }
  if (auto charged = txn::charge(txn_->read_budget(), cell.value.size()); !charged) {
    return std::unexpected(SqlError::storage(std::move(charged.error())));
  }
  return cell.value;
}

std::expected<void, SqlError> PostingCursor::append_words(std::vector<std::uint16_t>& out) {
  ROZ_EX_TRY(words, stored_words());
  return PositionCopier(flag_of_token(txn_->cancel_token())).append(words, out);
}

std::expected<std::optional<std::vector<PostingCursor>>, SqlError> open_posting_cursors(
    txn::ReadTxn& txn, std::string_view index, std::span<const std::vector<std::uint8_t>> prefixes) {
  const json::CancelFlag* token = flag_of_token(txn.cancel_token());
  std::vector<PostingCursor> cursors;
  cursors.reserve(prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    ROZ_EX_TRY(cursor, PostingCursor::open(txn, index, prefixes[i]));
    if (cursor.at_end()) return std::optional<std::vector<PostingCursor>>();
    cursor.ordinal_ = i;
    cursors.push_back(std::move(cursor));
  }
  return std::optional<std::vector<PostingCursor>>(std::move(cursors));
}

std::expected<std::optional<PostingKeys>, SqlError> intersect_postings(txn::ReadTxn& txn, std::string_view index,
                                                                       std::span<const std::vector<std::uint8_t>> terms,
                                                                       PostingKeyKind kind) {
  PostingKeys keys;
  if (kind == PostingKeyKind::Integer) {
    if (terms.empty()) return std::unexpected(SqlError::internal_fault("posting intersection without terms"));
    std::vector<std::vector<std::uint8_t>> prefixes;
    prefixes.reserve(terms.size());
    for (const auto& term : terms) prefixes.push_back(fts::posting_prefix(term));
    ROZ_EX_TRY(cursors, open_posting_cursors(txn, index, prefixes));
    if (!cursors) return std::optional<PostingKeys>();
    ROZ_EX_CHECK(leapfrog_postings(*cursors, [&](std::int64_t key) -> std::expected<void, SqlError> {
      keys.integers.push_back(key);
      return {};
    }));
  } else {
    ROZ_EX_TRY(found, intersect<KeyBytes>(txn, index, terms));
    if (!found) return std::optional<PostingKeys>();
    keys.bytes = std::move(*found);
  }
  return std::optional<PostingKeys>(std::move(keys));
}

}  // namespace roz::sql

#include "sql/schema/sorted_index_build.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "buffer/btree.h"
#include "page/page.h"
#include "platform/xxhash64.h"
#include "sql/convert/convert_support.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Offsets and positions are 32-bit, so a batch stays well below 4 GiB and
// 2^32 entries whatever the caller asks for.
constexpr std::size_t kMaxBatchBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxBatchEntries = std::numeric_limits<std::uint32_t>::max();
// How many entries pass between two looks at the cancel flag.
constexpr std::uint64_t kCancelPollEvery = 4096;
// What a dictionary term costs beyond its bytes (string, map node, slot).
constexpr std::size_t kTermOverhead = 96;

bool cancelled(const json::CancelFlag* cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

std::uint64_t key_prefix(Bytes key) {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = 0; i < n; ++i) prefix |= static_cast<std::uint64_t>(key[i]) << (56 - 8 * i);
  return prefix;
}

// The order of term + 0x1F, the order of the stored keys' term parts, for
// terms without 0x1F: a term that is a prefix of another goes first unless
// the other continues with a byte below 0x1F.
bool term_before(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
  if (a.size() == b.size()) return false;
  if (a.size() < b.size()) return fts::kInvertedKeySeparator < static_cast<std::uint8_t>(b[n]);
  return static_cast<std::uint8_t>(a[n]) < fts::kInvertedKeySeparator;
}

bool holds_separator(Bytes term) {
  if (term.size() > 16) return std::memchr(term.data(), fts::kInvertedKeySeparator, term.size()) != nullptr;
  for (const std::uint8_t b : term) {
    if (b == fts::kInvertedKeySeparator) return true;
  }
  return false;
}

std::uint64_t load_bytes(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// The dictionary's hash of a term: terms are short words, so up to 16
// bytes are mixed by one wide multiply inline; longer ones take xxh64.
std::uint32_t term_hash(std::string_view term) {
  const std::size_t n = term.size();
  if (n > 16) return static_cast<std::uint32_t>(platform::xxh64({reinterpret_cast<const std::uint8_t*>(term.data()), n}) >> 32);
  std::uint64_t a;
  std::uint64_t b;
  if (n >= 8) {
    a = load_bytes(term.data(), 8);
    b = load_bytes(term.data() + n - 8, 8);
  } else if (n >= 4) {
    a = load_bytes(term.data(), 4);
    b = load_bytes(term.data() + n - 4, 4);
  } else {
    a = n == 0 ? 0 : (std::uint64_t{static_cast<std::uint8_t>(term[0])} << 16) |
                         (std::uint64_t{static_cast<std::uint8_t>(term[n / 2])} << 8) |
                         static_cast<std::uint8_t>(term[n - 1]);
    b = 0;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ull) *
                              (b ^ (n * 0x2D358DCCAA6C78A5ull) ^ 0xD6E8FEB86659FD93ull);
  const std::uint64_t h = static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

SortedIndexBuild::SortedIndexBuild(const IndexDef& index, const json::CancelFlag* cancel, std::size_t batch_bytes)
    : index_(index),
      cancel_(cancel),
      batch_bytes_(std::clamp<std::size_t>(batch_bytes, 1, kMaxBatchBytes)),
      by_term_(index.kind.is_inverted() && !index.unique) {}

bool SortedIndexBuild::within_limits(std::size_t key_len, std::size_t value_len) {
  if (key_len <= buffer::btree::kMaxKeyLength && value_len <= buffer::btree::kMaxValueLength) [[likely]] return true;
  std::optional<io::StorageError> broken;
  if (key_len > buffer::btree::kMaxKeyLength) {
    broken = io::StorageError::KeyTooLarge{key_len, buffer::btree::kMaxKeyLength};
  } else if (value_len > buffer::btree::kMaxValueLength) {
    broken = io::StorageError::ValueTooLarge{value_len, buffer::btree::kMaxValueLength};
  }
  if (!broken) return true;
  limit_error_ = std::move(broken);
  return false;
}

// General runs ----------------------------------------------------------------

void SortedIndexBuild::add(Bytes key, Bytes value) {
  // Inserted one by one, the first entry over a limit ends the build: the
  // ones after it never count.
  if (limit_error_ || !within_limits(key.size(), value.size())) return;
  add_to_run(key, value);
}

void SortedIndexBuild::add_to_run(Bytes key, Bytes value) {
  batch_.refs.push_back(EntryRef{key_prefix(key), static_cast<std::uint32_t>(batch_.bytes.size()),
                                 static_cast<std::uint32_t>(batch_.refs.size()),
                                 static_cast<std::uint32_t>(value.size()), static_cast<std::uint16_t>(key.size())});
  batch_.bytes.insert(batch_.bytes.end(), key.begin(), key.end());
  batch_.bytes.insert(batch_.bytes.end(), value.begin(), value.end());
  if (batch_.bytes.size() + batch_.refs.size() * sizeof(EntryRef) >= batch_bytes_ ||
      batch_.refs.size() >= kMaxBatchEntries) {
    seal_run();
  }
}

void SortedIndexBuild::seal_run() {
  if (batch_.refs.empty()) return;
  const std::uint8_t* base = batch_.bytes.data();
  std::sort(batch_.refs.begin(), batch_.refs.end(), [base](const EntryRef& a, const EntryRef& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = page::compare_keys(Bytes(base + a.offset, a.key_len), Bytes(base + b.offset, b.key_len));
    if (c != 0) return c < 0;
    return a.position < b.position;
  });
  runs_.push_back(std::move(batch_));
  batch_ = Run{};
}

// Term runs -------------------------------------------------------------------

void SortedIndexBuild::add_inverted(Bytes row_key, const fts::InvertedEntryList& entries) {
  if (limit_error_ || entries.empty()) return;
  if (by_term_) {
    const bool ascending = last_row_key_.empty() || page::compare_keys(last_row_key_, row_key) < 0;
    bool fit = ascending;
    for (std::size_t i = 0; fit && i < entries.size(); ++i) {
      fit = entries.value(i).size() <= std::numeric_limits<std::uint16_t>::max() && !holds_separator(entries.key(i));
    }
    if (!fit) {
      leave_term_runs();
    } else {
      last_row_key_.assign(row_key.begin(), row_key.end());
      add_to_term_run(row_key, entries);
      return;
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Bytes entry_key = entries.key(i);
    const Bytes entry_value = entries.value(i);
    if (!within_limits(entry_key.size() + 1 + row_key.size(), entry_value.size())) return;
    const std::vector<std::uint8_t> key = fts::fts_index_key(entry_key, row_key);
    add_to_run(key, entry_value);
  }
}

void SortedIndexBuild::add_to_term_run(Bytes row_key, const fts::InvertedEntryList& entries) {
  TermRun& run = term_batch_;
  const auto term_at = [&entries](std::size_t i) {
    const Bytes key = entries.key(i);
    return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
  };
  // The row's first terms are hashed and their slots asked for at once, so
  // that their misses in the table overlap.
  constexpr std::size_t kAhead = 32;
  std::array<std::uint32_t, kAhead> hashes;
  const std::size_t ahead = std::min(entries.size(), kAhead);
  for (std::size_t i = 0; i < ahead; ++i) {
    hashes[i] = term_hash(term_at(i));
    if (!run.id_slots.empty()) __builtin_prefetch(&run.id_slots[hashes[i] & (run.id_slots.size() - 1)]);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Bytes entry_key = entries.key(i);
    const Bytes entry_value = entries.value(i);
    if (!within_limits(entry_key.size() + 1 + row_key.size(), entry_value.size())) return;
    const std::string_view term = term_at(i);
    run.term_of.push_back(term_id(run, term, i < ahead ? hashes[i] : term_hash(term)));
    Posting& posting = run.postings.emplace_back();
    posting.row_len = static_cast<std::uint16_t>(row_key.size());
    posting.value_len = static_cast<std::uint16_t>(entry_value.size());
    std::uint8_t* out = posting.bytes;
    if (row_key.size() + entry_value.size() > kInlinePosting) {
      const auto offset = static_cast<std::uint32_t>(run.bytes.size());
      std::memcpy(posting.bytes, &offset, sizeof offset);
      run.bytes.resize(run.bytes.size() + row_key.size() + entry_value.size());
      out = run.bytes.data() + offset;
    }
    std::memcpy(out, row_key.data(), row_key.size());
    if (!entry_value.empty()) std::memcpy(out + row_key.size(), entry_value.data(), entry_value.size());
  }
  const std::size_t held = run.bytes.size() + run.postings.size() * (sizeof(Posting) + sizeof(std::uint32_t)) +
                           run.term_bytes * 2 + run.terms.size() * kTermOverhead;
  if (held >= batch_bytes_ || run.postings.size() >= kMaxBatchEntries) seal_term_run();
}

std::uint32_t SortedIndexBuild::term_id(TermRun& run, std::string_view term, std::uint32_t hash) {
  std::uint64_t short_key = std::min<std::size_t>(term.size(), 0xFF);
  for (std::size_t i = 0; i < std::min<std::size_t>(term.size(), 7); ++i) {
    short_key |= std::uint64_t{static_cast<std::uint8_t>(term[i])} << (8 * (i + 1));
  }
  if (run.id_slots.size() < 2 * (run.terms.size() + 1)) {
    // Grown to keep the table at most half full.
    std::vector<TermSlot> slots(std::max<std::size_t>(1024, run.id_slots.size() * 2));
    const std::size_t mask = slots.size() - 1;
    for (const TermSlot& slot : run.id_slots) {
      if (slot.id_plus_one == 0) continue;
      std::size_t at = slot.hash & mask;
      while (slots[at].id_plus_one != 0) at = (at + 1) & mask;
      slots[at] = slot;
    }
    run.id_slots = std::move(slots);
  }
  const std::size_t mask = run.id_slots.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    TermSlot& slot = run.id_slots[at];
    if (slot.id_plus_one == 0) {
      const auto id = static_cast<std::uint32_t>(run.terms.size());
      slot = TermSlot{hash, id + 1, short_key};
      run.terms.emplace_back(term);
      run.term_bytes += term.size();
      return id;
    }
    if (slot.hash == hash && slot.short_key == short_key &&
        (term.size() <= 7 || run.terms[slot.id_plus_one - 1] == term)) {
      return slot.id_plus_one - 1;
    }
  }
}

const std::uint8_t* SortedIndexBuild::posting_bytes(const TermRun& run, const Posting& posting) {
  if (posting.row_len + posting.value_len <= kInlinePosting) return posting.bytes;
  std::uint32_t offset;
  std::memcpy(&offset, posting.bytes, sizeof offset);
  return run.bytes.data() + offset;
}

void SortedIndexBuild::seal_term_run() {
  TermRun& run = term_batch_;
  if (run.postings.empty()) return;
  // Rank the distinct terms, then place the postings by rank, keeping their
  // arrival order within a term: a counting sort.
  std::vector<std::uint32_t> by_rank(run.terms.size());
  for (std::uint32_t i = 0; i < by_rank.size(); ++i) by_rank[i] = i;
  std::sort(by_rank.begin(), by_rank.end(),
            [&run](std::uint32_t a, std::uint32_t b) { return term_before(run.terms[a], run.terms[b]); });
  std::vector<std::uint32_t> rank(run.terms.size());
  for (std::uint32_t r = 0; r < by_rank.size(); ++r) rank[by_rank[r]] = r;
  std::vector<std::uint32_t> ends(run.terms.size(), 0);
  for (std::uint32_t id : run.term_of) ++ends[rank[id]];
  for (std::size_t r = 1; r < ends.size(); ++r) ends[r] += ends[r - 1];
  std::vector<Posting> placed(run.postings.size());
  std::vector<std::uint32_t> next(run.terms.size(), 0);
  for (std::size_t r = 1; r < next.size(); ++r) next[r] = ends[r - 1];
  for (std::size_t i = 0; i < run.postings.size(); ++i) placed[next[rank[run.term_of[i]]]++] = run.postings[i];
  std::vector<std::string> terms(run.terms.size());
  for (std::uint32_t r = 0; r < by_rank.size(); ++r) terms[r] = std::move(run.terms[by_rank[r]]);

  TermRun sealed;
  sealed.bytes = std::move(run.bytes);
  sealed.terms = std::move(terms);
  sealed.ends = std::move(ends);
  sealed.postings = std::move(placed);
  term_runs_.push_back(std::move(sealed));
  // The next batch fills the arrays this one arrived in: grown once, their
  // pages are not faulted in again batch after batch.
  TermRun next_batch;
  next_batch.postings = std::move(run.postings);
  next_batch.postings.clear();
  next_batch.term_of = std::move(run.term_of);
  next_batch.term_of.clear();
  next_batch.id_slots = std::move(run.id_slots);
  std::fill(next_batch.id_slots.begin(), next_batch.id_slots.end(), TermSlot{});
  term_batch_ = std::move(next_batch);
}

void SortedIndexBuild::leave_term_runs() {
  seal_term_run();
  by_term_ = false;
  // A sealed term run lists its postings term by term, arrival order within
  // a term; written out as full keys, that is the position order the sort of
  // a general run keeps among equal keys.
  // The full keys repeat each term, so a term run may take several
  // general runs; split in order, they keep that order between them too.
  std::vector<TermRun> term_runs = std::move(term_runs_);
  term_runs_.clear();
  std::vector<std::uint8_t> key;
  for (const TermRun& term_run : term_runs) {
    std::uint32_t begin = 0;
    for (std::size_t t = 0; t < term_run.terms.size(); ++t) {
      for (std::uint32_t p = begin; p < term_run.ends[t]; ++p) {
        const Posting& posting = term_run.postings[p];
        const std::uint8_t* bytes = posting_bytes(term_run, posting);
        key.assign(term_run.terms[t].begin(), term_run.terms[t].end());
        key.push_back(fts::kInvertedKeySeparator);
        key.insert(key.end(), bytes, bytes + posting.row_len);
        add_to_run(key, Bytes(bytes + posting.row_len, posting.value_len));
      }
      begin = term_run.ends[t];
    }
    seal_run();
  }
}

// Merges -------------------------------------------------------------------------

std::expected<void, SqlError> SortedIndexBuild::finish(txn::WriteTxn& txn, std::string_view tree) {
  // Resolved at the first entry: a build that writes nothing never looks
  // at the table.
  std::optional<txn::TableHandle> handle;
  return write([&txn, &handle, tree](Bytes key, Bytes value) -> std::expected<bool, io::StorageError> {
    if (!handle) {
      auto resolved = txn.table_handle(txn::name_bytes(tree));
      if (!resolved) return std::unexpected(resolved.error());
      handle = std::move(*resolved);
    }
    return txn.insert(*handle, key, value);
  });
}

std::expected<void, SqlError> SortedIndexBuild::write(const Sink& sink) {
  if (cancelled(cancel_)) return std::unexpected(SqlError::interrupted());
  if (by_term_) {
    seal_term_run();
    ROZ_CV_CHECK(merge_term_runs(sink));
  } else {
    seal_run();
    ROZ_CV_CHECK(merge_runs(sink));
  }
  if (cancelled(cancel_)) return std::unexpected(SqlError::interrupted());
  return {};
}

std::expected<void, SqlError> SortedIndexBuild::merge_term_runs(const Sink& sink) {
  if (limit_error_) return std::unexpected(SqlError::storage(*limit_error_));
  struct Block {
    std::string_view term;
    const TermRun* run;
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::vector<Block> blocks;
  for (const TermRun& run : term_runs_) {
    std::uint32_t begin = 0;
    for (std::size_t t = 0; t < run.terms.size(); ++t) {
      blocks.push_back(Block{run.terms[t], &run, begin, run.ends[t]});
      begin = run.ends[t];
    }
  }
  // Runs arrive in row order, so a term's blocks taken run after run keep
  // its rows ascending.
  std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return term_before(a.term, b.term); });
  std::vector<std::uint8_t> key;
  std::uint64_t seen = 0;
  for (const Block& block : blocks) {
    key.assign(block.term.begin(), block.term.end());
    key.push_back(fts::kInvertedKeySeparator);
    const std::size_t head = key.size();
    for (std::uint32_t p = block.begin; p < block.end; ++p) {
      if (++seen % kCancelPollEvery == 0 && cancelled(cancel_)) return std::unexpected(SqlError::interrupted());
      const Posting& posting = block.run->postings[p];
      const std::uint8_t* bytes = posting_bytes(*block.run, posting);
      if (key.size() < head + posting.row_len) key.resize(head + posting.row_len);
      std::memcpy(key.data() + head, bytes, posting.row_len);
      auto fresh = sink(Bytes(key.data(), head + posting.row_len), Bytes(bytes + posting.row_len, posting.value_len));
      if (!fresh) return std::unexpected(SqlError::storage(fresh.error()));
    }
  }
  return {};
}

std::expected<void, SqlError> SortedIndexBuild::merge_runs(const Sink& sink) {
  // Past a limit error nothing is stored: the merge only looks for a
  // duplicate, which one-by-one inserts would have met first, as every
  // entry here arrived before the one over the limit.
  const bool store = !limit_error_;
  bool duplicate = false;

  struct Cursor {
    const Run* run;
    std::size_t next;
  };
  auto key_of = [](const Run& run, const EntryRef& ref) { return Bytes(run.bytes.data() + ref.offset, ref.key_len); };
  auto value_of = [](const Run& run, const EntryRef& ref) {
    return Bytes(run.bytes.data() + ref.offset + ref.key_len, ref.value_len);
  };
  // Heap order: the smallest key on top; among equal keys the earlier run.
  auto after = [&key_of](const Cursor& a, const Cursor& b) {
    const EntryRef& x = a.run->refs[a.next];
    const EntryRef& y = b.run->refs[b.next];
    if (x.prefix != y.prefix) return x.prefix > y.prefix;
    const int c = page::compare_keys(key_of(*a.run, x), key_of(*b.run, y));
    if (c != 0) return c > 0;
    return a.run > b.run;
  };
  std::vector<Cursor> heap;
  heap.reserve(runs_.size());
  for (const Run& run : runs_) heap.push_back(Cursor{&run, 0});
  std::make_heap(heap.begin(), heap.end(), after);

  // The entry waiting to be stored: equal keys are adjacent in the merged
  // stream, and the last of them is the value one-by-one inserts leave.
  const Run* pending_run = nullptr;
  const EntryRef* pending = nullptr;
  auto store_pending = [&]() -> std::expected<void, SqlError> {
    if (pending == nullptr || !store) return {};
    auto fresh = sink(key_of(*pending_run, *pending), value_of(*pending_run, *pending));
    if (!fresh) return std::unexpected(SqlError::storage(fresh.error()));
    if (!*fresh && index_.unique) return std::unexpected(SqlError::unique_violation(ascii_lower(index_.name)));
    return {};
  };
  std::uint64_t seen = 0;
  while (!heap.empty()) {
    if (++seen % kCancelPollEvery == 0 && cancelled(cancel_)) return std::unexpected(SqlError::interrupted());
    std::pop_heap(heap.begin(), heap.end(), after);
    Cursor& top = heap.back();
    const Run& run = *top.run;
    const EntryRef& ref = run.refs[top.next];
    if (pending != nullptr && page::compare_keys(key_of(*pending_run, *pending), key_of(run, ref)) == 0) {
      if (index_.unique) {
        if (!limit_error_) return std::unexpected(SqlError::unique_violation(ascii_lower(index_.name)));
        duplicate = true;
      } else {
        pending_run = &run;
        pending = &ref;
      }
    } else {
      ROZ_CV_CHECK(store_pending());
      pending_run = &run;
      pending = &ref;
    }
    if (++top.next < run.refs.size()) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  ROZ_CV_CHECK(store_pending());
  if (duplicate) return std::unexpected(SqlError::unique_violation(ascii_lower(index_.name)));
  if (limit_error_) return std::unexpected(SqlError::storage(*limit_error_));
  return {};
}

}  // namespace roz::sql

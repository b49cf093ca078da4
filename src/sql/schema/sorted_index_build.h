// The sorted build of an index tree: entries arrive in row order, are
// gathered into batches of bounded size, each batch is sorted in memory into
// a run, and the runs are merged into one ascending stream that is inserted
// into the entry table. Into an empty table every insert then lands after
// the last key and takes the B-tree's append path: leaves fill one after the
// other instead of each entry descending to a random leaf.
//
// The tree it writes is the one inserting the entries one by one in arrival
// order writes: entries with equal keys keep their arrival order (the merge
// breaks ties by batch, a batch's sort by position), so for a non-unique
// index the later value stands and for a unique one the second is the
// violation. Errors are those of the one-by-one order as well: the first
// key or value over the storage limits is remembered and the entries after
// it dropped, so a duplicate among those kept came before it and wins;
// storage errors of the inserts themselves end the build at once. Nothing
// is undone on error.
//
// Inverted entries (term, 0x1F, row key) are kept the way inverted-index
// builders keep postings: a batch holds a dictionary of its terms and, per
// term, its rows in arrival order. While the row keys ascend and no term
// holds 0x1F, that order is the key order, so sealing a batch sorts only
// its distinct terms, and the merge walks the terms of all runs, taking each
// term's rows run after run. The first row key out of order, term with 0x1F
// or value over 65535 bytes turns every run into the general form (full
// keys, sorted), which is what B-tree entries use from the start.
//
// The runs stay in memory until the merge (the write transaction keeps its
// pages in memory until the commit, so a spill file would bound little and
// would hold index keys in the clear). A batch is sealed once its bytes reach
// the bound given at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/storage_error.h"
#include "sql/fts/inverted_entries.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "txn/named_tables.h"
#include "txn/write_txn.h"

namespace roz::sql {

inline constexpr std::size_t kIndexBuildBatchBytes = std::size_t{64} << 20;

class SortedIndexBuild {
 public:
  SortedIndexBuild(const IndexDef& index, const json::CancelFlag* cancel,
                   std::size_t batch_bytes = kIndexBuildBatchBytes);

  // One entry, in arrival order.
  void add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // One row's inverted entries: each stored under its key, 0x1F and the
  // row's primary key (fts::fts_index_key).
  void add_inverted(std::span<const std::uint8_t> row_key, const fts::InvertedEntryList& entries);

  // Merges the runs and hands every entry to the sink in ascending key
  // order; the sink answers whether the key was new where it stores it.
  // A build writes once.
  using Sink = std::function<std::expected<bool, io::StorageError>(std::span<const std::uint8_t> key,
                                                                   std::span<const std::uint8_t> value)>;
  std::expected<void, SqlError> write(const Sink& sink);
  // `write` into the table `tree`.
  std::expected<void, SqlError> finish(txn::WriteTxn& txn, std::string_view tree);

  // The remembered limit error, if an entry so far broke a limit.
  const std::optional<io::StorageError>& limit_error() const { return limit_error_; }

 private:
  // An entry of a general run: its bytes (key, then value) at `offset` in
  // the run's arena; `prefix` is the key's first 8 bytes, big-endian and
  // zero-padded, which decides most comparisons without touching the arena.
  struct EntryRef {
    std::uint64_t prefix;
    std::uint32_t offset;
    std::uint32_t position;  // arrival position within the run
    std::uint32_t value_len;
    std::uint16_t key_len;
  };
  struct Run {
    std::vector<std::uint8_t> bytes;
    std::vector<EntryRef> refs;  // ascending by (key, position) once sealed
  };

  // A posting of a term run: the row key, then the value. Short ones (the
  // usual case) are held in the posting itself, so that the merge, which
  // takes a term's postings in a row, reads them in sequence rather than
  // from all over the arena; longer ones lie in the arena at the offset
  // that `bytes` then holds. 16 bytes: sealing moves every posting once
  // more and the merge reads them all again.
  static constexpr std::size_t kInlinePosting = 12;
  struct Posting {
    std::uint16_t row_len;
    std::uint16_t value_len;
    std::uint8_t bytes[kInlinePosting];
  };
  static_assert(sizeof(Posting) == 16);
  // A slot of a term table: the term's hash, its index + 1 (0: empty), and
  // its length in the low byte of `short_key` under its first 7 bytes, which
  // decide a term of up to 7 bytes without reading the term itself.
  struct TermSlot {
    std::uint32_t hash = 0;
    std::uint32_t id_plus_one = 0;
    std::uint64_t short_key = 0;
  };
  struct TermRun {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> terms;     // ascending once sealed, else by first arrival
    std::vector<std::uint32_t> ends;    // once sealed: where each term's postings end
    std::vector<Posting> postings;      // once sealed: grouped by term, arrival order within
    std::vector<std::uint32_t> term_of; // before sealing: each posting's term
    // Before sealing: an open-addressed table of the terms.
    std::vector<TermSlot> id_slots;
    std::size_t term_bytes = 0;
  };

  bool within_limits(std::size_t key_len, std::size_t value_len);
  void add_to_run(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  void add_to_term_run(std::span<const std::uint8_t> row_key, const fts::InvertedEntryList& entries);
  void seal_run();
  static std::uint32_t term_id(TermRun& run, std::string_view term, std::uint32_t hash);
  void seal_term_run();
  static const std::uint8_t* posting_bytes(const TermRun& run, const Posting& posting);
  // Every term run into the general form; later entries go there directly.
  void leave_term_runs();
  std::expected<void, SqlError> merge_runs(const Sink& sink);
  std::expected<void, SqlError> merge_term_runs(const Sink& sink);

  const IndexDef& index_;
  const json::CancelFlag* cancel_;
  std::size_t batch_bytes_;
  bool by_term_;
  std::vector<Run> runs_;
  Run batch_;
  std::vector<TermRun> term_runs_;
  TermRun term_batch_;
  std::vector<std::uint8_t> last_row_key_;
  bool any_row_ = false;
  // The first entry over a limit; the ones after it are dropped.
  std::optional<io::StorageError> limit_error_;
};

}  // namespace roz::sql

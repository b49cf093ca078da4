// ChangeLog: which keys each commit changed in the named tables someone
// watches, for the caches kept above the storage layers that must follow
// every change of a table, whoever makes it and by whichever path.
//
// The commit finds the keys from its pages alone (WriteTxn::capture_changes):
// the keys of every leaf it rewrote in the table's new tree and of every leaf
// of the old tree it gave up. That is a superset of the keys it inserted,
// changed or removed (a rewritten leaf's other keys come along), and no write
// path can leave one out. A table created, dropped, renamed, refreshed or
// cleared, a change of more than kMaxKeys keys, and one whose old pages could
// not be read are a change of the whole table.
//
// The manager keeps the log under its state lock and records a commit's
// changes there together with the commit generation it becomes visible at,
// so a snapshot of generation g finds the record of every commit up to g. The
// log keeps the last kMaxRecords records of a table; a question reaching
// further back, or back to before the table was watched, or across a change
// of the whole table, is answered "unknown". Not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roz::txn {

using ChangedKey = std::vector<std::uint8_t>;

// What one commit changed in one watched table.
struct TableChange {
  std::string table;
  bool whole = false;             // every key may have changed
  std::vector<ChangedKey> keys;  // sorted, unique; empty when whole
};

class ChangeLog {
 public:
  // Per commit and table; more is a change of the whole table.
  static constexpr std::size_t kMaxKeys = 4096;
  // Kept per table: the newest records, of at most this many keys in all.
  static constexpr std::size_t kMaxRecords = 1024;
  static constexpr std::size_t kMaxKeptKeys = 65536;

  // From the commit after `generation` on; watching a watched table again
  // changes nothing.
  void watch(std::string_view table, std::uint64_t generation);
  // The watched tables, and a count that grows with each new one: a commit
  // that captured the list at one count records every table watched since
  // as changed whole.
  const std::vector<std::string>& watched() const { return names_; }
  std::uint64_t watch_count() const { return names_.size(); }

  // The changes of the commit of `generation`, whose capture saw the first
  // `captured_count` watched tables. Never fails: a table whose record
  // cannot be kept answers "unknown" for every question up to it.
  void record(std::uint64_t generation, std::uint64_t captured_count, std::vector<TableChange> changes) noexcept;

  // The keys changed in `table` by the commits after generation `after` up
  // to `upto`, sorted and unique; none when the log cannot tell.
  std::optional<std::vector<ChangedKey>> changed(std::string_view table, std::uint64_t after,
                                                 std::uint64_t upto) const;

 private:
  struct Record {
    std::uint64_t generation = 0;
    bool whole = false;
    std::vector<ChangedKey> keys;
  };
  struct Table {
    // Generations at or below it are not all here.
    std::uint64_t known_after = 0;
    std::deque<Record> records;
    std::size_t keys = 0;
  };

  std::vector<std::string> names_;
  std::map<std::string, Table, std::less<>> tables_;
};

}  // namespace roz::txn

// Key index seeks: a correlated subquery over one INTEGER key answered for
// a few outer rows by looking the key up in an index of the subquery's
// table, before reading the whole table for the keyed lookup pays off.
//
// A column qualifies when it is stored (not generated) and declared
// INTEGER, so that every value it holds is an INTEGER or NULL, and some
// plain B-tree index without a predicate leads with it under BINARY: the
// index then has an entry whose key begins with the key encoding of an
// integer exactly when a row holds that integer (integer keys are
// self-delimiting, so no other integer's key shares the prefix). Only
// integer probes are answered here; the caller takes any other value to
// the keyed lookup, which applies the comparison's casts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/eval/decode_plan.h"
#include "sql/executor/subquery/seek_descent.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/read_txn.h"

namespace roz::sql {

// An index that answers seeks on one column: its table, its entry tree and
// how an entry names its row.
struct KeySeekIndex {
  std::string table;
  std::string tree;
  bool pk_in_value = false;
  std::size_t index_columns = 0;
  std::size_t pk_columns = 0;
};

// The index that answers seeks on column `position` of `table`, or none.
std::optional<KeySeekIndex> key_seek_index(const TableSchema& table, std::size_t position);

// The seeks of one index in one read snapshot, with the state they reuse:
// the descents into the index and into the table (seek_descent.h), one
// count of visited entries for the read counters, and the key and row
// buffers. A row's value is charged to the read budget and the token polled
// before each fetch, as the snapshot's point read does. A key whose entries
// may run past the leaf they begin in takes the general leaf walk, as do
// entries with overflow values; the answers, the entries counted and the
// read budget charged are those of that walk.
class IntegerKeySeeks {
 public:
  static std::expected<IntegerKeySeeks, SqlError> open(txn::ReadTxn& txn, KeySeekIndex index);

  const KeySeekIndex& index() const { return index_; }
  // Whether an entry holds the integer `key`.
  std::expected<bool, SqlError> holds(std::int64_t key);
  // The rows whose indexed column holds the integer `key`, in index order,
  // each decoded through `plan` (table-wide rows); valid until the next call.
  std::expected<std::span<Row>, SqlError> rows(const RowDecodePlan& plan, std::int64_t key);

 private:
  IntegerKeySeeks(txn::ReadTxn& txn, KeySeekIndex index, SeekDescent entries, SeekDescent table);

  void set_prefix(std::int64_t key);
  // The slots [first, end) of the entries with the prefix in the leaf the
  // prefix leads to; none when they may go on in the next leaf.
  struct Run {
    const page::Page* leaf;
    std::size_t first;
    std::size_t end;
  };
  std::expected<std::optional<Run>, SqlError> run_in_leaf();
  // The stored value of the row keyed `pk`; none when there is no such row.
  // An inline value is a view into its leaf, an overflow value is valid
  // until the next fetch.
  std::expected<std::optional<Bytes>, SqlError> stored_row(Bytes pk);
  // The row of one live entry, decoded into the next row buffer (none for
  // an entry whose row is gone).
  std::expected<void, SqlError> add_row(const RowDecodePlan& plan, Bytes entry, Bytes value);
  std::expected<std::span<Row>, SqlError> rows_by_walk(const RowDecodePlan& plan);

  txn::ReadTxn* txn_;
  KeySeekIndex index_;
  SeekDescent entries_;
  SeekDescent table_;
  // Added to the reader's counters once, when the seeks end.
  std::unique_ptr<txn::ReadCountCharge> counted_;
  std::vector<std::uint8_t> prefix_;
  std::vector<std::uint8_t> pk_;
  std::vector<std::uint8_t> overflow_;
  // Rows stay allocated between seeks; the first `used_` are the last seek's.
  std::vector<Row> rows_;
  std::size_t used_ = 0;
};

// The number of rows `table` holds in the snapshot, from its descriptor.
std::expected<std::uint64_t, SqlError> stored_row_count(txn::ReadTxn& txn, std::string_view table);

}  // namespace roz::sql

// Table scans: the rows of one stored table that an access path reaches,
// filtered by a WHERE clause, in a read snapshot or inside the write
// transaction.
//
// `scan_table` runs every path kind: the whole table (depth first, the WHERE
// tested on stored bytes where it compiles), one row by its primary key,
// the rows under a key prefix or in a key range (untested when the range
// guarantees the whole WHERE), a secondary-index walk followed by row
// fetches, and an inverted-index lookup (inverted_scan.h). It decodes the
// rows it keeps into table-wide rows
// and says whether the WHERE was applied to them (`where_applied`), so the
// caller does not apply it again. An optional limit lets the scan stop once
// it holds that many rows; it is an early-stop bound, not the query's LIMIT
// (a limit of 0 still lets the first row visited through). An index walk
// whose entries come in primary-key order stops at the limit too: in a read
// snapshot each row is fetched as the walk meets its entry, inside the write
// transaction the entries come in batches of 32 to 256, so a small limit
// touches few entries. No path returns a partial result: any error discards
// the rows collected.
//
// The write form chooses its path itself (never an inverted one) and reads
// the transaction's own pages, so rows it wrote, changed or deleted are seen
// as they are now. `scan_mutation_targets` collects the candidate rows of an
// UPDATE or DELETE with their stored keys before anything changes; it does
// not test the WHERE itself but hands each decoded row to the caller's test
// (unless its key path alone guarantees the WHERE), and keeps (copies) only
// the rows it admits. A row that fails to decode is the result even when the
// test failed on an earlier row; the token is polled at every row. With
// `keys_only` (for a change that reads no old row) the targets' rows are
// empty and only the columns the test reads are decoded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/scan/scan_filter.h"
#include "sql/planner/access_path.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

// Decode plans the general SELECT path built for a table with DEFAULTs or
// generated columns, with the table's resolver.
struct ScanFilterArgs {
  const ScanDecodePlans* plans = nullptr;
  const ColumnResolver* resolver = nullptr;
};

struct ScanOutput {
  std::vector<Row> rows;
  bool where_applied = false;
};

std::expected<ScanOutput, SqlError> scan_table(txn::ReadTxn& txn, const TableSchema& table, const Expr* where,
                                               std::optional<std::uint64_t> limit, AccessPath path,
                                               const ScanFilterArgs* filter_args = nullptr);

std::expected<ScanOutput, SqlError> scan_table(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                               std::optional<std::uint64_t> limit,
                                               const ScanFilterArgs* filter_args = nullptr);
// On a path the caller chose (an inverted lookup reads the whole table), in
// the write transaction, its own changes included.
std::expected<ScanOutput, SqlError> scan_table(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                               std::optional<std::uint64_t> limit, AccessPath path,
                                               const ScanFilterArgs* filter_args = nullptr);

// Takes the rows of a scan one at a time, each its own to keep or drop;
// false stops the scan, an error ends it with that error.
using RowSink = std::function<std::expected<bool, SqlError>(Row&&)>;

// The same scans handing every row they keep to `sink` as it is decoded,
// so that the scan itself holds no row beyond the one in hand (an inverted
// lookup still collects its matches first); whether the WHERE was applied.
// With decode plans only the columns they name are decoded.
std::expected<bool, SqlError> scan_table_into(txn::ReadTxn& txn, const TableSchema& table, const Expr* where,
                                              AccessPath path, const RowSink& sink,
                                              const ScanFilterArgs* filter_args = nullptr);
std::expected<bool, SqlError> scan_table_into(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                              const RowSink& sink, const ScanFilterArgs* filter_args = nullptr);

// The decoded row when it passes `where` (none: every row passes).
std::expected<std::optional<Row>, SqlError> decode_and_filter_row(const TableSchema& table, Bytes key, Bytes value,
                                                                  const Expr* where,
                                                                  const ScanFilterArgs* filter_args,
                                                                  const json::CancelFlag* cancel);

// Where the first key value of a row's key falls against the bounds of a
// primary-key range.
std::expected<KeyRange, SqlError> pk_range_place(Bytes key, const AccessPath::PkRangeScan& range);
// The same on the integer itself for an INTEGER key against INTEGER bounds;
// none for any other key or bound.
std::optional<KeyRange> integer_key_place(Bytes key, std::span<const RangeBound> bounds);

// Where an index walk starts: the prefix followed by the greatest encoded
// lower bound, or the prefix itself.
std::vector<std::uint8_t> index_seek_key(const AccessPath::IndexScan& scan);

// Index walks in primary-key order read between these many entries per round.
inline constexpr std::uint64_t kIndexBatchMin = 32;
inline constexpr std::uint64_t kIndexBatchMax = 256;

struct MutationTarget {
  std::vector<std::uint8_t> key;
  Row row;
};

// Whether a candidate is a target, from its decoded row; empty: every one is.
using TargetTest = std::function<std::expected<bool, SqlError>(const Row&)>;

std::expected<std::vector<MutationTarget>, SqlError> scan_mutation_targets(txn::WriteTxn& txn,
                                                                           const TableSchema& table,
                                                                           const Expr* where,
                                                                           const TargetTest& is_target = {},
                                                                           bool keys_only = false);

}  // namespace roz::sql

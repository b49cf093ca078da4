// The copy step of a table-to-table copy (INSERT INTO t SELECT * FROM s for
// tables of one shape): one stored source entry at a time, checked against
// the target's columns and appended to a batch as it is when its bytes are
// already valid for the target, re-encoded when they are not.
//
// An entry keeps its bytes when every key value has the target column's
// declared kind (NULL only where the column is nullable, a vector of the
// column's dimension), the key holds nothing more, the stored row has
// exactly as many slots as the target has value columns, and each slot holds
// NULL where allowed or a valid value of the column's kind (arrays and
// vectors are always re-encoded). Any other entry is decoded with the
// source's schema (an older layout's missing columns read their DEFAULT),
// converted to the target's types under its strict flag and encoded again.
//
// A batch holds the accepted entries' key and value bytes back to back and
// is full at 262144 bytes or 4096 entries; the source key of the entry that
// filled it is kept so the scan can resume after it. The step never returns
// an error: it records the error in the context and asks the scan to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct CopyColumn {
  DataType data_type;
  bool nullable = true;
};
// One entry per value column of the target, in stored order.
using CopyColumnPlan = std::vector<CopyColumn>;

CopyColumnPlan copy_column_plan(std::span<const std::size_t> value_positions, const TableSchema& target);

inline constexpr std::size_t kCopyBatchBytes = 262144;
inline constexpr std::size_t kCopyBatchEntries = 4096;

struct CopyBatch {
  std::vector<std::uint8_t> bytes;
  // (key end, value end) per entry, offsets into `bytes`.
  std::vector<std::pair<std::size_t, std::size_t>> entries;
  std::vector<std::uint8_t> resume_key;

  void push(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  bool full() const { return bytes.size() >= kCopyBatchBytes || entries.size() >= kCopyBatchEntries; }
  std::span<const std::uint8_t> key(std::size_t i) const;
  std::span<const std::uint8_t> value(std::size_t i) const;
  void clear();
};

// One copy statement's state, with buffers reused from entry to entry.
struct CopyContext {
  const CopyColumnPlan& plan;
  const TableSchema& source;
  const TableSchema& target;
  CopyBatch& batch;
  const json::CancelFlag* cancel = nullptr;
  std::optional<SqlError> error;
  Row row;
  std::vector<Value> key_values;
  std::vector<std::uint8_t> key_bytes;
  std::vector<Value> stored_values;
  std::vector<std::uint8_t> row_bytes;

  CopyContext(const CopyColumnPlan& p, const TableSchema& s, const TableSchema& t, CopyBatch& b,
              const json::CancelFlag* c)
      : plan(p), source(s), target(t), batch(b), cancel(c) {}
};

// True to go on with the next source entry; false once the batch is full or
// an error was recorded in `context.error`.
bool copy_source_row(CopyContext& context, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);

}  // namespace roz::sql

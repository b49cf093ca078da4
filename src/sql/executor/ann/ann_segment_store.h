// Persisted ANN segments in the database file: reading one back from its
// hidden table "__annseg_{table}" in a read snapshot, and getting the index
// of a table column either from its segment or, when there is none or it is
// refused, the table's rows to build it from.
//
// A segment is used only when it is intact (header digest, chunk lengths,
// body digest, decode, agreement of body and header) and still describes
// the index wanted and the table as the snapshot holds it (format version,
// build settings, column, metric, filter columns, and the table root stamp
// or, when the table was written since, the content fingerprint of its
// row ids, vectors and filter values: a write of other columns alone
// leaves the segment in use). A stale segment is refused silently; a
// corrupt one prints one line on standard error first. A refused segment
// stays in place: only a write of the table or a new persistence replaces
// it. Errors are only cancellation, storage errors reading the header,
// allocation failures and errors of the row scan. Every chunk and the
// assembled body are zeroed before release.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sql/executor/ann/ann_build.h"
#include "sql/executor/ann/ann_index_entry.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "tavex-ann/segment/ann_segment_load.h"
#include "tavex-ann/segment/segment_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

// The table's root page id and the writer transaction id in that page's
// header; none when the table does not exist.
std::expected<std::optional<tavex::AnnSegmentStamp>, SqlError> table_root_stamp(txn::ReadTxn& txn,
                                                                                 std::string_view table);

// A segment failure as the SQL layer reports it.
SqlError ann_segment_error(const tavex::SegmentError& error);

// How an index was obtained.
struct AnnIndexSource {
  bool loaded = false;
  std::array<std::uint8_t, 32> segment_b3{};  // loaded: the body digest
  std::optional<std::string> refusal;         // built: why a segment was refused
};

// What a snapshot gives towards the index: the persisted one, or the rows
// to build it from (outside the snapshot: a build takes long).
struct AnnIndexInputs {
  std::shared_ptr<const AnnSearchIndex> loaded;
  std::optional<AnnBuildRows> rows;
  AnnIndexSource source;
};

// The persisted segment when it passes, else the table's rows.
std::expected<AnnIndexInputs, SqlError> load_or_gather_ann_index(txn::ReadTxn& txn, const TableSchema& table,
                                                                 const AnnTarget& target);

}  // namespace roz::sql

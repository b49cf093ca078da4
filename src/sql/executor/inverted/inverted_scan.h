// The inverted-index scan: the rows of a table that a GIN or full-text index
// lists under every term of a lookup, fetched and tested.
//
// The terms' posting lists (primary keys under term + 0x1F) are read term by
// term; a term without entries ends the scan with no rows before the later
// terms are read. The lists are intersected from the shortest, each
// surviving key's row is fetched from the table (a key whose row is gone is
// skipped) and, when the lookup needs a recheck, the predicate is tested on
// it. Rows come in primary-key byte order, and the WHERE counts as applied.
// A lookup without terms cannot be answered from the index; the caller scans
// the table instead (every row is then a candidate).
#pragma once

#include <expected>

#include "sql/executor/scan/scan.h"
#include "sql/planner/access_path.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

std::expected<ScanOutput, SqlError> scan_inverted(txn::ReadTxn& txn, const TableSchema& table,
                                                  const AccessPath::InvertedScan& scan,
                                                  const ScanFilterArgs* filter_args);

}  // namespace roz::sql

// The WHERE of a keyed read (a point read, a key list or range, an index
// walk's row fetches) tested on each fetched row's bytes where it can be:
// an encoded predicate decides every row and a bytes filter most; the rows
// neither decides are decoded and tested as written. Only rows that pass
// are decoded whole, so a damaged cell in a column the WHERE does not read
// is reported only for rows the WHERE keeps. Parameters are read when the
// filter is prepared: it serves one execution.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/scan/bytes_filter.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/scan_filter.h"

namespace roz::sql {

struct FetchedRowFilter {
  std::optional<EncodedPredicate> encoded;
  std::optional<BytesFilter> bytes;

  // No test at all without a WHERE.
  static FetchedRowFilter of(const TableSchema& table, const Expr* where);

  // The verdict on the row's bytes alone; Undecided when the WHERE must be
  // evaluated on the decoded row (also without a WHERE: then every row passes).
  std::expected<BytesFilter::Verdict, SqlError> test(Bytes key, Bytes value) const;

  // Whether the row passes, decoded only when its bytes do not decide.
  std::expected<bool, SqlError> passes(const TableSchema& table, Bytes key, Bytes value, const Expr* where,
                                       const json::CancelFlag* cancel) const;

  // The decoded row when it passes.
  std::expected<std::optional<Row>, SqlError> filter(const TableSchema& table, Bytes key, Bytes value,
                                                     const Expr* where, const ScanFilterArgs* args,
                                                     const json::CancelFlag* cancel) const;
};

}  // namespace roz::sql

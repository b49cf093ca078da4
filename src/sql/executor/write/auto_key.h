// The key an INSERT gives a row that leaves a one-column INTEGER PRIMARY
// KEY out or sets it to NULL: the table's largest key plus one, 1 for an
// empty table, "integer overflow" past the largest 64-bit integer.
//
// One `AutoKey` serves one statement's rows. The first key it hands out
// finds the table's largest key with a binary search of seeks (the tree is
// read forward only); later ones look only above the last key it handed out,
// so rows the statement (or its triggers) wrote with larger keys are still
// seen, and a run of omitted keys costs one seek a row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

class AutoKey {
 public:
  std::expected<std::int64_t, SqlError> next(txn::WriteTxn& txn, std::string_view table);

 private:
  std::optional<std::int64_t> floor_;  // no key above it was seen but the ones handed out
};

}  // namespace roz::sql

// Visiting every entry of one named table through a read snapshot, in key
// order: how the catalog load reads the catalog tables and how an index
// build collects entries outside the write transaction.
//
// The walk starts at the table's root as the snapshot sees it and trusts
// nothing it reads: a page id at or past the snapshot's high-water mark is
// PageOutOfBounds, a page carrying another id or a page met twice is
// DatabaseCorrupted, a page that is neither branch nor leaf is
// InvalidPageType. Leaves are visited left to right, cells in slot order;
// values kept in overflow chains are read in full, and every value is
// charged to the snapshot's read budget. The snapshot's cancel token is
// polled before the walk and at each row (Interrupted). Storage errors come
// back wrapped in `SqlError::Storage`; a missing table is TableNotFound.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

// Called with each entry's key and value; an error ends the walk with it.
using EntryVisitor =
    std::function<std::expected<void, SqlError>(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value)>;

std::expected<void, SqlError> scan_catalog_table(txn::ReadTxn& txn, std::string_view table, const EntryVisitor& visit);

// Whether `error` is the storage error TableNotFound (a missing catalog
// table counts as an empty one).
bool is_table_not_found(const SqlError& error);

}  // namespace roz::sql

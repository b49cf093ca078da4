// ORDER BY keys of a query whose ORDER BY may name output columns: key
// vectors computed partly from the input rows before projection and partly
// from the projected rows after it, their collations, and the keeping of
// first occurrences that DISTINCT relies on.
//
// A key vector has one value per ORDER BY item and runs parallel to the
// rows. An item that names an output column (ORDER BY 2, or an output name)
// gets a NULL placeholder from the input row and is filled from the
// projected row; every other item is its expression over the input row, so
// ORDER BY may use input columns the select list does not project. The
// vectors are compared and sorted by order_keys.h and row_sort.h.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/order/order_keys.h"
#include "sql/executor/row_key_set.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// One key vector per input row; items naming an output column hold NULL.
// The token is read before rows 0, 256, ... and after the last.
std::expected<std::vector<SortKey>, SqlError> input_sort_keys(std::span<const Row> rows,
                                                              std::span<const OrderByItem> items,
                                                              const ColumnResolver& input_resolver,
                                                              const json::CancelFlag* token, const SlotSource* hook);

// Replaces the placeholders by the projected rows' values (NULL past the end
// of a row); the resolution errors of output positions and names are
// returned.
std::expected<void, SqlError> fill_output_sort_keys(std::vector<SortKey>& keys, std::span<const Row> projected,
                                                    std::span<const OrderByItem> items,
                                                    std::span<const ColumnDef> output_columns,
                                                    const json::CancelFlag* token);

// One byte per item: the output column's collation for an item naming one,
// else the expression's explicit, else implicit collation over the input
// columns, else binary.
std::expected<std::vector<std::uint8_t>, SqlError> sort_key_collations(std::span<const OrderByItem> items,
                                                                       std::span<const ColumnDef> input_columns,
                                                                       std::span<const ColumnDef> output_columns);

// Keeps, in order, each row that is new to `set` and drops the others; with
// `keys` (one per row) the kept rows' vectors are moved to `kept_keys`. The
// token is read before rows 0, 256, ...; a cancelled call leaves the rows
// half compacted, for the caller to drop.
std::expected<void, SqlError> retain_first_distinct(std::vector<Row>& rows, RowKeySet& set,
                                                    std::vector<SortKey>* keys, std::vector<SortKey>& kept_keys,
                                                    const json::CancelFlag* token);

}  // namespace roz::sql
